// The session object and its conversation: construction, reset, connect,
// the request sequence, the static reply handlers, keep-alives, TEARDOWN.
// Subsession set-up is in RtspSessionSetup.cpp, frame intake in
// RtspFrameIntake.cpp.

#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "foundation/util/DescriptorSet.h"

#include <cerrno>
#include <cstring>

#include "foundation/pt/PtTime.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/TimeUtil.h"
#include "media/rtsp/ClientRegistry.h"
#include "media/rtsp/RtspSessionTolerances.h"
#include "media/transport/BackchannelAudioSource.h"
#include "media/transport/CurlTransport.h"

// Goes into the transport options when the settings name no user agent. Start sets the RTSP
// client's own agent string only from a non-empty setting, so this default does not reach it
// there.
const char* const TessalyRtspCommandHandler::kDefaultUserAgent = "corvane3PI RTSP session";

namespace
{

// The URL's port: whole digits, five at most, naming 1 to 65535; else (none,
// "0", anything else) the RTSP port.
uint16_t PortOf(const std::string& text)
{
    static const SIntegerRules kRules{1, 65535, nullptr, false, false};
    uint16_t port = 0;
    return text.size() <= 5 && ReadInteger(text, kRules, port) ? port : 554;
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

// The reply handlers the RTSP client calls: each finds its session through
// the client registry (a reply for a session that is gone is dropped).
struct TessalyRtspCommandHandler::ReplyThunks
{
    static void OptionsReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void DescribeReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void SetupReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void PlayReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void TeardownReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
};

TessalyRtspCommandHandler::TessalyRtspCommandHandler(uint32_t deviceNumber, uint32_t inputNumber,
                                                     uint32_t contextNumber, ipcam::IErrorStatus* errorSink,
                                                     IClock* clock)
    : m_errorSink(errorSink),
      m_deviceNumber(deviceNumber),
      m_inputNumber(inputNumber),
      m_contextNumber(contextNumber),
      m_clock(clock != nullptr ? clock : &SystemClock()),
      m_userDataBuffer("Userdata Buffer", 256, 64u * 1024u, static_cast<uint32_t>(256))
{
    // The back channel gets no buffer here, which is why Close tests each slot's buffer for null.
    // DeleteHandlers does not test, so a slot that is given a handler must have a buffer.
    Slot(ERtspMediaKind::Video).buffer.reset(new MediaBuffer("   Video Buffer", 0x40000, 4u * 1024u * 1024u, 1.05f));
    Slot(ERtspMediaKind::Audio).buffer.reset(new MediaBuffer("   Audio Buffer", 1024, 64u * 1024u, 1.05f));
    Slot(ERtspMediaKind::Metadata).buffer.reset(new MediaBuffer("Metadata Buffer", 8192, 64u * 1024u, 1.05f));
    // The environment refers to the scheduler, so the scheduler is made first and, in the
    // destructor, released last.
    m_scheduler.reset(FdSetTaskScheduler::createNew(m_clock));
    m_env.reset(BasicUsageEnvironment::createNew(*m_scheduler));
    Reset();
}

TessalyRtspCommandHandler::~TessalyRtspCommandHandler()
{
    // The transport callbacks made in Connect capture this and are wrapped by m_alive. It is ended
    // before anything else is taken down, so that they no longer count on a live session.
    m_alive.End();
    Close();
    // Close unregisters only the current client. This goes by session, so that no entry is left
    // through which a late reply could reach the destroyed object.
    ClientRegistry::EraseSession(this);
    m_transport.reset();
    // The layer keeps a closed client's transport until the end of the
    // scheduler's step; one more step releases it while the environment it
    // uses still exists.
    if (m_scheduler != nullptr)
        m_scheduler->perform(nullptr, nullptr, nullptr);
    m_env.reset();
    m_scheduler.reset();
}

void TessalyRtspCommandHandler::Reset()
{
    m_streamUrl.Clear();
    m_streamNotFound = false;
    m_playTime = 0;
    m_lastKeepAliveTime = 0;
    m_firstSetup = false;
    m_firstAttempt = true;
    // Assigned directly instead of through SetState, so OnSessionState is not called for a reset.
    // The client, the media session and the transport are not touched either; ending a
    // conversation is the work of Close or OnTornDown.
    m_state = ERtspSessionState::Idle;
    DeleteHandlers();
    for (SMediaSlot& slot : m_slots)
    {
        slot.firstTime = ext::TimeVal();
        slot.firstSeconds = 0;
        slot.codecs.clear();
        slot.failed = false;
    }
    m_urlOptions = SRtspUrlOptions();
    // Only the settings listed here go back to their defaults. Others that Connect, Start and
    // SendPlay read, such as the user agent, the application name, http10 and the play times,
    // survive a Reset.
    m_settings.streamIndexOverride = -1;
    m_settings.trackOverride = -1;
    m_settings.audioSubsessionFlag = 0;
    m_settings.metadataSubsessionFlag = 0;
    m_settings.extensionData = false;
    m_settings.backchannelSupported = false;
    m_settings.clientBufferSize = 0;
}

void TessalyRtspCommandHandler::SMediaSlot::SetHandler(MediaSessionPacketHandler* made)
{
    handler.reset(made);
    // A second view of the same object, owned by handler. It is null for handlers of other kinds
    // and for a null argument, so SetHandler(nullptr) clears both and leaves no stale pointer.
    videoHandler = dynamic_cast<VideoMediaSessionPacketHandler*>(made);
}

void TessalyRtspCommandHandler::DeleteHandlers()
{
    for (SMediaSlot& slot : m_slots)
    {
        // Slots without a handler are passed over with their buffers untouched; Close releases
        // those buffers itself afterwards.
        if (slot.handler == nullptr)
            continue;
        slot.buffer->Release();
        if (&slot == &Slot(ERtspMediaKind::Video))
            m_userDataBuffer.Release();
        slot.handler->Reset();
        slot.SetHandler(nullptr);
    }
    // The iterator walks the subsessions of one media session and must not be used beyond it.
    // DescribeReplyHandler makes a new one for the next description.
    m_subsessionIterator.reset();
}

void TessalyRtspCommandHandler::ForgetSubsessions()
{
    // These are plain pointers into m_mediaSession. Whoever destroys or replaces that session has
    // to call this as well, or the slots keep dangling pointers.
    for (SMediaSlot& slot : m_slots)
        slot.subsession = nullptr;
}

SRtspErrorRecord TessalyRtspCommandHandler::TakeError()
{
    // Copied before the record is cleared, so each error is handed out once; a second call without
    // a new error returns code 0 and empty text.
    SRtspErrorRecord taken = m_errorRecord;
    m_errorRecord.code = 0;
    m_errorRecord.text.clear();
    return taken;
}

void TessalyRtspCommandHandler::SetState(ERtspSessionState state)
{
    const ERtspSessionState previous = m_state;
    m_state = state;
    // The call comes after m_state is updated, so code run from OnSessionState already sees the
    // new state. Setting the current state again announces nothing.
    if (previous != state)
        OnSessionState(static_cast<uint32_t>(previous), static_cast<uint32_t>(state));
}

int64_t TessalyRtspCommandHandler::NowSeconds() const
{
    const int64_t us = m_clock->WallUs();
    // Rounds down also before 1970, where plain division would round toward zero: -1500000 us
    // gives -((1500000 + 999999) / 1000000) = -2, not -1.
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

int64_t TessalyRtspCommandHandler::NowPt() const
{
    const int64_t us = m_clock->WallUs();
    // The same rounding down, to milliseconds: 1999 us gives 1 and -1 us gives -1. The sum is then
    // shifted to the epoch that pt times count from.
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
    // With a client in place this does nothing, so Start and SendDescribe can both call it first.
    // Callers must test m_rtspClient afterwards, because a failed connect is shown only by its
    // staying null.
    if (m_rtspClient != nullptr || m_env == nullptr)
        return;
    ClientRegistry::EraseFirstWithNumbers(m_deviceNumber, m_inputNumber, m_contextNumber);

    // Read again at each connect, into options that are not reset first: a key missing from the
    // URL keeps what an earlier connect set, until Reset.
    ReadRtspUrlOptions(m_streamUrl, m_urlOptions);

    // Transport options.
    std::shared_ptr<transport::Options> options =
        std::make_shared<transport::Options>("IP=V4,Protocol=tcp,RBuffSize=50000");
    options->Upsert("http_version", m_settings.http10 ? "1.0" : "1.1");
    if (!m_settings.applicationName.empty())
        options->Upsert("application_name", m_settings.applicationName);
    options->Upsert("user_agent", m_settings.userAgent.empty() ? kDefaultUserAgent : m_settings.userAgent);
    options->Upsert("backchannel_audio", m_settings.backchannelSupported && m_settings.backchannelEnabled
                                             ? "supported"
                                             : "unsupported");
    // Three cases switch receiver reports off. An unknown "tunnel_alive" word counts like None
    // here, although SendKeepAlive treats it like Auto.
    if (m_urlOptions.keepAliveMethod == EKeepAliveMethod::None ||
        m_urlOptions.keepAliveMethod == EKeepAliveMethod::Unmatched || m_urlOptions.noReceiverReports)
        options->Upsert("post_receiver_reports", "false");
    if (m_streamUrl.m_transportType == transport::TransportRtspHttp)
        options->Upsert("secure", "false");
    else if (m_streamUrl.m_transportType == transport::TransportRtspHttps)
        options->Upsert("secure", "true");

    if (m_authenticator == nullptr)
        m_authenticator.reset(new Authenticator());
    m_authenticator->setUsernameAndPassword(m_streamUrl.m_user, m_streamUrl.m_password);

    m_transport.reset();
    // The fallback below changes this copy only, so m_streamUrl keeps the address the owner gave.
    // The 404 mark is not cleared here; while it stands, later connects make the same change
    // again.
    transport::ContentStreamFragmentUri url = m_streamUrl;
    // On the plain connection keep-alives from video frames are allowed again, even if the URL
    // carries "getparameter_override".
    if (rtsptolerance::PlainRtspAfterNotFound(m_streamNotFound, url))
        m_urlOptions.noVideoKeepAlive = false;

    // Both callbacks capture this, and the layer may keep a transport for a while after the
    // session has dropped it. The guard ties them to the session's lifetime.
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
    // Reached for a transport type without a case above, or when the tunnel could not be made. The
    // sink is told type 0, and no client is created.
    if (!m_transport)
    {
        if (m_errorSink != nullptr)
            m_errorSink->OnTransportSelected(m_deviceNumber, 0);
        return;
    }
    if (m_errorSink != nullptr)
        m_errorSink->OnTransportSelected(m_deviceNumber, type);
    const std::string requestUrl = RequestUrl(url);
    m_rtspClient.reset(transport::TransportRTSPClient::createNew(
        *m_env, m_transport, 0, m_settings.applicationName.empty() ? nullptr : m_settings.applicationName.c_str(),
        requestUrl.c_str()));
    // A new client starts a new conversation, which may send one TEARDOWN of its own.
    m_teardownSent = false;
    if (m_rtspClient != nullptr)
        m_rtspClient->SetLogPrefix(RtspLogPrefix());
    // The reply handlers are static and find the session only through this entry. Without it
    // replies would be dropped and the conversation would stop after its first request.
    if (m_rtspClient != nullptr && ClientRegistry::Find(m_rtspClient.get()) == nullptr)
        ClientRegistry::Insert(m_rtspClient.get(), this);
}

// Has three ways to go: a conversation under way is closed, a transport that has just become ready
// gets the requests held back for it, and otherwise a new conversation begins with OPTIONS. Close
// does not change m_state, so after a stop while Playing it is the null client that lets the next
// call connect.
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
            // With nothing waiting to be sent, the conversation is ended: the next FdSetListed
            // sees TornDown and lets OnTornDown release the client.
            SetState(ERtspSessionState::TornDown);
        }
        return;
    }
    SetState(ERtspSessionState::OptionsSent);
    // Must come before the OPTIONS below, or the first request would go out without the configured
    // agent.
    if (!m_settings.userAgent.empty())
        m_rtspClient->setUserAgentString(m_settings.userAgent.c_str());
    m_rtspClient->sendOptionsCommand(ReplyThunks::OptionsReplyHandler, m_authenticator.get());
}

void TessalyRtspCommandHandler::Restart()
{
    Start();
    // Counts the keep-alive interval from the restart and not from the last keep-alive of the old
    // conversation.
    m_lastKeepAliveTime = NowSeconds();
    for (SMediaSlot& slot : m_slots)
    {
        slot.firstTime = ext::TimeVal();
        slot.firstSeconds = 0;
    }
}

void TessalyRtspCommandHandler::Stop()
{
    Close();
}

void TessalyRtspCommandHandler::Close()
{
    // Unregistered before the TEARDOWN goes out, so its answer finds no session and is dropped.
    // Close therefore neither waits for that answer nor runs the teardown callback.
    if (m_rtspClient != nullptr)
        ClientRegistry::Erase(m_rtspClient.get());
    // Needs the media session and the client, so it comes before both are released. A return of 0
    // means nothing was sent, and the flag then stays false.
    if (m_mediaSession != nullptr && m_rtspClient != nullptr && !m_teardownSent)
        m_teardownSent =
            m_rtspClient->sendTeardownCommand(*m_mediaSession, ReplyThunks::TeardownReplyHandler, nullptr) != 0;
    // The sink hangs on a subsession of m_mediaSession and draws on m_backchannelSource, so it is
    // stopped while both still exist.
    MediaSubsession* backchannel = Slot(ERtspMediaKind::Backchannel).subsession;
    if (backchannel != nullptr && backchannel->sink != nullptr)
        backchannel->sink->stopPlaying();
    m_mediaSession.reset();
    m_rtspClient.reset();
    m_authenticator.reset();
    DeleteHandlers();
    // DeleteHandlers has released only the buffers of slots that had a handler; this covers the
    // rest.
    for (SMediaSlot& slot : m_slots)
        if (slot.buffer != nullptr)
            slot.buffer->Release();
    m_userDataBuffer.Release();
    ForgetSubsessions();
    m_backchannelSource.reset();
    // The connection ends with the conversation (the layer keeps the
    // transport alive until its step is over).
    m_transport.reset();
}

// ---------------------------------------------------------------- loop

int TessalyRtspCommandHandler::FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    return FdSetListed(read, write, except, nullptr);
}

int TessalyRtspCommandHandler::FdSetListed(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, SocketList* added)
{
    if (added != nullptr)
        added->Clear();
    // The callbacks that report these two states only set them; the work follows here, on the
    // owner's next call. That way OnTornDown does not destroy a client that is still running its
    // reply handler. The -1 tells the caller there is no descriptor to wait for this time.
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
    if (auto* source = dynamic_cast<transport::BackchannelAudioSource*>(m_backchannelSource.get()))
        if (source->QueuedFrames() != 0)
            source->TriggerDelivery();
    const int highest = m_scheduler->fdset(read, write, except, added);
    return highest < 0 ? -1 : highest;
}

int TessalyRtspCommandHandler::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    // Cleared so that a value left by an earlier call is not taken for a failure of this step. The
    // return value is always 0; failures show in the error record or at the sink.
    errno = 0;
    if (m_scheduler != nullptr)
        m_scheduler->perform(read, write, except);
    return 0;
}

void TessalyRtspCommandHandler::OnRtspError(int code, const std::string& text)
{
    // Remembered before the sink is considered, so the next Connect can fall back whether or not
    // there is one. With a sink the error goes there only and is not recorded here.
    if (code == 404)
        m_streamNotFound = true;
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
    // Other statuses leave the state as it is; failures arrive through OnRtspError.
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
    m_rtspClient->sendDescribeCommand(ReplyThunks::DescribeReplyHandler, m_authenticator.get());
}

void TessalyRtspCommandHandler::SendPlay()
{
    if (m_rtspClient == nullptr || m_mediaSession == nullptr)
        return;
    const SRtspSessionSettings& play = m_settings;
    // Kept in locals because the command gets pointers into them. A time of 0 means not set and is
    // passed as a null pointer, not as an empty string.
    std::string start;
    std::string end;
    if (play.playStart != 0)
        start = FormatIso8601Basic(play.playStart);
    if (play.playEnd != 0)
        end = FormatIso8601Basic(play.playEnd);
    m_playTime = NowSeconds();
    m_rtspClient->sendPlayCommand(*m_mediaSession, ReplyThunks::PlayReplyHandler,
                                  play.playStart != 0 ? start.c_str() : nullptr,
                                  play.playEnd != 0 ? end.c_str() : nullptr, play.playScale, play.playSpeed,
                                  play.rateControl == 1, nullptr);
    // Set once the request is handed over, without waiting for the answer; PlayReplyHandler does
    // not set it on success.
    SetState(ERtspSessionState::Playing);
}

void TessalyRtspCommandHandler::SendKeepAlive(transport::TransportRTSPClient* client)
{
    if (client == nullptr || m_mediaSession == nullptr)
        return;
    const bool tunnel = m_transport && m_transport->IsTunnelTransport();
    const EKeepAliveMethod method = m_urlOptions.keepAliveMethod;
    // A method named in the URL counts only on a tunnel. On other transports, and for Auto or
    // Unmatched, the choice is GET_PARAMETER if the server offers it, else SET_PARAMETER. The
    // commands get no reply handler, so their answers do not come back to the session.
    if (tunnel && method != EKeepAliveMethod::Auto && method != EKeepAliveMethod::Unmatched)
    {
        switch (method)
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
        // None ends up here: nothing is sent, and the return below keeps it from the automatic
        // choice.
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
    // Stored before anything is sent, because ForceTeardown can reach TornDown without waiting for
    // an answer. The callback itself runs later, from OnTornDown.
    m_teardownCallback = std::move(callback);
    ForceTeardown();
}

void TessalyRtspCommandHandler::ForceTeardown()
{
    if (m_rtspClient == nullptr)
        return;
    // Emptied so that the callback does not receive the failure of an earlier teardown.
    m_teardownResult = SRtspErrorRecord();
    if (m_teardownSent)
        return;  // the one TEARDOWN of this conversation is out; its answer finishes it
    if (m_mediaSession != nullptr &&
        m_rtspClient->sendTeardownCommand(*m_mediaSession, ReplyThunks::TeardownReplyHandler, nullptr) != 0)
    {
        m_teardownSent = true;
        return;
    }
    // Nothing went out. Without a session on the server there is nothing to
    // end; with one (the connection is gone), the server still holds it.
    if (m_mediaSession != nullptr && !m_rtspClient->sessionId().empty())
    {
        Report(transport::kRtspConnectionFailed, "RTSP TEARDOWN",
               m_rtspClient->Failed() ? "not sent: the connection failed" : "not sent");
        // A copy of its own, since the owner may take and clear m_errorRecord before OnTornDown
        // passes the result on.
        m_teardownResult = m_errorRecord;
    }
    // No answer will come, so the state is set here as TeardownReplyHandler would have set it. The
    // client lives on until OnTornDown.
    SetState(ERtspSessionState::TornDown);
    ClientRegistry::Erase(m_rtspClient.get());
}

void TessalyRtspCommandHandler::OnTornDown()
{
    if (m_rtspClient == nullptr)
        return;
    // Leaves TornDown first, so that the next FdSetListed does not come back here.
    SetState(ERtspSessionState::Idle);
    ClientRegistry::Erase(m_rtspClient.get());
    m_mediaSession.reset();
    m_rtspClient.reset();
    m_authenticator.reset();
    ForgetSubsessions();
    DeleteHandlers();
    m_transport.reset();
    if (m_teardownCallback)
    {
        // Callback and result are moved out and cleared before the call, so a callback that asks
        // for another teardown does not have its request overwritten. Nothing of the session is
        // touched after the call.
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

void TessalyRtspCommandHandler::ReplyThunks::OptionsReplyHandler(transport::TransportRTSPClient* client,
                                                                 int resultCode, std::string resultText)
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
        // The method list as the client read it (the layer has decided
        // already when the answer had a Public header).
        if (transport::OffersGetParameter(resultText))
            client->SetGetParameterSupported(true);
        s->OnRtspReply();
        s->SendDescribe();
        for (SMediaSlot& slot : s->m_slots)
            slot.codecs.clear();
    }
}

void TessalyRtspCommandHandler::ReplyThunks::DescribeReplyHandler(transport::TransportRTSPClient* client,
                                                                  int resultCode, std::string resultText)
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
    // The old session and the pointers into it go together, before the new description is parsed.
    s->m_mediaSession.reset();
    s->ForgetSubsessions();
    s->m_mediaSession.reset(transport::TransportMediaSession::createNew(*s->m_env, s->m_transport, resultText.c_str()));
    if (s->m_mediaSession == nullptr || !s->m_mediaSession->hasSubsessions())
    {
        // Recorded, not only closed: the stream context must see why.
        const std::string why = s->m_mediaSession == nullptr ? s->m_env->getResultMsg() : "no media in the description";
        s->Report(-1, "RTSP DESCRIBE", why.empty() ? "unusable session description" : why.c_str());
        // This releases the very client that is calling the handler, so the handler returns at
        // once and does not use client again.
        s->Close();
        return;
    }
    s->m_subsessionIterator.reset(new MediaSubsessionIterator(*s->m_mediaSession));
    // All slots start as not set up, then the first step of the set-up runs. SetupReplyHandler
    // calls HandleRtspSetupState again after each accepted SETUP, so the set-up moves on answer by
    // answer.
    for (SMediaSlot& slot : s->m_slots)
        slot.setUp = false;
    s->HandleRtspSetupState();
}

void TessalyRtspCommandHandler::ReplyThunks::SetupReplyHandler(transport::TransportRTSPClient* client,
                                                               int resultCode, std::string resultText)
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
        // The mark is true only for the first attempt. The flag is cleared below, so a further 461
        // sets the mark back to false.
        client->SetTransportFallback(rtsptolerance::TransportFallbackAfter461(s->m_firstAttempt));
        s->Report(461, "RTSP SETUP", resultText.c_str());
        s->m_firstAttempt = false;
    }
    else
    {
        // The sink hears of a 503 in addition to the refusal reported below. With the back channel
        // enabled it gets a fixed text in place of the camera's.
        if (resultCode == 503 && s->m_errorSink != nullptr)
        {
            const std::string text = s->m_settings.backchannelEnabled ? std::string("Backchannel Audio")
                                                                      : CleanPeerText(resultText.c_str());
            s->m_errorSink->OnError(503, text);
        }
        s->ReportRefusal(resultCode, "RTSP SETUP", resultText.c_str());
    }
}

void TessalyRtspCommandHandler::ReplyThunks::PlayReplyHandler(transport::TransportRTSPClient* client,
                                                              int resultCode, std::string resultText)
{
    TessalyRtspCommandHandler* s = FindReplySession(client);
    if (s == nullptr)
        return;
    if (resultCode == 0)
    {
        s->OnRtspReply();
        // An accepted PLAY also ends the first attempt, so a 461 in a later conversation no longer
        // marks the client, until Reset.
        s->m_firstAttempt = false;
    }
    else
    {
        s->Report(resultCode, "RTSP PLAY", resultText.c_str());
    }
}

void TessalyRtspCommandHandler::ReplyThunks::TeardownReplyHandler(transport::TransportRTSPClient* client,
                                                                  int resultCode, std::string resultText)
{
    TessalyRtspCommandHandler* s = ClientRegistry::Find(client);
    if (s != nullptr)
    {
        // A refused TEARDOWN ends the conversation too; the code only decides what the callback is
        // told. Setting the state is all that happens to the session here, because the client is
        // still running this handler.
        s->SetState(ERtspSessionState::TornDown);
        if (resultCode != 0)
        {
            s->Report(resultCode, "RTSP TEARDOWN", resultText.c_str());
            s->m_teardownResult = s->m_errorRecord;
        }
    }
    // Done even when no session was found; client serves only as a key here.
    ClientRegistry::Erase(client);
}

void TessalyRtspCommandHandler::SendSetup(MediaSubsession& subsession)
{
    // 0 leaves the client's own buffer size alone. Smaller values than 1024 are raised and the
    // setting itself is changed: 500 becomes 1024, while 2048 is passed on as it is.
    if (m_settings.clientBufferSize != 0)
    {
        if (m_settings.clientBufferSize < 1024)
            m_settings.clientBufferSize = 1024;
        m_rtspClient->SetClientBufferSize(m_settings.clientBufferSize);
    }
    const bool streamTransport = m_transport && m_transport->IsStreamTransport();
    // A return of 0 means the request did not go out. No reply handler will run then, so the
    // failure is reported here and the state stays as it was.
    if (m_rtspClient->sendSetupCommand(subsession, ReplyThunks::SetupReplyHandler, m_firstSetup, streamTransport, false,
                                       m_settings.rateControl == 1, nullptr) == 0)
    {
        Report(-1, "RTSP SETUP", "request not sent");
        return;
    }
    SetState(ERtspSessionState::SetupSent);
}
