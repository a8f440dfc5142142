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

// The temporary name's parts around the target's base name: "." base
// ".XXXXXX".
const size_t kTemporaryExtra = 8;

// The folder part of path with its final '/' ("" for none) and the rest.
void SplitPath(const std::string& path, std::string& folder, std::string& base)
{
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first bytes of text, at most limit of them, not cut inside a UTF-8
// sequence.
std::string Prefix(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t keep = limit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u)
        --keep;
    return text.substr(0, keep);
}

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

CCurlDownloader::CCurlDownloader(IDelayedExecution* executor, IFolderSpace* space)
    : m_executor(executor != nullptr ? executor : &GetDelayedExecutor()),
      m_space(space != nullptr ? space : &GetFileSystemSpace())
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
    m_current = std::make_shared<DownloadOp>(this, request, m_executor, m_space);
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
                                        IDelayedExecution* executor, IFolderSpace* space)
    : m_owner(owner), m_request(request), m_executor(executor), m_space(space), m_nameMax(0), m_fd(-1), m_written(0),
      m_stopCode(0), m_result(0), m_ending(false), m_finished(false), m_done(false)
{
}

CCurlDownloader::DownloadOp::~DownloadOp()
{
    if (!m_done)
    {
        // Also a download whose report was still to come (its task dropped
        // with the loop's): it says that it went unfinished.
        m_owner = nullptr;
        Finish(kDownloadDestroyed);
        m_result = kDownloadDestroyed;
        Complete(kDownloadDestroyed);
    }
}

int CCurlDownloader::DownloadOp::CheckTarget()
{
    const std::string& target = m_request.m_targetPath;
    std::string folder;
    std::string base;
    SplitPath(target, folder, base);
    struct stat existing;
    if (base.empty())
    {
        LogMessage(LogWarning, "Recording download: the target \"%s\" names no file.", target.c_str());
        return kCurlWriteError;
    }
    if (lstat(target.c_str(), &existing) == 0)
    {
        LogMessage(LogWarning, "Recording download: %s exists already; it is not replaced.", target.c_str());
        return kTargetExists;
    }
    SFolderSpace space;
    if (!m_space->Query(folder.empty() ? std::string(".") : folder, space))
    {
        LogMessage(LogWarning, "Recording download: the folder of %s cannot be used: %s", target.c_str(),
                   std::strerror(errno));
        return kCurlWriteError;
    }
    if (base.size() > space.m_nameMax)
    {
        LogMessage(LogWarning, "Recording download: the name of %s is longer than the %llu bytes its folder holds.",
                   target.c_str(), static_cast<unsigned long long>(space.m_nameMax));
        return kNameTooLong;
    }
    // A listed size the folder cannot take is never fetched: the camera's
    // number bounds what is written.
    if (m_request.m_fileSize > space.m_freeBytes)
    {
        LogMessage(LogWarning, "Recording download: %s is listed with %llu bytes, more than the %llu free in its folder.",
                   target.c_str(), static_cast<unsigned long long>(m_request.m_fileSize),
                   static_cast<unsigned long long>(space.m_freeBytes));
        return kNoSpace;
    }
    m_nameMax = space.m_nameMax;
    return 0;
}

void CCurlDownloader::DownloadOp::Start()
{
    const int refused = CheckTarget();
    if (refused != 0)
    {
        OnComplete(refused);
        return;
    }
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
        if (lstat(m_request.m_targetPath.c_str(), &existing) == 0)
        {
            LogMessage(LogWarning, "Recording download: %s exists already; it is not replaced.",
                       m_request.m_targetPath.c_str());
            m_stopCode = kTargetExists;
            return 0;
        }
        std::string directory;
        std::string base;
        SplitPath(m_request.m_targetPath, directory, base);
        // A name near the folder's longest keeps its temporary name within
        // it: the base is cut short there (mkostemp keeps it unique).
        const size_t room = m_nameMax > kTemporaryExtra ? static_cast<size_t>(m_nameMax - kTemporaryExtra) : 0;
        std::vector<char> name(directory.begin(), directory.end());
        const std::string tail = "." + Prefix(base, room) + ".XXXXXX";
        name.insert(name.end(), tail.begin(), tail.end());
        name.push_back('\0');
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
        {
            LogMessage(LogWarning, "Recording download: cannot create a file for %s: %s",
                       m_request.m_targetPath.c_str(), std::strerror(errno));
            if (errno == ENAMETOOLONG)
                m_stopCode = kNameTooLong;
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
    // Whatever ended the download, its transfer, file and handle go now: a
    // loop that stops before the report runs (the module's Close) leaves
    // nothing behind.
    std::shared_ptr<DownloadOp> self = shared_from_this();
    result = Finish(result);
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
    result = Finish(result);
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

int CCurlDownloader::DownloadOp::Finish(int result)
{
    if (m_finished)
        return m_result;
    m_finished = true;
    // The transfer may be the caller (its completion): it allows this.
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
    m_result = result;
    return result;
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
