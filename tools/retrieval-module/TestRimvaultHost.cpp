/*
 * Logs disk-space requests and converts recordings on one worker thread. ConvertRecording only
 * queues a copy of the request under m_mutex and wakes Work, which takes jobs in arrival order,
 * runs Convert and hands its result to the job's completion. The queue and m_stopping are the
 * state shared between callers and the worker.
 */
#include "TestRimvaultHost.h"

#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"

#include <boost/filesystem.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fstream>
#include <sstream>

namespace
{

std::string Json(const std::string& text) { return QuoteString(EscapeCString(text), nullptr); }

} // namespace

// The thread starts here and uses the mutex, condition, queue and flag at once. Members are built
// in declaration order, so m_worker must stay declared last in the class.
CTestRimvaultHost::CTestRimvaultHost() : m_stopping(false), m_worker([this]() { Work(); }) {}

CTestRimvaultHost::~CTestRimvaultHost()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so the worker cannot miss it between testing its wait condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

void CTestRimvaultHost::ReserveDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes)
{
    // The test host's "answer" step takes this line.
    LogMessage(LogNotice, "Test retrieval host: reserve %u GB for operation %s", gigabytes,
               boost::uuids::to_string(id).c_str());
}

void CTestRimvaultHost::ReleaseDiskSpace(const boost::uuids::uuid& id, const char* reason)
{
    LogMessage(LogNotice, "Test retrieval host: release the space of operation %s (%s)",
               boost::uuids::to_string(id).c_str(), reason ? reason : "");
}

void CTestRimvaultHost::ConvertRecording(const SRecordingConversionRequest& request)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(request);
    }
    m_wake.notify_all();
}

// The :: is needed: inside the class, plain LogInfo names this method and not the log level.
void CTestRimvaultHost::LogInfo(const char* text) { LogMessage(::LogInfo, "%s", text ? text : ""); }
void CTestRimvaultHost::LogError(const char* text) { LogMessage(LogWarning, "%s", text ? text : ""); }

void CTestRimvaultHost::OnAllOperationsCompleted()
{
    LogMessage(LogNotice, "Test retrieval host: all operations completed");
}

void CTestRimvaultHost::Work()
{
    for (;;)
    {
        SRecordingConversionRequest job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this]() { return m_stopping || !m_jobs.empty(); });
            // Stopping alone does not end the loop. With two jobs still queued at destruction,
            // both are converted and completed before join returns.
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs after the lock is released, so callers can queue during a slow copy and a
        // completion may itself call ConvertRecording without deadlock.
        const ipcam::PsConvertResult result = Convert(job);
        // From this thread, as a host service may.
        if (job.m_completion)
            job.m_completion(result);
    }
}

ipcam::PsConvertResult CTestRimvaultHost::Convert(const SRecordingConversionRequest& request)
{
    namespace fs = boost::filesystem;
    const fs::path from(request.m_filePath);
    // Only the file name is kept: /in/a.mp4 with output directory /out becomes /out/a.mp4. A file
    // already there counts as a failure and the source stays where it is.
    const fs::path to = fs::path(request.m_outputDirectory) / from.filename();
    boost::system::error_code error;
    fs::create_directories(request.m_outputDirectory, error);
    error.clear();
    if (fs::exists(to, error))
        error = boost::system::errc::make_error_code(boost::system::errc::file_exists);
    else
    {
        fs::rename(from, to, error);
        if (error) // another file system: copy, then remove
        {
            error.clear();
            fs::copy_file(from, to, error);
            if (!error)
                fs::remove(from, error);
        }
    }
    std::ostringstream line;
    line << "{\"file\":" << Json(request.m_filePath) << ",\"output\":" << Json(to.string())
         << ",\"plugin\":" << request.m_pluginType << ",\"device\":" << request.m_deviceId
         << ",\"sensor\":" << request.m_sensorIndex << ",\"kind\":" << request.m_fileKind
         << ",\"start_ns\":" << request.m_fileStartNs << ",\"end_ns\":" << request.m_fileEndNs
         << ",\"ok\":" << (error ? "false" : "true") << "}\n";
    // One line is appended per request, failed ones included, with "ok" telling them apart.
    std::ofstream((fs::path(request.m_outputDirectory) / "conversions.jsonl").string(), std::ios::app) << line.str();
    LogMessage(LogNotice, "Test retrieval host: converted %s to %s (sensor index %u, kind %u, %s to %s)%s",
               request.m_filePath.c_str(), to.string().c_str(), request.m_sensorIndex, request.m_fileKind,
               FormatTimeText(request.m_fileStartNs).c_str(), FormatTimeText(request.m_fileEndNs).c_str(),
               error ? (": " + error.message()).c_str() : "");
    return error ? 1 : 0;
}
