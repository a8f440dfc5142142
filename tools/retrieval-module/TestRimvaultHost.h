#pragma once
// The host service of the test build: disk reservations are asked for in a
// log line that the test host answers with its Storage/Reservation write
// document; a downloaded recording is "converted" on a thread of its own by
// moving it into the operation's output directory and noting the request
// in OutDir/conversions.jsonl; the completion is called from that thread.

#include "recordings/RimvaultTypes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class CTestRimvaultHost : public IRimvaultHost
{
public:
    CTestRimvaultHost();
    // Finishes the conversions handed over and stops the worker.
    ~CTestRimvaultHost() override;

    CTestRimvaultHost(const CTestRimvaultHost&) = delete;
    CTestRimvaultHost& operator=(const CTestRimvaultHost&) = delete;

    void ReserveDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes) override;
    void ReleaseDiskSpace(const boost::uuids::uuid& id, const char* reason) override;
    void ConvertRecording(const SRecordingConversionRequest& request) override;
    void LogInfo(const char* text) override;
    void LogError(const char* text) override;
    void OnAllOperationsCompleted() override;

    // Moves the file into the output directory and notes the request; the
    // result for the completion (0 done, 1 failed).
    static ipcam::PsConvertResult Convert(const SRecordingConversionRequest& request);

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SRecordingConversionRequest> m_jobs;
    bool m_stopping;
    std::thread m_worker;
};
