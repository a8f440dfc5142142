#pragma once
// The recording downloader: fetches one recording from the camera's card
// into a local file and reports the outcome exactly once, on the loop
// thread. Before any request goes out the recording must fit: its name may
// not exist in the folder and must be one the folder holds, and its listed
// size must be free there. The file is written under a temporary name of its
// own, created exclusively next to the target (cut short where the folder's
// names are), and put in place only when the whole body arrived with the
// size the camera listed; a target that exists already is never replaced, and
// a body longer than listed stops the transfer. A download ends at once when
// it finishes, is cancelled or its downloader goes: its transfer stops, its
// file is closed and put in place or removed, and only the report waits for
// the loop. After any result but 0 nothing of the download is left, and only
// files this download created are ever removed.
//
// Results: 0 success; 1 to 99 libcurl's code (23: a block could not be
// written or the temporary file could not be made); 100 the request executor
// had no slot; other positive values the camera's HTTP status; the negative
// codes below and those of IRecordingDownloader that refuse the one file.

#include "recordings/FolderSpace.h"
#include "recordings/RimvaultTypes.h"

#include <memory>
#include <string>

namespace ipcam
{

class IDelayedExecution;
namespace detail
{
class CCurlHttpFileTransfer;
}

class CCurlDownloader : public IRecordingDownloader
{
public:
    static constexpr int kDownloadDestroyed = -1;
    static constexpr int kCancelled = -2;
    static constexpr int kDownloaderDestroyed = -3;
    static constexpr int kEmptyBody = -4;       // status 200 without a byte
    static constexpr int kSizeMismatch = -5;    // the body's size is not the listed one
    static constexpr int kNotPlaced = -6;       // the file could not be put at its target

    // executor: where completions run (the process-wide one when null);
    // space: what a folder can take (the file system's answer when null).
    explicit CCurlDownloader(IDelayedExecution* executor = nullptr, IFolderSpace* space = nullptr);
    ~CCurlDownloader() override;

    CCurlDownloader(const CCurlDownloader&) = delete;
    CCurlDownloader& operator=(const CCurlDownloader&) = delete;

    // A download still running is cancelled first (its completion: -2).
    void Download(const SRecordingDownloadRequest& request) override;
    void Cancel() override;
    uint64_t GetFileSize(const boost::filesystem::path& path) override;

    class DownloadOp;

private:
    friend class DownloadOp;

    IDelayedExecution* m_executor;
    IFolderSpace* m_space;
    std::shared_ptr<DownloadOp> m_current;
};

class CCurlDownloader::DownloadOp : public std::enable_shared_from_this<DownloadOp>
{
public:
    DownloadOp(CCurlDownloader* owner, const SRecordingDownloadRequest& request, IDelayedExecution* executor,
               IFolderSpace* space);
    ~DownloadOp();

    DownloadOp(const DownloadOp&) = delete;
    DownloadOp& operator=(const DownloadOp&) = delete;

    void Start();
    // The transfer's data callback: the bytes taken (fewer stops it).
    unsigned OnData(const char* data, unsigned length);
    // Ends the download with result now (transfer, file); the completion
    // step follows as a task (directly when the executor refuses the task).
    // Only the first call counts.
    void OnComplete(int result);
    void Complete(int result);
    void ForgetOwner() { m_owner = nullptr; }
    bool IsDone() const { return m_done; }

private:
    // 0 when the recording may be fetched into its target, else the result
    // that refuses it.
    int CheckTarget();
    // The end of the transfer and the file; the final result. Only the
    // first call acts, later ones return its result.
    int Finish(int result);
    // Puts the finished temporary file at the target; a result code.
    int Place();
    void RemoveTemporary();

    CCurlDownloader* m_owner;
    std::unique_ptr<detail::CCurlHttpFileTransfer> m_transfer;
    SRecordingDownloadRequest m_request;
    IDelayedExecution* m_executor;
    IFolderSpace* m_space;
    uint64_t m_nameMax; // of the target's folder
    int m_fd;
    std::string m_temporaryPath;
    uint64_t m_written;
    // A code of ours that stopped the transfer (overrides libcurl's 23).
    int m_stopCode;
    int m_result; // of Finish
    bool m_ending;
    bool m_finished;
    bool m_done;
};

} // namespace ipcam
