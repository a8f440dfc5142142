#pragma once
// A camera device's side of camera-card recording retrieval. At start it
// reads the camera's recording settings and storage explain, checks that the
// camera hands out download URLs, reads the card state of each recording
// sensor and registers the device with the gap-operation manager once a
// recording sensor has a mounted card. For a gap operation it lists the
// card's recordings in the gap, asks the manager for disk space once, then
// for one file after the other gets its download URL, downloads it, hands it
// to the host for conversion, waits for the conversion and moves the gap
// start past the file. Any failure ends the attempt with an action text and
// a code; the manager decides about a retry.
//
// Every reply handler, task and completion holds the protocol by shared
// pointer and names the attempt it belongs to: a step of an earlier attempt,
// or of an attempt that is no longer running, does nothing. Everything runs
// on the loop thread except the conversion completion, which only touches a
// shared state object of atomics.

#include "foundation/http/IHttpCommandQueue.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"
#include "recordings/RimvaultTypes.h"
#include "recordings/cardprotocol/StorageReplies.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ipcam
{
class IDelayedExecution;
}

namespace kalo3
{

class CStorageKalo3Protocol : public std::enable_shared_from_this<CStorageKalo3Protocol>
{
public:
    // The list request goes out this long after an attempt starts.
    static constexpr uint32_t kListDelayMs = 60000;
    static constexpr uint32_t kConversionPollMs = 1000;
    // The list covers the gap and this much after its end.
    static constexpr int64_t kListTailNs = 60000000000LL;
    // A converted file moves the gap start to its end plus this.
    static constexpr int64_t kAfterFileNs = 1000000000LL;
    // A start-up request that fails with a transfer error is sent again this
    // often before card retrieval is given up for the camera.
    static constexpr int kStartupRetries = 3;

    // Failure codes of the protocol's own steps (the manager logs them).
    static constexpr int kDisconnectWaitingToStart = -2;
    static constexpr int kDownloadDoneWithoutFile = -3;
    static constexpr int kConvertedWithoutFile = -4;
    static constexpr int kUrlWithoutFile = -5;
    static constexpr int kDisconnectAfterList = -6;
    static constexpr int kDisconnectAfterUrl = -7;
    static constexpr int kNoRecordSettings = -8;
    static constexpr int kUnreadableList = -9;
    static constexpr int kUrlWithoutLineEnd = -10;
    static constexpr int kTaskRefused = -11;
    static constexpr int kNoCameraEndpoint = -12;
    static constexpr int kProtocolStopped = -13;
    static constexpr int kDisconnectAfterConversion = -14;

    // What the conversion completion touches, from any thread.
    struct SConversionState
    {
        std::atomic<bool> open{true};       // false once the protocol stopped
        std::atomic<uint32_t> ticket{0};    // the file handed over last
        std::atomic<bool> converted{false};
        std::atomic<int32_t> result{3};
    };

    CStorageKalo3Protocol(int deviceId, const SHttpCredentials& credentials, ipcam::IRimvaultEventSink* sink,
                          ipcam::IHttpCommandQueue* queue, std::function<void(LogLevel, const char*)> notify,
                          ipcam::IRecordingDownloader* downloader, ipcam::IDelayedExecution* executor,
                          uint32_t pluginType);
    ~CStorageKalo3Protocol();

    CStorageKalo3Protocol(const CStorageKalo3Protocol&) = delete;
    CStorageKalo3Protocol& operator=(const CStorageKalo3Protocol&) = delete;

    // Start-up: record group and storage explain (then the card states).
    void Start(int sensorCount);
    bool OnRecordGroupResponse(const char* data, unsigned length, int sensorCount);
    bool OnExplainStorageResponse(const char* data, unsigned length, int sensorCount);
    bool OnStorageDeviceStatusResponse(const char* data, unsigned length, int sensor);
    bool IsSensorStorageMounted(int sensor) const;

    void Notify(LogLevel level, const char* text);
    void Notify(LogLevel level, const std::string& text) { Notify(level, text.c_str()); }
    // The stream's connection is gone: the next step that looks fails the
    // attempt.
    void OnConnectionLost();
    // The end of the protocol's work: tasks and the download are cancelled,
    // the manager hears that the device is away, and an attempt still
    // running fails.
    void Stop();

    // From the manager through the device.
    void StartRetrieve(std::shared_ptr<ipcam::SRetrieveOperation> op);
    void DownloadNext(std::shared_ptr<ipcam::SRetrieveOperation> op);

    // Steps of an attempt (attempt: the attempt number the step belongs to).
    void RequestRecordingList(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt);
    bool OnRecordingListResponse(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt,
                                 const char* data, unsigned length, int sensor);
    void RequestDownloadUrl(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt);
    bool OnDownloadUrlResponse(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt,
                               const char* data, unsigned length);
    void OnDownloadFinished(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt, int result);
    void CheckConversion(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt);
    // The error hook of an attempt's requests: the request is not retried,
    // and a running attempt fails with the request's status.
    ipcam::OverrideResult OnRequestError(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt,
                                         const std::string& action, bool& retry, unsigned short status,
                                         const char* body, unsigned length);
    // The conversion completion; may run on any thread.
    static void OnConversionResult(const std::shared_ptr<SConversionState>& state, uint32_t ticket,
                                   ipcam::PsConvertResult result);

    // What the protocol holds (for diagnostics and tests).
    const std::vector<SStorageRecordSettings>& RecordSettings() const { return m_recordSettings; }
    const SStorageSupport& Support() const { return m_support; }
    const CStorageCardStatus* CardStatus(int storageId) const;
    size_t CardStatusCount() const { return m_cardStatus.size(); }
    bool IsRunning() const { return m_running; }
    bool IsDownloading() const { return m_downloading; }
    // The files still to fetch of an operation (none when it carries none).
    static size_t QueuedFileCount(const ipcam::SRetrieveOperation& op);
    static uint32_t PendingListReplies(const ipcam::SRetrieveOperation& op);

private:
    static constexpr int kNoTask = -1;

    typedef std::function<void()> Step;

    bool IsCurrent(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt) const;
    void Fail(const std::shared_ptr<ipcam::SRetrieveOperation>& op, const std::string& action, int error);
    // Schedules a step; a refused task fails the attempt. Returns the id.
    int Schedule(uint32_t milliseconds, const std::shared_ptr<ipcam::SRetrieveOperation>& op, const Step& step);
    void Cancel(int& task);
    void QueueStartupRequest(const char* name, const std::string& url,
                             const boost::function<bool(const char*, unsigned)>& handler);
    ipcam::RequestErrorHook AttemptErrorHook(const std::shared_ptr<ipcam::SRetrieveOperation>& op,
                                             uint32_t attempt, const char* action);
    void RequestDiskSpace(const std::shared_ptr<ipcam::SRetrieveOperation>& op);
    void SkipFrontFile(const std::shared_ptr<ipcam::SRetrieveOperation>& op, uint32_t attempt);

    uint32_t m_deviceId;
    SHttpCredentials m_credentials;
    ipcam::IRimvaultEventSink* m_sink;
    ipcam::IHttpCommandQueue* m_commandQueue;
    std::function<void(LogLevel, const char*)> m_notify;
    ipcam::IRecordingDownloader* m_downloader;
    ipcam::IDelayedExecution* m_executor;
    std::vector<SStorageRecordSettings> m_recordSettings;
    SStorageSupport m_support;
    std::unordered_map<int, CStorageCardStatus> m_cardStatus;
    int m_listTask;
    int m_pollTask;
    int m_nextFileTask;
    bool m_running;
    bool m_downloading;
    bool m_stopped;
    std::shared_ptr<SConversionState> m_conversion;
    uint32_t m_pluginType;
    // The operation of the attempt in hand.
    std::shared_ptr<ipcam::SRetrieveOperation> m_current;
};

} // namespace kalo3
