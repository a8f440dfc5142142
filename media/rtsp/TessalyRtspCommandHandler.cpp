// The session object and its conversation: construction, reset, connect,
// the request sequence, the static reply handlers, keep-alives, TEARDOWN.
// Subsession set-up is in RtspSessionSetup.cpp, frame intake in
// RtspFrameIntake.cpp.

#include "media/rtsp/TessalyRtspCommandHandler.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/pt/PtTime.h"
#include "foundation/util/TimeUtil.h"
#include "media/rtsp/ClientRegistry.h"
#include "media/transport/BackchannelAudioSource.h"
#include "media/transport/CurlTransport.h"

const char* const TessalyRtspCommandHandler::kDefaultUserAgent = "corvane3PI RTSP session";

namespace
{

// Unsigned 16-bit decimal; 0 when unparsable.
uint16_t ParsePort16(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

// The RTSP port when the URL names none (or "0").
uint16_t PortOf(const std::string& text)
{
    const uint16_t port = ParsePort16(text);
    return port != 0 ? port : 554;
}

std::string FirstWord(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const std::size_t end = text.find_first_of(" \t", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The request-line URL: the stream URL's text (never with credentials)
// under the rtsp scheme, whatever kind the URL names.
std::string RequestUrl(const transport::ContentStreamFragmentUri& url)
{
    std::string text = url.ToString();
    const std::size_t sep = text.find("://");
    if (sep != std::string::npos)
        text = "rtsp" + text.substr(sep);
    return text;
}

// The session a reply belongs to; nullptr for a client no longer registered
// (its session is gone).
TessalyRtspCommandHandler* FindReplySession(transport::TransportRTSPClient* client)
{
    return ClientRegistry::Find(client);
}

}  // namespace

bool GetBoolUriParameter(const transport::ContentStreamFragmentUri& url, const std::string& key, bool& value)
{
    value = false;
    std::map<std::string, std::string>::const_iterator it = url.m_query.find(key);
    if (it == url.m_query.end())
        return false;
    value = it->second == "1" || strcasecmp(it->second.c_str(), "true") == 0;
    return true;
}

TessalyRtspCommandHandler::TessalyRtspCommandHandler(uint32_t deviceNumber, uint32_t inputNumber,
                                                     uint32_t contextNumber, ipcam::IErrorStatus* errorSink,
                                                     IClock* clock)
    : m_errorSink(errorSink),
      m_deviceNumber(deviceNumber),
      m_inputNumber(inputNumber),
      m_contextNumber(contextNumber),
      m_clock(clock != nullptr ? clock : &SystemClock()),
      m_videoBuffer("   Video Buffer", 0x40000, 4u * 1024u * 1024u, 1.05f),
      m_audioBuffer("   Audio Buffer", 1024, 64u * 1024u, 1.05f),
      m_metadataBuffer("Metadata Buffer", 8192, 64u * 1024u, 1.05f),
      m_userDataBuffer("Userdata Buffer", 256, 64u * 1024u, static_cast<uint32_t>(256))
{
    m_scheduler = FdSetTaskScheduler::createNew(m_clock);
    m_env = BasicUsageEnvironment::createNew(*m_scheduler);
    Reset();
}

TessalyRtspCommandHandler::~TessalyRtspCommandHandler()
{
    m_alive.End();
    Close();
    ClientRegistry::EraseSession(this);
    m_transport.reset();
    // The layer keeps a closed client's transport until the end of the
    // scheduler's step; one more step releases it while the environment it
    // uses still exists.
    if (m_scheduler != nullptr)
        m_scheduler->perform(nullptr, nullptr, nullptr);
    if (m_env != nullptr)
        m_env->reclaim();
    m_env = nullptr;
    delete m_scheduler;
    m_scheduler = nullptr;
}

void TessalyRtspCommandHandler::Reset()
{
    m_streamUrl.Clear();
    m_streamNotFound = 0;
    m_playTime = 0;
    m_lastKeepAliveTime = 0;
    m_firstSetup = 0;
    m_firstVideoTime = ext::TimeVal();
    m_firstVideoSeconds = 0;
    m_firstAudioTime = ext::TimeVal();
    m_firstAudioSeconds = 0;
    m_firstMetadataTime = ext::TimeVal();
    m_firstMetadataSeconds = 0;
    m_firstAttempt = 1;
    m_state = ERtspSessionState::Idle;
    DeleteHandlers();
    m_videoCodecs.clear();
    m_audioCodecs.clear();
    m_metadataCodecs.clear();
    m_streamIndexOverride = -1;
    m_trackOverride = -1;
    m_audioFailed = 0;
    m_metadataFailed = 0;
    m_noKeepAlive = 0;
    m_noReceiverReports = 0;
    m_audioSubsessionFlag = 0;
    m_metadataSubsessionFlag = 0;
    m_extensionData = 0;
    m_backchannelSupported = 0;
    m_clientBufferSize = 0;
}

void TessalyRtspCommandHandler::DeleteHandlers()
{
    if (m_videoHandler != nullptr)
    {
        m_videoBuffer.Release();
        m_userDataBuffer.Release();
        m_videoHandler->Reset();
        delete m_videoHandler;
        m_videoHandler = nullptr;
    }
    if (m_audioHandler != nullptr)
    {
        m_audioBuffer.Release();
        m_audioHandler->Reset();
        delete m_audioHandler;
        m_audioHandler = nullptr;
    }
    if (m_metadataHandler != nullptr)
    {
        m_metadataBuffer.Release();
        m_metadataHandler->Reset();
        delete m_metadataHandler;
        m_metadataHandler = nullptr;
    }
    delete m_subsessionIterator;
    m_subsessionIterator = nullptr;
}

SRtspErrorRecord TessalyRtspCommandHandler::TakeError()
{
    SRtspErrorRecord taken = m_errorRecord;
    m_errorRecord.code = 0;
    m_errorRecord.text.clear();
    return taken;
}

void TessalyRtspCommandHandler::SetState(ERtspSessionState state)
{
    const ERtspSessionState previous = m_state;
    m_state = state;
    if (previous != state)
        OnSessionState(static_cast<uint32_t>(previous), static_cast<uint32_t>(state));
}

int64_t TessalyRtspCommandHandler::NowSeconds() const
{
    const int64_t us = m_clock->WallUs();
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

int64_t TessalyRtspCommandHandler::NowPt() const
{
    const int64_t us = m_clock->WallUs();
    const int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
    return pt::unixepoch + ms;
}

// ---------------------------------------------------------------- connect

std::shared_ptr<transport::ITransport> TessalyRtspCommandHandler::CreateTunnelTransport(
    const transport::ContentStreamFragmentUri& url, const Authenticator& authenticator,
    std::shared_ptr<transport::Options> options, transport::ErrorCallback onError,
    transport::StatusCallback onStatus)
{
    return std::make_shared<transport::CurlTransport>(*m_env, url, authenticator, std::move(options),
                                                      std::move(onError), std::move(onStatus));
}

FramedSource* TessalyRtspCommandHandler::CreateBackchannelSource(uint32_t mode, uint16_t sampleSize,
                                                                 uint16_t sampleRate)
{
    if (m_env == nullptr)
        return nullptr;
    transport::SBackchannelParameters parameters;
    parameters.timeMode = mode;
    parameters.sampleSize = sampleSize;
    parameters.sampleRate = sampleRate;
    return transport::BackchannelAudioSource::createNew(*m_env, parameters);
}

void TessalyRtspCommandHandler::Connect()
{
    if (m_rtspClient != nullptr || m_env == nullptr)
        return;
    ClientRegistry::EraseFirstWithNumbers(m_deviceNumber, m_inputNumber, m_contextNumber);

    // URL options (absent keys leave the settings as they are).
    bool flag = false;
    if (GetBoolUriParameter(m_streamUrl, "embed_port", flag))
        m_streamUrl.m_embedPort = flag;
    if (GetBoolUriParameter(m_streamUrl, "getparameter_override", flag))
        m_noKeepAlive = flag ? 1 : 0;
    if (GetBoolUriParameter(m_streamUrl, "RR_override", flag))
        m_noReceiverReports = flag ? 1 : 0;
    std::map<std::string, std::string>::const_iterator alive = m_streamUrl.m_query.find("tunnel_alive");
    if (alive != m_streamUrl.m_query.end())
    {
        const std::string word = FirstWord(alive->second);
        static const struct
        {
            const char* name;
            EKeepAliveMethod method;
        } kMethods[] = {{"GET_PARAMETER", EKeepAliveMethod::GetParameter},
                        {"SET_PARAMETER", EKeepAliveMethod::SetParameter},
                        {"OPTIONS", EKeepAliveMethod::Options},
                        {"None", EKeepAliveMethod::None},
                        {"Auto", EKeepAliveMethod::Auto}};
        m_keepAliveMethod = EKeepAliveMethod::Unmatched;
        for (const auto& m : kMethods)
            if (strcasecmp(word.c_str(), m.name) == 0)
                m_keepAliveMethod = m.method;
    }
    if (GetBoolUriParameter(m_streamUrl, "embed_credentials", flag))
        m_streamUrl.m_embedCredentials = flag;
    std::map<std::string, std::string>::const_iterator tunnelPort = m_streamUrl.m_query.find("tunnel_port");
    if (tunnelPort != m_streamUrl.m_query.end())
        m_streamUrl.m_tunnelPort = ParsePort16(tunnelPort->second);

    // Transport options.
    std::shared_ptr<transport::Options> options =
        std::make_shared<transport::Options>("IP=V4,Protocol=tcp,RBuffSize=50000");
    options->Upsert("http_version", m_http10 ? "1.0" : "1.1");
    if (!m_applicationName.empty())
        options->Upsert("application_name", m_applicationName);
    options->Upsert("user_agent", m_userAgent.empty() ? kDefaultUserAgent : m_userAgent);
    options->Upsert("backchannel_audio", m_backchannelSupported && m_backchannelEnabled ? "supported" : "unsupported");
    if (m_keepAliveMethod == EKeepAliveMethod::None || m_keepAliveMethod == EKeepAliveMethod::Unmatched ||
        m_noReceiverReports)
        options->Upsert("post_receiver_reports", "false");
    if (m_streamUrl.m_transportType == transport::TransportRtspHttp)
        options->Upsert("secure", "false");
    else if (m_streamUrl.m_transportType == transport::TransportRtspHttps)
        options->Upsert("secure", "true");

    if (m_authenticator == nullptr)
        m_authenticator = new Authenticator();
    m_authenticator->setUsernameAndPassword(m_streamUrl.m_user, m_streamUrl.m_password);

    m_transport.reset();
    transport::ContentStreamFragmentUri url = m_streamUrl;
    if (m_streamNotFound && !url.m_transportGiven)
    {
        // A 404 before: plain RTSP on the standard port.
        url.m_tunnelPort = 0;
        url.m_port = "554";
        url.m_transportType = transport::TransportRtsp;
        m_noKeepAlive = 0;
    }

    transport::ErrorCallback onError =
        m_alive.Guard([this](int code, const std::string& text) { OnRtspError(code, text); });
    transport::StatusCallback onStatus =
        m_alive.Guard([this](transport::EConnectionStatus status, transport::EConnectionErrorCode error) {
            OnConnectionStatus(status, error);
        });
    const uint32_t type = url.m_transportType;
    switch (type)
    {
    case transport::TransportRtsp:
    case transport::TransportRtspTcp:
        m_transport = std::make_shared<transport::StreamsockTransport>(
            *m_env, url.m_host, PortOf(url.m_port), *m_authenticator, options, onError, onStatus);
        break;
    case transport::TransportRtspUdp:
        m_transport = std::make_shared<transport::GroupsockTransport>(
            *m_env, url.m_host, PortOf(url.m_port), *m_authenticator, options, onError, onStatus);
        break;
    case transport::TransportRtspHttp:
    case transport::TransportRtspHttps:
        m_transport = CreateTunnelTransport(url, *m_authenticator, options, onError, onStatus);
        break;
    default:
        break;
    }
    if (!m_transport)
    {
        if (m_errorSink != nullptr)
            m_errorSink->OnTransportSelected(m_deviceNumber, 0);
        return;
    }
    if (m_errorSink != nullptr)
        m_errorSink->OnTransportSelected(m_deviceNumber, type);
    const std::string requestUrl = RequestUrl(url);
    m_rtspClient = transport::TransportRTSPClient::createNew(
        *m_env, m_transport, 0, m_applicationName.empty() ? nullptr : m_applicationName.c_str(), requestUrl.c_str());
    if (m_rtspClient != nullptr)
        m_rtspClient->SetLogPrefix(RtspLogPrefix());
    if (m_rtspClient != nullptr && ClientRegistry::Find(m_rtspClient) == nullptr)
        ClientRegistry::Insert(m_rtspClient, this);
}

void TessalyRtspCommandHandler::Start()
{
    if (m_state != ERtspSessionState::TransportReady && m_state != ERtspSessionState::TornDown &&
        m_rtspClient != nullptr)
    {
        // A running conversation is only closed; the next Restart connects.
        Stop();
        return;
    }
    Connect();
    if (m_rtspClient == nullptr)
        return;
    if (m_state == ERtspSessionState::TransportReady)
    {
        if (m_rtspClient->PendingRequests())
        {
            SetState(ERtspSessionState::OptionsSent);
            m_rtspClient->SendPendingRequests();
        }
        else
        {
            SetState(ERtspSessionState::TornDown);
        }
        return;
    }
    SetState(ERtspSessionState::OptionsSent);
    if (!m_userAgent.empty())
        m_rtspClient->setUserAgentString(m_userAgent.c_str());
    m_rtspClient->sendOptionsCommand(OptionsReplyHandler, m_authenticator);
}

void TessalyRtspCommandHandler::Restart()
{
    Start();
    m_lastKeepAliveTime = NowSeconds();
    m_firstVideoTime = ext::TimeVal();
    m_firstVideoSeconds = 0;
    m_firstAudioTime = ext::TimeVal();
    m_firstAudioSeconds = 0;
    m_firstMetadataTime = ext::TimeVal();
    m_firstMetadataSeconds = 0;
}

void TessalyRtspCommandHandler::Stop()
{
    Close();
}

void TessalyRtspCommandHandler::Close()
{
    if (m_rtspClient != nullptr)
        ClientRegistry::Erase(m_rtspClient);
    if (m_mediaSession != nullptr && m_rtspClient != nullptr)
        m_rtspClient->sendTeardownCommand(*m_mediaSession, TeardownReplyHandler, nullptr);
    if (m_backchannelSubsession != nullptr && m_backchannelSubsession->sink != nullptr)
        m_backchannelSubsession->sink->stopPlaying();
    Medium::close(m_mediaSession);
    Medium::close(m_rtspClient);
    delete m_authenticator;
    m_authenticator = nullptr;
    DeleteHandlers();
    m_videoBuffer.Release();
    m_audioBuffer.Release();
    m_metadataBuffer.Release();
    m_userDataBuffer.Release();
    m_rtspClient = nullptr;
    m_mediaSession = nullptr;
    m_videoSubsession = nullptr;
    m_audioSubsession = nullptr;
    m_backchannelSubsession = nullptr;
    m_metadataSubsession = nullptr;
    Medium::close(m_backchannelSource);
    m_backchannelSource = nullptr;
    // The connection ends with the conversation (the layer keeps the
    // transport alive until its step is over).
    m_transport.reset();
}

// ---------------------------------------------------------------- loop

int TessalyRtspCommandHandler::FdSet(fd_set* read, fd_set* write, fd_set* except)
{
    if (m_state == ERtspSessionState::TransportReady)
    {
        Start();
        return -1;
    }
    if (m_state == ERtspSessionState::TornDown)
    {
        OnTornDown();
        return -1;
    }
    if (m_scheduler == nullptr)
        return -1;
    // Queued back-channel audio is delivered in the next step.
    if (transport::BackchannelAudioSource* source = dynamic_cast<transport::BackchannelAudioSource*>(m_backchannelSource))
        if (source->QueuedFrames() != 0)
            source->TriggerDelivery();
    const int highest = m_scheduler->fdset(read, write, except);
    return highest < 0 ? -1 : highest;
}

int TessalyRtspCommandHandler::Perform(const fd_set* read, const fd_set* write, const fd_set* except)
{
    errno = 0;
    if (m_scheduler != nullptr)
        m_scheduler->perform(read, write, except);
    return 0;
}

void TessalyRtspCommandHandler::OnRtspError(int code, const std::string& text)
{
    if (code == 404)
        m_streamNotFound = 1;
    if (m_errorSink != nullptr)
    {
        m_errorSink->OnError(code, CleanPeerText(text));
        return;
    }
    Report(code, m_transport ? m_transport->GetTypeName() : nullptr, text.c_str());
}

void TessalyRtspCommandHandler::OnConnectionStatus(transport::EConnectionStatus status,
                                                   transport::EConnectionErrorCode)
{
    if (status == transport::kConnectionWaiting)
        SetState(ERtspSessionState::TransportWaiting);
    else if (status == transport::kConnectionEstablished)
        SetState(ERtspSessionState::TransportReady);
}

// ---------------------------------------------------------------- requests

void TessalyRtspCommandHandler::SendDescribe()
{
    Connect();
    if (m_rtspClient == nullptr)
        return;
    SetState(ERtspSessionState::DescribeSent);
    m_rtspClient->sendDescribeCommand(DescribeReplyHandler, m_authenticator);
}

void TessalyRtspCommandHandler::SendPlay()
{
    if (m_rtspClient == nullptr || m_mediaSession == nullptr)
        return;
    std::string start;
    std::string end;
    if (m_playStart != 0)
        start = FormatIso8601Basic(m_playStart);
    if (m_playEnd != 0)
        end = FormatIso8601Basic(m_playEnd);
    m_playTime = NowSeconds();
    m_rtspClient->sendPlayCommand(*m_mediaSession, PlayReplyHandler, m_playStart != 0 ? start.c_str() : nullptr,
                                  m_playEnd != 0 ? end.c_str() : nullptr, m_playScale, m_playSpeed,
                                  m_rateControl == 1, nullptr);
    SetState(ERtspSessionState::Playing);
}

void TessalyRtspCommandHandler::SendKeepAlive(transport::TransportRTSPClient* client)
{
    if (client == nullptr || m_mediaSession == nullptr)
        return;
    const bool tunnel = m_transport && m_transport->IsTunnelTransport();
    if (tunnel && m_keepAliveMethod != EKeepAliveMethod::Auto && m_keepAliveMethod != EKeepAliveMethod::Unmatched)
    {
        switch (m_keepAliveMethod)
        {
        case EKeepAliveMethod::GetParameter:
            client->sendGetParameterCommand(*m_mediaSession, nullptr, nullptr);
            break;
        case EKeepAliveMethod::SetParameter:
            client->sendSetParameterCommand(*m_mediaSession, nullptr, "", "");
            break;
        case EKeepAliveMethod::Options:
            client->sendOptionsCommand(nullptr);
            break;
        default:
            break;
        }
        return;
    }
    if (client->IsGetParameterSupported())
        client->sendGetParameterCommand(*m_mediaSession, nullptr, nullptr);
    else
        client->sendSetParameterCommand(*m_mediaSession, nullptr, nullptr, nullptr);
}

std::string TessalyRtspCommandHandler::RtspLogPrefix() const
{
    return "Device " + std::to_string(m_deviceNumber) + " input " + std::to_string(m_inputNumber) + " stream " +
           std::to_string(m_contextNumber) + ": ";
}

void TessalyRtspCommandHandler::Teardown(TeardownCallback callback)
{
    m_teardownCallback = std::move(callback);
    ForceTeardown();
}

void TessalyRtspCommandHandler::ForceTeardown()
{
    if (m_rtspClient == nullptr)
        return;
    m_teardownResult = SRtspErrorRecord();
    if (m_mediaSession != nullptr &&
        m_rtspClient->sendTeardownCommand(*m_mediaSession, TeardownReplyHandler, nullptr) != 0)
        return;
    // Nothing went out. Without a session on the server there is nothing to
    // end; with one (the connection is gone), the server still holds it.
    if (m_mediaSession != nullptr && !m_rtspClient->sessionId().empty())
    {
        Report(transport::kRtspConnectionFailed, "RTSP TEARDOWN",
               m_rtspClient->Failed() ? "not sent: the connection failed" : "not sent");
        m_teardownResult = m_errorRecord;
    }
    SetState(ERtspSessionState::TornDown);
    ClientRegistry::Erase(m_rtspClient);
}

void TessalyRtspCommandHandler::OnTornDown()
{
    if (m_rtspClient == nullptr)
        return;
    SetState(ERtspSessionState::Idle);
    ClientRegistry::Erase(m_rtspClient);
    Medium::close(m_mediaSession);
    Medium::close(m_rtspClient);
    delete m_authenticator;
    m_authenticator = nullptr;
    m_rtspClient = nullptr;
    m_mediaSession = nullptr;
    m_videoSubsession = nullptr;
    m_audioSubsession = nullptr;
    m_backchannelSubsession = nullptr;
    m_metadataSubsession = nullptr;
    DeleteHandlers();
    m_transport.reset();
    if (m_teardownCallback)
    {
        TeardownCallback callback = std::move(m_teardownCallback);
        m_teardownCallback = nullptr;
        const SRtspErrorRecord result = m_teardownResult;
        m_teardownResult = SRtspErrorRecord();
        if (result.code == 0)
            callback(0, "Stream Torndown");
        else
            callback(result.code, result.text);
    }
}

// ---------------------------------------------------------------- replies

void TessalyRtspCommandHandler::OptionsReplyHandler(transport::TransportRTSPClient* client, int resultCode,
                                                    std::string resultText)
{
    TessalyRtspCommandHandler* s = FindReplySession(client);
    if (s == nullptr)
        return;
    if (resultCode != 0)
    {
        s->ReportRefusal(resultCode, "RTSP OPTIONS", resultText.c_str());
    }
    else
    {
        if (std::strstr(resultText.c_str(), "GET_PARAMETER") != nullptr)
            client->SetGetParameterSupported(true);
        s->OnRtspReply();
        s->SendDescribe();
        s->m_videoCodecs.clear();
        s->m_audioCodecs.clear();
        s->m_metadataCodecs.clear();
    }
}

void TessalyRtspCommandHandler::DescribeReplyHandler(transport::TransportRTSPClient* client, int resultCode,
                                                     std::string resultText)
{
    TessalyRtspCommandHandler* s = FindReplySession(client);
    if (s == nullptr)
        return;
    if (resultCode != 0)
    {
        s->ReportRefusal(resultCode, "RTSP DESCRIBE", resultText.c_str());
        return;
    }
    s->OnRtspReply();
    Medium::close(s->m_mediaSession);
    s->m_mediaSession = nullptr;
    s->m_videoSubsession = nullptr;
    s->m_audioSubsession = nullptr;
    s->m_backchannelSubsession = nullptr;
    s->m_metadataSubsession = nullptr;
    s->m_mediaSession = transport::TransportMediaSession::createNew(*s->m_env, s->m_transport,
                                                                     resultText.c_str());
    if (s->m_mediaSession == nullptr || !s->m_mediaSession->hasSubsessions())
    {
        // Recorded, not only closed: the stream context must see why.
        const std::string why = s->m_mediaSession == nullptr ? s->m_env->getResultMsg() : "no media in the description";
        s->Report(-1, "RTSP DESCRIBE", why.empty() ? "unusable session description" : why.c_str());
        s->Close();
        return;
    }
    delete s->m_subsessionIterator;
    s->m_subsessionIterator = new MediaSubsessionIterator(*s->m_mediaSession);
    s->m_videoSetUp = 0;
    s->m_audioSetUp = 0;
    s->m_backchannelSetUp = 0;
    s->m_metadataSetUp = 0;
    s->HandleRtspSetupState();
}

void TessalyRtspCommandHandler::SetupReplyHandler(transport::TransportRTSPClient* client, int resultCode,
                                                  std::string resultText)
{
    TessalyRtspCommandHandler* s = FindReplySession(client);
    if (s == nullptr)
        return;
    if (resultCode == 0)
    {
        s->OnRtspReply();
        s->HandleRtspSetupState();
    }
    else if (resultCode == 461)
    {
        client->SetTransportFallback(s->m_firstAttempt != 0);
        s->Report(461, "RTSP SETUP", resultText.c_str());
        s->m_firstAttempt = 0;
    }
    else
    {
        if (resultCode == 503 && s->m_errorSink != nullptr)
        {
            const std::string text = s->m_backchannelEnabled ? std::string("Backchannel Audio")
                                                             : CleanPeerText(resultText.c_str());
            s->m_errorSink->OnError(503, text);
        }
        s->ReportRefusal(resultCode, "RTSP SETUP", resultText.c_str());
    }
}

void TessalyRtspCommandHandler::PlayReplyHandler(transport::TransportRTSPClient* client, int resultCode,
                                                 std::string resultText)
{
    TessalyRtspCommandHandler* s = FindReplySession(client);
    if (s == nullptr)
        return;
    if (resultCode == 0)
    {
        s->OnRtspReply();
        s->m_firstAttempt = 0;
    }
    else
    {
        s->Report(resultCode, "RTSP PLAY", resultText.c_str());
    }
}

void TessalyRtspCommandHandler::TeardownReplyHandler(transport::TransportRTSPClient* client, int resultCode,
                                                     std::string resultText)
{
    TessalyRtspCommandHandler* s = ClientRegistry::Find(client);
    if (s != nullptr)
    {
        s->SetState(ERtspSessionState::TornDown);
        if (resultCode != 0)
        {
            s->Report(resultCode, "RTSP TEARDOWN", resultText.c_str());
            s->m_teardownResult = s->m_errorRecord;
        }
    }
    ClientRegistry::Erase(client);
}
