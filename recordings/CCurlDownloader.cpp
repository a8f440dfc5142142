#include "recordings/CCurlDownloader.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/FileTransfer.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ipcam
{

namespace
{

const int kCurlWriteError = 23;

// Moves from to to unless to exists; false (errno set) otherwise.
bool RenameWithoutReplacing(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // A file system without the flag: a hard link fails on an existing name.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

} // namespace

CCurlDownloader::CCurlDownloader(IDelayedExecution* executor)
    : m_executor(executor != nullptr ? executor : &GetDelayedExecutor())
{
}

CCurlDownloader::~CCurlDownloader()
{
    if (m_current)
    {
        std::shared_ptr<DownloadOp> current = std::move(m_current);
        current->ForgetOwner();
        current->OnComplete(kDownloaderDestroyed);
    }
}

void CCurlDownloader::Download(const SRecordingDownloadRequest& request)
{
    if (m_current && !m_current->IsDone())
        m_current->OnComplete(kCancelled);
    m_current = std::make_shared<DownloadOp>(this, request, m_executor);
    // Start may complete at once (a refused task): keep the object alive.
    std::shared_ptr<DownloadOp> started = m_current;
    started->Start();
}

void CCurlDownloader::Cancel()
{
    if (m_current)
    {
        std::shared_ptr<DownloadOp> current = m_current;
        current->OnComplete(kCancelled);
    }
}

uint64_t CCurlDownloader::GetFileSize(const boost::filesystem::path& path)
{
    return static_cast<uint64_t>(boost::filesystem::file_size(path));
}

// ---------------------------------------------------------------------------

CCurlDownloader::DownloadOp::DownloadOp(CCurlDownloader* owner, const SRecordingDownloadRequest& request,
                                        IDelayedExecution* executor)
    : m_owner(owner), m_request(request), m_executor(executor), m_fd(-1), m_written(0), m_stopCode(0),
      m_ending(false), m_done(false)
{
}

CCurlDownloader::DownloadOp::~DownloadOp()
{
    if (!m_done)
    {
        m_owner = nullptr;
        Complete(kDownloadDestroyed);
    }
}

void CCurlDownloader::DownloadOp::Start()
{
    std::shared_ptr<DownloadOp> self = shared_from_this();
    m_transfer.reset(new detail::CCurlHttpFileTransfer(
        m_request.m_url, m_request.m_credentials,
        [self](const char* data, unsigned length) { return self->OnData(data, length); },
        [self](int result) { self->OnComplete(result); }, m_executor, m_request.m_tlsPin));
}

unsigned CCurlDownloader::DownloadOp::OnData(const char* data, unsigned length)
{
    if (m_ending)
        return 0;
    if (m_fd < 0)
    {
        struct stat existing;
        if (m_request.m_targetPath.empty() || lstat(m_request.m_targetPath.c_str(), &existing) == 0)
        {
            LogMessage(LogWarning, "Recording download: %s exists already; it is not replaced.",
                       m_request.m_targetPath.c_str());
            return 0;
        }
        const size_t slash = m_request.m_targetPath.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string() : m_request.m_targetPath.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? m_request.m_targetPath : m_request.m_targetPath.substr(slash + 1);
        std::vector<char> name(directory.begin(), directory.end());
        const std::string tail = "." + base + ".XXXXXX";
        name.insert(name.end(), tail.begin(), tail.end());
        name.push_back('\0');
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
        {
            LogMessage(LogWarning, "Recording download: cannot create a file for %s: %s",
                       m_request.m_targetPath.c_str(), std::strerror(errno));
            return 0;
        }
        m_temporaryPath = name.data();
    }
    if (m_written + length > m_request.m_fileSize)
    {
        // More than the camera listed (and the host reserved space for).
        m_stopCode = kSizeMismatch;
        return 0;
    }
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = write(m_fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            LogMessage(LogWarning, "Recording download: writing %s failed: %s", m_temporaryPath.c_str(),
                       std::strerror(errno));
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    m_written += length;
    return length;
}

void CCurlDownloader::DownloadOp::OnComplete(int result)
{
    if (m_ending)
        return;
    m_ending = true;
    if (result == kCurlWriteError && m_stopCode != 0)
        result = m_stopCode;
    std::shared_ptr<DownloadOp> self = shared_from_this();
    const int task = m_executor->ScheduleAfterMs(0, [self, result]() { self->Complete(result); });
    if (task == -1)
    {
        // The scheduler is full: the result is delivered now rather than lost.
        Complete(result);
    }
}

void CCurlDownloader::DownloadOp::Complete(int result)
{
    if (m_done)
        return;
    m_done = true;
    m_ending = true;
    m_transfer.reset();
    if (result == 0)
    {
        if (m_written == 0)
            result = kEmptyBody;
        else if (m_written != m_request.m_fileSize)
            result = kSizeMismatch;
        else
            result = Place();
    }
    if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
    }
    if (result != 0)
        RemoveTemporary();
    // The owner lets go of this download only (never of a newer one); the
    // local pointer keeps the object alive until this call returns.
    std::shared_ptr<DownloadOp> keep;
    if (m_owner != nullptr && m_owner->m_current.get() == this)
    {
        keep = std::move(m_owner->m_current);
        m_owner->m_current.reset();
    }
    m_owner = nullptr;
    // The request goes, and with it the completion and what it holds.
    SRecordingDownloadRequest request = std::move(m_request);
    m_request = SRecordingDownloadRequest();
    if (request.m_completion)
        request.m_completion(result);
}

int CCurlDownloader::DownloadOp::Place()
{
    if (fsync(m_fd) != 0)
    {
        LogMessage(LogWarning, "Recording download: %s could not be written out: %s", m_temporaryPath.c_str(),
                   std::strerror(errno));
        return kNotPlaced;
    }
    if (!RenameWithoutReplacing(m_temporaryPath, m_request.m_targetPath))
    {
        LogMessage(LogWarning, "Recording download: %s could not be put in place: %s",
                   m_request.m_targetPath.c_str(), std::strerror(errno));
        return kNotPlaced;
    }
    m_temporaryPath.clear();
    return 0;
}

void CCurlDownloader::DownloadOp::RemoveTemporary()
{
    if (!m_temporaryPath.empty())
    {
        unlink(m_temporaryPath.c_str());
        m_temporaryPath.clear();
    }
}

} // namespace ipcam
