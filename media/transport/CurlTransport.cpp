// The tunnel transport as the RTSP layer sees it: construction and
// teardown, the receive path (GET bytes into RTSP text and RTP/RTCP packets),
// the send paths, the wake descriptor and the session-step service. The HTTP
// exchange (opening, URL, cookie, request setups, response heads) is in
// CurlTransportHttp.cpp.

#include "media/transport/CurlTransport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/http/IHttpChannel.h"
#include "foundation/util/Log.h"
#include "media/live/RtpSource.h"
#include "media/live/TransportRTSPClient.h"
#include "media/transport/TunnelBase64.h"

namespace transport
{

namespace
{

// libcurl's code for a connection that ended: what a camera that closes a
// tunnel request amounts to.
constexpr int kTunnelEndedCode = CURLE_RECV_ERROR;

bool OptionIs(const Options& options, const char* key, const char* value, bool& out)
{
    std::string text;
    if (!options.Find(key, text))
        return false;
    out = text == value;
    return true;
}

}  // namespace

const char* const CurlTransport::kDefaultUserAgent = "e (LIVE555 Streaming Media v2016.11.28)";

CurlTransport::CurlTransport(UsageEnvironment& env, const ContentStreamFragmentUri& url,
                             const Authenticator& authenticator, std::shared_ptr<Options> options,
                             ErrorCallback onError, StatusCallback onStatus)
    : BaseTransport(env, authenticator, std::move(options), std::move(onError), std::move(onStatus)),
      m_url(url),
      m_receive(&env, kReceiveInitial, kReceiveMaximum)
{
    // Values count only when they are exactly the given text.
    OptionIs(*m_options, "secure", "true", m_secure);
    OptionIs(*m_options, "post_receiver_reports", "true", m_receiverReports);
    OptionIs(*m_options, "backchannel_audio", "supported", m_backchannel);

    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0)
    {
        m_wakeFd = fd;
        m_env->taskScheduler().setBackgroundHandling(m_wakeFd, SOCKET_READABLE, &CurlTransport::WakeHandler, this);
    }
}

CurlTransport::~CurlTransport()
{
    m_alive.End();
    if (m_wakeTask != 0)
        m_env->taskScheduler().unscheduleDelayedTask(m_wakeTask);
    m_env->taskScheduler().unscheduleDelayedTask(m_checkTask);
    if (m_wakeFd >= 0)
    {
        m_env->taskScheduler().disableBackgroundHandling(m_wakeFd);
        ::close(m_wakeFd);
    }
    m_channels.Clear();
    m_post.reset();
    // The GET side cancels its request while the channel it runs on exists.
    m_get.reset();
    m_getChannel.reset();
    curl_slist_free_all(m_getHeaders);
    curl_slist_free_all(m_getAliases);
}

std::string CurlTransport::OptionValue(const char* key) const
{
    std::string value;
    m_options->Find(key, value);
    return value;
}

// ---------------------------------------------------------------- channels

bool CurlTransport::RegisterChannels(std::shared_ptr<ChannelRecord> record)
{
    return m_channels.Register(record);
}

void CurlTransport::UnregisterChannels(const ChannelRecord& record)
{
    // A subsession that goes takes its source with it: nothing may find it.
    m_channels.Unregister(record);
}

// ---------------------------------------------------------------- sending

int CurlTransport::SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client)
{
    m_client = client;
    if (!m_post)
        return 0;
    if (m_failed)
        return -1;
    // Until the camera has answered the GET, the client keeps its requests;
    // it sends them again when the tunnel reports established.
    if (!m_everEstablished)
        return 0;
    if (data == nullptr || length == 0)
        return -1;
    const std::string text = ipcam::Base64Encode(data, length);
    if (!Post(text))
        return -1;
    return static_cast<int>(text.size());
}

bool CurlTransport::SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel)
{
    if (!m_post || m_failed || !m_everEstablished)
        return false;
    if (!m_receiverReports && !m_backchannel)
        return false;
    if (length > 0xFFFF || (length != 0 && data == nullptr))
        return false;
    const uint8_t head[4] = {'$', channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    // Header and payload are encoded apart: the header's text ends in "==".
    std::string text = ipcam::Base64Encode(head, 4);
    text += ipcam::Base64Encode(data, length);
    return Post(text);
}

bool CurlTransport::Post(const std::string& text)
{
    try
    {
        m_post->Send(text);
        return true;
    }
    catch (const std::exception& e)
    {
        Queue(SEvent{SEvent::kFail, CURLE_FAILED_INIT, std::string("tunnel POST not started: ") + e.what(),
                     kConnectionFailed, kConnectionErrorSocket, m_generation});
        return false;
    }
}

void CurlTransport::ResetTransport()
{
    BaseTransport::ResetTransport();
    ++m_generation;
    m_get.reset();
    m_post.reset();
    m_receivePaused = false;
    m_pendingRedirect.clear();
}

// ---------------------------------------------------------------- receiving

bool CurlTransport::OnGetData(const char* data, uint32_t length)
{
    if (length == 0 || data == nullptr)
        return false;
    // Only the body of the stream's own head is the camera's stream (not a
    // refusal page or a redirect's body).
    if (!m_headOk || m_failed)
        return false;
    m_dataSinceStart = true;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    if (m_dispatching)
    {
        m_late.insert(m_late.end(), bytes, bytes + length);
    }
    else if (!m_receive.Append(bytes, length))
    {
        SEvent event{SEvent::kFail, CURLE_OUT_OF_MEMORY, "tunnel receive buffer full", kConnectionFailed,
                     kConnectionErrorProtocol, m_generation};
        Queue(event);
        return false;
    }
    if (!m_receivePaused && m_receive.RoomToMaximum() < kCurlBufferSize && m_getChannel)
    {
        // The next piece might not fit: libcurl keeps it until Service has
        // made room.
        m_receivePaused = true;
        m_getChannel->PauseReceive();
    }
    Wake();
    return false;
}

void CurlTransport::Dispatch()
{
    if (m_receive.Used() == 0)
        return;
    const uint32_t generation = m_generation;
    bool overflow = false;
    const uint8_t* begin = m_receive.Data();
    const uint8_t* end = begin + m_receive.Used();
    m_dispatching = true;
    const uint8_t* rest = RtpDeInterleave(
        begin, end,
        [this, generation](const uint8_t* data, uint32_t length) {
            if (m_generation == generation)
                OnRtspText(data, length);
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            if (m_generation == generation)
                OnRtcpData(channel, data, length);
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            if (m_generation == generation)
                OnRtpData(channel, data, length);
        },
        &overflow);
    m_dispatching = false;
    if (m_generation != generation)
    {
        // Reset or failed meanwhile: what is left belongs to an old stream.
        m_receive.Clear();
        m_late.clear();
        return;
    }
    if (overflow)
    {
        Fail(CURLE_RECV_ERROR, "RTSP message beyond its size limit in the tunnel");
        return;
    }
    m_receive.Consume(static_cast<uint32_t>(rest - begin));
    if (!m_late.empty())
    {
        const bool kept = m_receive.Append(m_late.data(), static_cast<uint32_t>(m_late.size()));
        m_late.clear();
        if (!kept)
            Fail(CURLE_OUT_OF_MEMORY, "tunnel receive buffer full");
    }
}

void CurlTransport::OnRtspText(const uint8_t* data, uint32_t length)
{
    // An answer proves that the camera reads the POST.
    if (m_post)
        m_post->Accepted();
    ++m_stats.rtspMessages;
    if (m_client != nullptr)
        m_client->incomingDataHandler(data, length);
}

void CurlTransport::OnRtpData(uint8_t channel, const uint8_t* data, uint32_t length)
{
    ++m_stats.rtpPackets;
    const ChannelRecord* record = m_channels.Find(channel, false);
    if (!record)
    {
        ++m_stats.droppedPackets;
        return;
    }
    // Read where it lies: the receive buffer stays put while dispatching.
    record->m_rtpSource->StreamPacketReceived(data, length);
}

void CurlTransport::OnRtcpData(uint8_t channel, const uint8_t* data, uint32_t length)
{
    ++m_stats.rtcpPackets;
    const ChannelRecord* record = m_channels.Find(channel, true);
    if (!record)
    {
        ++m_stats.droppedPackets;
        return;
    }
    record->m_rtcpInstance->injectReport(data, length, AddrInfo());
}

// ---------------------------------------------------------------- events and service

void CurlTransport::Queue(SEvent event)
{
    m_events.push_back(std::move(event));
    Wake();
}

void CurlTransport::QueueError(int code, const std::string& text)
{
    Queue(SEvent{SEvent::kError, code, text, kConnectionWaiting, kConnectionErrorNone, m_generation});
}

void CurlTransport::QueueStatus(EConnectionStatus status, EConnectionErrorCode error)
{
    Queue(SEvent{SEvent::kStatus, 0, std::string(), status, error, m_generation});
}

void CurlTransport::Wake()
{
    if (m_woken)
        return;
    m_woken = true;
    if (m_wakeFd >= 0)
    {
        const uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
            return;
    }
    // No descriptor: the next scheduler step runs the service.
    if (m_wakeTask == 0)
        m_wakeTask = m_env->taskScheduler().scheduleDelayedTask(
            0,
            [](void* self) {
                CurlTransport* t = static_cast<CurlTransport*>(self);
                t->m_wakeTask = 0;
                t->Service();
            },
            this);
}

void CurlTransport::WakeHandler(void* self, int)
{
    static_cast<CurlTransport*>(self)->Service();
}

void CurlTransport::Service()
{
    // Handlers may drop the last other reference to this transport.
    std::shared_ptr<CurlTransport> keep = weak_from_this().lock();
    m_woken = false;
    if (m_wakeFd >= 0)
    {
        uint64_t count = 0;
        while (::read(m_wakeFd, &count, sizeof count) > 0)
        {
        }
    }
    Dispatch();
    DispatchEvents();
    if (m_post && !m_failed)
    {
        try
        {
            m_post->Service();
        }
        catch (const std::exception& e)
        {
            Fail(CURLE_FAILED_INIT, std::string("tunnel POST not renewed: ") + e.what());
        }
    }
    CheckPost();
    if (m_receivePaused && !m_failed && m_receive.RoomToMaximum() >= kCurlBufferSize)
    {
        // Lifting the pause may hand over what libcurl kept at once.
        m_receivePaused = false;
        if (m_getChannel)
            m_getChannel->Resume();
    }
}

void CurlTransport::DispatchEvents()
{
    std::vector<SEvent> events;
    events.swap(m_events);
    for (SEvent& e : events)
    {
        if (e.generation != m_generation)
            continue;  // of a tunnel that is gone
        switch (e.kind)
        {
        case SEvent::kError:
            ReportError(e.code, e.text);
            break;
        case SEvent::kStatus:
            ReportStatus(e.status, e.error);
            break;
        case SEvent::kFail:
            Fail(e.code, e.text);
            break;
        case SEvent::kGetEnded:
            OnGetEnded(e.code);
            break;
        case SEvent::kPostEnded:
            OnPostEnded(e.code, e.text);
            break;
        case SEvent::kNotice:
            if (m_plainBasicNotice)
                m_plainBasicNotice(e.text);
            else
                LogMessage(LogWarning,
                           "%sthe camera accepts only Basic authentication over plain HTTP: the "
                           "camera credentials cross the network unencrypted.",
                           LogLead().c_str());
            break;
        }
    }
}

std::string CurlTransport::LogLead() const
{
    if (m_logPrefix.empty())
        return "RTSP tunnel " + m_tunnelUrl + ": ";
    return m_logPrefix + "RTSP tunnel: ";
}

void CurlTransport::CheckPost()
{
    std::string why;
    if (m_post && !m_failed && m_post->PeerClosed(why))
    {
        Fail(kTunnelEndedCode, why);
        return;
    }
    if (m_everEstablished && !m_failed && m_checkTask == 0)
        m_checkTask = m_env->taskScheduler().scheduleDelayedTask(kPostCheckUs, &CurlTransport::CheckPostTask, this);
}

void CurlTransport::CheckPostTask(void* self)
{
    CurlTransport* t = static_cast<CurlTransport*>(self);
    t->m_checkTask = 0;
    t->CheckPost();
}

void CurlTransport::Fail(int code, const std::string& text)
{
    if (m_failed)
        return;
    m_failed = true;
    ++m_generation;
    m_pendingRedirect.clear();
    if (m_get)
        m_get->Cancel();
    if (m_post && m_post->GetHttpChannel() != nullptr)
        m_post->GetHttpChannel()->Cancel();
    m_receive.Clear();
    m_late.clear();
    m_receivePaused = false;
    ReportError(code, text);
    ReportStatus(kConnectionFailed, kConnectionErrorLost);
    if (m_client != nullptr)
        m_client->OnTransportFailure(-1, text);
}

void CurlTransport::OnGetEnded(int status)
{
    if (m_failed || !m_get)
        return;
    if (!m_pendingRedirect.empty())
    {
        m_tunnelUrl = m_pendingRedirect;
        m_pendingRedirect.clear();
        if (m_post)
            m_post->SetUrl(m_tunnelUrl);
        if (!StartGet())
            Fail(CURLE_FAILED_INIT, "tunnel GET not started");
        return;
    }
    if (m_state == TunnelChallenged)
    {
        // The challenge was not followed by a login the camera took.
        m_state = TunnelRefused;
        ReportStatus(kConnectionRefused, kConnectionErrorCredentials);
        ReportError(401, "Unauthorized");
        if (m_everEstablished)
            Fail(401, "tunnel GET refused after a restart");
        return;
    }
    if (!m_everEstablished)
        return;  // the head was reported; the session's time-outs decide
    if (status == 0 && m_headOk)
    {
        // The camera closed the stream: the GET alone starts again, with
        // the cookie of the running session.
        if (m_dataSinceStart)
            m_getRestarts = 0;
        if (m_getRestarts < kMaxGetRestarts)
        {
            ++m_getRestarts;
            LogMessage(LogInfo, "%sthe camera closed the GET; starting it again (%d).", LogLead().c_str(),
                       m_getRestarts);
            if (!StartGet())
                Fail(CURLE_FAILED_INIT, "tunnel GET not started");
            return;
        }
        Fail(kTunnelEndedCode, "the camera keeps closing the tunnel GET");
        return;
    }
    Fail(status != 0 ? status : kTunnelEndedCode, "tunnel GET ended");
}

void CurlTransport::OnPostEnded(int code, const std::string& text)
{
    if (m_failed)
        return;
    if (code == 0)
        Fail(kTunnelEndedCode, "the camera ended the tunnel POST");
    else
        Fail(code, text.empty() ? std::string("tunnel POST failed") : "tunnel POST failed: " + text);
}

}  // namespace transport
