#pragma once
// A streamed upload of audio to a camera: one HTTP POST whose chunked body
// is fed from a queue of audio buffers as they arrive. The transfer pauses
// while the queue is empty and resumes on the next Send. Every idle period
// the channel checks whether the upload read any audio since the last
// check; when it did not, it asks its owner to close it (onClosed, run as a
// task of the delayed executor).
//
// An upload that ends (an HTTP error status, a transfer error, or the camera
// answering and closing) takes no more audio and asks its owner to close it
// at once; the owner's next write opens a new upload. An idle check that
// the executor refuses to schedule closes the upload as well, so that no
// upload stays open without a check.
//
// Everything runs on the processing loop's thread; nothing is locked.

#include "foundation/util/DeviceAddress.h"
#include "foundation/util/LivenessToken.h"

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcam
{

class IDelayedExecution;
class IHttpChannel;
class IPostData;

class CAudioToDeviceChannel
{
public:
    static constexpr unsigned kConnectTimeoutSeconds = 60;
    // Most audio bytes waiting for the upload (about 32 s of G.711 at
    // 8000 bytes/s); later buffers are dropped until the upload catches up.
    static constexpr size_t kMaxQueuedBytes = 256u * 1024u;

    // Opens the upload of path on endpoint at once. declaredSize 0: no
    // length (the body is sent chunked). executor: the delayed executor of
    // the idle checks and the close request (null: the process-wide one).
    CAudioToDeviceChannel(const std::string& path, const SHttpEndpoint& endpoint, const SHttpCredentials& credentials,
                          int authMode, const std::vector<std::string>& headerLines, std::function<void()> onClosed,
                          uint32_t idlePeriodMs, uint32_t declaredSize, IDelayedExecution* executor = nullptr);
    ~CAudioToDeviceChannel();
    CAudioToDeviceChannel(const CAudioToDeviceChannel&) = delete;
    CAudioToDeviceChannel& operator=(const CAudioToDeviceChannel&) = delete;

    // Queues a copy of the bytes for the upload; ignored once stopped, and
    // for an empty buffer (an empty read would end the body).
    void Send(const uint8_t* data, uint32_t length);
    // Forgets the pending task without cancelling it (the owner calls it
    // from inside the close request, which is that very task).
    void ClearScheduledTask() { m_taskId = -1; }

    bool IsStopped() const { return m_stopped; }
    // The channel has asked its owner to close it (idle, ended or failed).
    bool IsClosing() const { return m_closeRequested; }
    int GetState() const { return m_state; }
    size_t GetQueuedBytes() const { return m_queuedBytes; }
    const std::string& GetUrl() const { return m_url; }

    // Test seam: one read of the upload as libcurl makes it, space bytes
    // offered (the result is what libcurl would get).
    size_t ReadForTest(char* buffer, size_t space) { return ReadBody(buffer, 1, space, this); }

private:
    static size_t ReadBody(char* buffer, size_t size, size_t count, void* self);
    static int SeekBody(void* self, curl_off_t offset, int origin);
    size_t Read(char* buffer, size_t space);
    void OnHeaderLine(const char* line, unsigned length);
    bool OnBody(const char* data, unsigned length);
    bool OnError(unsigned short status, const char* text, unsigned length);
    // The upload is over: no more audio, queue dropped, owner asked to close.
    void Stop();
    void CheckActivity();
    // Schedules the next CheckActivity; when the executor refuses, logs that
    // check (its name in the line) and closes the upload.
    void ScheduleCheck(const char* check);
    // Asks the owner to close the channel: onClosed as a task due now (or a
    // posted call when the executor refuses the task).
    void RequestClose();
    void RunClose();
    void ClearQueue();

    std::deque<std::vector<uint8_t>> m_queue;
    int32_t m_state = 0;
    bool m_activity = true;
    uint32_t m_idlePeriodMs;
    std::function<void()> m_onClosed;
    bool m_stopped = false;
    boost::shared_ptr<IPostData> m_postData;
    std::unique_ptr<IHttpChannel> m_channel;
    int32_t m_taskId = -1;

    IDelayedExecution* m_executor;
    std::string m_url;
    // Bytes of the oldest buffer already handed to libcurl.
    size_t m_frontOffset = 0;
    size_t m_queuedBytes = 0;
    bool m_closeRequested = false;
    bool m_overflowLogged = false;
    uint16_t m_responseStatus = 0;
    // Posted close requests check this before touching the channel.
    CLivenessToken m_alive;
};

} // namespace ipcam
