#include "foundation/http/AudioToDeviceChannel.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/http/RequestBody.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace ipcam
{

CAudioToDeviceChannel::CAudioToDeviceChannel(const std::string& path, const SHttpEndpoint& endpoint,
                                             const SHttpCredentials& credentials, int authMode,
                                             const std::vector<std::string>& headerLines,
                                             std::function<void()> onClosed, uint32_t idlePeriodMs,
                                             uint32_t declaredSize, IDelayedExecution* executor)
    : m_idlePeriodMs(idlePeriodMs),
      m_onClosed(std::move(onClosed)),
      m_executor(executor ? executor : &GetDelayedExecutor())
{
    m_channel.reset(CreateHttpChannel("CurlContinuous", credentials, authMode, std::string()));
    if (CCurlHttpChannel* curl = dynamic_cast<CCurlHttpChannel*>(m_channel.get()))
        curl->SetDelayedExecution(m_executor);
    m_postData = m_channel->CreatePostData();
    m_url = endpoint.ToUrl() + path;
    if (!m_postData)
    {
        LogMessage(LogWarning, "Audio upload to %s: no request body could be made.", UrlForLog(m_url).c_str());
        Stop();
        return;
    }
    m_postData->SetHeaders(headerLines, declaredSize);
    m_postData->SetReadCallback(&CAudioToDeviceChannel::ReadBody, this);
    m_postData->SetSeekCallback(&CAudioToDeviceChannel::SeekBody, this);

    using namespace boost::placeholders;
    m_channel->StartRequest(m_url, kConnectTimeoutSeconds, 0, boost::bind(&SetupStreamedPost, _1, m_postData),
                            boost::bind(&CAudioToDeviceChannel::OnHeaderLine, this, _1, _2),
                            boost::bind(&CAudioToDeviceChannel::OnBody, this, _1, _2),
                            boost::bind(&CAudioToDeviceChannel::OnError, this, _1, _2, _3));
    if (!m_stopped)
        ScheduleCheck("its idle check");
}

CAudioToDeviceChannel::~CAudioToDeviceChannel()
{
    m_alive.End();
    if (m_taskId > 0)
        m_executor->Cancel(m_taskId);
    m_taskId = -1;
    // Ends the transfer before the body and its header list go.
    m_channel.reset();
    m_postData.reset();
    ClearQueue();
}

void CAudioToDeviceChannel::Send(const uint8_t* data, uint32_t length)
{
    if (m_stopped || data == nullptr || length == 0)
        return;
    // Compared without a sum, which would wrap in a 32-bit size_t.
    if (length > kMaxQueuedBytes - m_queuedBytes)
    {
        if (!m_overflowLogged)
            LogMessage(LogWarning, "Audio upload to %s is %u bytes behind; new audio is dropped until it catches up.",
                       UrlForLog(m_url).c_str(), static_cast<unsigned>(m_queuedBytes));
        m_overflowLogged = true;
        return;
    }
    m_queue.emplace_back(data, data + length);
    m_queuedBytes += length;
    if (m_state == 2)
        m_channel->Resume();
    m_state = 1;
}

size_t CAudioToDeviceChannel::ReadBody(char* buffer, size_t size, size_t count, void* self)
{
    CAudioToDeviceChannel* channel = static_cast<CAudioToDeviceChannel*>(self);
    try
    {
        // size * count cannot overflow: libcurl offers its own buffer.
        return channel->Read(buffer, size * count);
    }
    catch (const std::exception& e)
    {
        LogMessage(LogWarning, "Audio upload to %s: '%s' while reading audio; transfer aborted.",
                   UrlForLog(channel->m_url).c_str(), e.what());
    }
    catch (...)
    {
        LogMessage(LogWarning, "Audio upload to %s: error while reading audio; transfer aborted.",
                   UrlForLog(channel->m_url).c_str());
    }
    return CURL_READFUNC_ABORT;
}

size_t CAudioToDeviceChannel::Read(char* buffer, size_t space)
{
    if (m_queue.empty())
    {
        m_state = 2;
        return m_channel->GetReadPauseCode();
    }
    m_activity = true;
    // A read of 0 bytes would end the body: fill the space offered, splitting
    // a buffer that does not fit; the rest of it goes with the next read.
    size_t copied = 0;
    while (copied < space && !m_queue.empty())
    {
        const std::vector<uint8_t>& front = m_queue.front();
        const size_t left = front.size() - m_frontOffset;
        const size_t n = std::min(left, space - copied);
        std::memcpy(buffer + copied, front.data() + m_frontOffset, n);
        copied += n;
        m_frontOffset += n;
        m_queuedBytes -= n;
        if (m_frontOffset == front.size())
        {
            m_queue.pop_front();
            m_frontOffset = 0;
        }
    }
    if (m_queuedBytes < kMaxQueuedBytes / 2)
        m_overflowLogged = false;
    if (copied == 0)
    {
        // Only when libcurl offers no space at all: wait for the next call.
        m_state = 2;
        return m_channel->GetReadPauseCode();
    }
    return copied;
}

int CAudioToDeviceChannel::SeekBody(void*, curl_off_t, int)
{
    // The body is live audio: a rewind (authentication, redirect) cannot
    // send it again. Accept it and go on with the queue.
    return CURL_SEEKFUNC_OK;
}

void CAudioToDeviceChannel::OnHeaderLine(const char* line, unsigned length)
{
    const uint16_t status = HttpStatusOfLine(line, length);
    if (status != 0)
    {
        m_responseStatus = status;
        return;
    }
    // The end of an error response's header: the camera refused the upload.
    // A paused upload would otherwise wait for a body end that never comes:
    // libcurl does not finish a transfer whose sending is paused, even when
    // the camera has answered and closed. A camera that answers 200 early
    // and goes on reading keeps its upload.
    const bool blank = length == 0 || line[0] == '\r' || line[0] == '\n';
    if (blank && m_responseStatus >= 300)
        Stop();
}

bool CAudioToDeviceChannel::OnBody(const char*, unsigned)
{
    // Pieces of the camera's answer are dropped; the end of the request
    // (the camera answered and closed) ends this upload.
    if (m_channel && m_channel->IsCompleting())
        Stop();
    return false;
}

bool CAudioToDeviceChannel::OnError(unsigned short, const char*, unsigned)
{
    Stop();
    return false;
}

void CAudioToDeviceChannel::Stop()
{
    m_stopped = true;
    ClearQueue();
    RequestClose();
}

void CAudioToDeviceChannel::ClearQueue()
{
    m_queue.clear();
    m_frontOffset = 0;
    m_queuedBytes = 0;
}

void CAudioToDeviceChannel::CheckActivity()
{
    m_taskId = -1;
    if (!m_activity || m_stopped)
    {
        RequestClose();
        return;
    }
    m_activity = false;
    ScheduleCheck("its next idle check");
}

void CAudioToDeviceChannel::ScheduleCheck(const char* check)
{
    const int id = m_executor->ScheduleAfterMs(m_idlePeriodMs, [this]() { CheckActivity(); });
    if (id >= 1)
    {
        m_taskId = id;
        return;
    }
    // Without an idle check nothing would ever close the upload.
    LogMessage(LogWarning, "Audio upload to %s: %s could not be scheduled; closing it.", UrlForLog(m_url).c_str(),
               check);
    RequestClose();
}

void CAudioToDeviceChannel::RequestClose()
{
    if (m_closeRequested)
        return;
    m_closeRequested = true;
    if (m_taskId > 0)
        m_executor->Cancel(m_taskId);
    m_taskId = -1;
    const int id = m_executor->ScheduleAfterMs(0, [this]() { RunClose(); });
    if (id >= 1)
    {
        m_taskId = id;
        return;
    }
    // The executor is full: ask from the next loop pass instead.
    m_executor->Post(m_alive.Guard([this]() -> bool {
        RunClose();
        return false;
    }));
}

void CAudioToDeviceChannel::RunClose()
{
    // This runs as the pending task: nothing is left to cancel. The owner
    // usually deletes the channel inside onClosed, so a copy is called and
    // nothing of this object is touched afterwards.
    m_taskId = -1;
    std::function<void()> onClosed = m_onClosed;
    if (onClosed)
        onClosed();
}

} // namespace ipcam
