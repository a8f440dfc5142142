/*
 * Runs the client side of an RTSP conversation over an ITransport: it builds requests, matches
 * replies to them and reports outcomes to handlers. The send...Command methods fill an SRequest
 * for Queue, which stores it in m_requests and sends it. Received bytes enter at
 * incomingDataHandler, are cut into messages and pass through HandleMessage to HandleResponse,
 * which updates URL, session and channel state before the handler runs. A transport failure sets
 * m_failed, and FailTask reports it to the waiting requests later. SETUP builds on the base URL
 * learned from DESCRIBE, PLAY and TEARDOWN on the session id learned from SETUP.
 */
#include "media/live/TransportRTSPClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"
#include "media/live/RtspTolerances.h"

namespace transport
{

namespace
{
// Guards text that is pasted into header lines or parameter bodies: a CR or LF inside it would end
// the line early and start a new one. Null counts as having no control characters, so optional
// arguments can be checked without a test of their own. Tab is rejected too.
bool HasControl(const char* text)
{
    if (text == nullptr)
        return false;
    for (const char* p = text; *p; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}
}  // namespace

// Returns null without a transport. A null url means the transport's own request URL is used.
TransportRTSPClient* TransportRTSPClient::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                    int verbosityLevel, const char* applicationName, const char* url)
{
    if (!transport)
        return nullptr;
    TransportRTSPClient* client = new TransportRTSPClient(env, transport, verbosityLevel, applicationName);
    client->setUrl(url ? std::string(url) : transport->GetRequestUrl());
    return client;
}

TransportRTSPClient::TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport, int verbosity,
                                         const char* applicationName)
    : Medium(env), m_transport(std::move(transport)), m_verbosity(verbosity)
{
    // A name with control characters is dropped, not cleaned up; Build then has no application
    // name to fall back on for User-Agent.
    if (applicationName && !HasControl(applicationName))
        m_applicationName = applicationName;
}

TransportRTSPClient::~TransportRTSPClient()
{
    // The task holds a raw pointer to this client, so it must not stay scheduled past the client's
    // life.
    envir().taskScheduler().unscheduleDelayedTask(m_failTask);
}

void TransportRTSPClient::OnClose()
{
    envir().taskScheduler().unscheduleDelayedTask(m_failTask);
    if (m_transport)
    {
        // The transport was handed this client as the receiver of replies in SendRequest, so it
        // has to let go of the pointer before the client goes away.
        m_transport->ForgetClient(this);
        // We may be inside the transport's own dispatch: keep it alive until
        // the step is over.
        envir().taskScheduler().KeepUntilStepEnd(m_transport);
    }
    m_requests.clear();  // closed: no handler runs any more
}

void TransportRTSPClient::setUrl(const std::string& url)
{
    // Credentials are taken out here because m_url ends up in request lines and in the log. The
    // base URL starts out equal to it and stays so until a DESCRIBE answer names another.
    m_url = StripUrlCredentials(url);
    m_baseUrl = m_url;
}

void TransportRTSPClient::setUserAgentString(const char* userAgent)
{
    if (userAgent == nullptr || HasControl(userAgent))
        return;
    m_userAgent = userAgent;
}

std::string TransportRTSPClient::SessionUri(const MediaSession& session) const
{
    return ResolveControlUrl(m_baseUrl, session.controlPath());
}

// Resolves in two steps, first the session's control path against the base URL, then the
// subsession's against that result, so a session-level control path also affects the SETUP URIs.
std::string TransportRTSPClient::SubsessionUri(const MediaSubsession& subsession) const
{
    const std::string sessionUrl = SessionUri(subsession.parentSession());
    return ResolveControlUrl(sessionUrl, subsession.controlPath());
}

// Returns the CSeq of the request. A request refused by the first check gives 0 and is not stored,
// so its handler is not called.
unsigned TransportRTSPClient::Queue(SRequest request)
{
    if (IsClosing() || m_failed || m_requests.size() >= kMaxPendingRequests || !IsSafeRequestUri(request.uri))
        return 0;
    // Only the first authenticator passed in is copied; those given with later requests are
    // ignored, because m_auth by then may carry the server's challenge.
    if (request.authenticator && !m_haveAuth)
    {
        m_auth = *request.authenticator;
        m_haveAuth = true;
    }
    // The request is stored before it is sent, so that FailTask finds it and can answer it if
    // sending fails.
    m_requests.push_back(std::move(request));
    SRequest& queued = m_requests.back();
    Send(queued);
    return queued.cseq;
}

// Numbers the request and turns it into wire text. Each call takes a fresh CSeq, so building a
// request again for a resend also changes the number its answer must carry.
std::string TransportRTSPClient::Build(SRequest& request)
{
    request.cseq = ++m_cseq;
    std::string text = request.name + " " + request.uri + " RTSP/1.0\r\n";
    text += "CSeq: " + std::to_string(request.cseq) + "\r\n";
    if (m_haveAuth)
    {
        // The header is computed from the method name and URI, which must be the same strings as
        // in the request line above, since a Digest response covers both.
        const std::string authorization = m_auth.AuthorizationHeader(request.name, request.uri);
        if (!authorization.empty())
            text += "Authorization: " + authorization + "\r\n";
    }
    if (!m_userAgent.empty())
        text += "User-Agent: " + m_userAgent + "\r\n";
    else if (!m_applicationName.empty())
        text += "User-Agent: " + m_applicationName + "\r\n";
    // A subsession with a session id of its own uses that one; otherwise the client's id applies.
    // Both may still be empty, as before the first SETUP answer, and then no Session line is
    // written.
    const std::string& session =
        request.subsession && !request.subsession->sessionId().empty() ? request.subsession->sessionId() : m_sessionId;
    if (!session.empty() && request.method != kOptions && request.method != kDescribe)
        text += "Session: " + session + "\r\n";
    text += request.extraHeaders;
    if (!request.body.empty())
    {
        // The length counts the bytes of the body with its line end: a body of "position" plus CR
        // LF gives Content-Length 10.
        text += "Content-Type: " + request.contentType + "\r\n";
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    text += "\r\n";
    text += request.body;
    return text;
}

// Returns true only when the transport took the request. A result of 0 from SendRequest leaves it
// in m_requests with sent false, to go out through SendPendingRequests; a negative one fails the
// whole client. Failures are scheduled and not answered here, so a handler does not run inside the
// call that sent the request.
bool TransportRTSPClient::Send(SRequest& request)
{
    if (!m_transport)
        return false;
    if (m_failed)
    {
        ScheduleFailure();
        return false;
    }
    if (!m_opened)
    {
        // Set before the call, so the tunnel is opened at most once, with the first request,
        // whether or not that succeeds.
        m_opened = true;
        if (m_transport->OpenTunnel() < 0)
        {
            m_failed = true;
            ScheduleFailure();
            return false;
        }
    }
    const std::string text = Build(request);
    if (m_verbosity > 0)  // the request line only: headers may carry credentials
        LogMessage(LogRoutine, "%sRTSP client: %s %s CSeq %u", m_logPrefix.c_str(), request.name.c_str(),
                   request.uri.c_str(), request.cseq);
    const int rc = m_transport->SendRequest(reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size()), this);
    if (rc < 0)
    {
        m_failed = true;
        ScheduleFailure();
        return false;
    }
    request.sent = rc > 0;
    return request.sent;
}

void TransportRTSPClient::SendPendingRequests()
{
    if (IsClosing())
        return;
    // Every request still waiting goes out again with a new CSeq: a tunnel
    // that was rebuilt (after its 401) lost what it had taken; an answer to
    // the old CSeq is then ignored.
    for (SRequest& r : m_requests)
    {
        // A CSeq of 0 means the request was never built, so there is no old number to remember.
        // Otherwise, if CSeq 3 goes out again as 7, the 3 is noted and HandleMessage drops a late
        // answer to it instead of treating it as unusable. The list is bounded and loses its
        // oldest number first.
        if (r.cseq != 0)
        {
            m_superseded.push_back(r.cseq);
            if (m_superseded.size() > kMaxSupersededCSeqs)
                m_superseded.pop_front();
        }
        Send(r);
    }
}

bool TransportRTSPClient::IsSuperseded(unsigned cseq) const
{
    for (unsigned old : m_superseded)
        if (old == cseq)
            return true;
    return false;
}

unsigned TransportRTSPClient::sendOptionsCommand(responseHandler* handler, Authenticator* authenticator)
{
    SRequest r;
    r.method = kOptions;
    r.name = "OPTIONS";
    r.uri = m_url;
    r.handler = handler;
    r.authenticator = authenticator;
    return Queue(std::move(r));
}

unsigned TransportRTSPClient::sendDescribeCommand(responseHandler* handler, Authenticator* authenticator)
{
    SRequest r;
    r.method = kDescribe;
    r.name = "DESCRIBE";
    r.uri = m_url;
    r.extraHeaders = "Accept: application/sdp\r\n";
    r.handler = handler;
    r.authenticator = authenticator;
    return Queue(std::move(r));
}

// Prepares the channel record for either interleaved channels or UDP ports, then asks the server
// for the same. Returns 0 when there is no transport, no local port or when Queue refuses.
unsigned TransportRTSPClient::sendSetupCommand(MediaSubsession& subsession, responseHandler* handler,
                                               bool streamOutgoing, bool streamUsingTCP, bool, bool rateControl,
                                               Authenticator* authenticator)
{
    if (!m_transport)
        return 0;
    SRtspTransport t;
    std::shared_ptr<ChannelRecord> channels = subsession.Channels();
    // A stream transport can carry packets only inside the RTSP connection, so it overrides a
    // caller that did not ask for TCP.
    const bool interleaved = streamUsingTCP || m_transport->IsStreamTransport();
    if (!channels)
    {
        // Set up without initiate: a record of its own, its packets dropped.
        channels = std::make_shared<ChannelRecord>();
        channels->m_receiveBufferSize = m_clientBufferSize;
        if (!interleaved && !m_transport->OpenDatagramPorts(*channels))
            return 0;
        subsession.SetChannels(channels);
    }
    else if (m_clientBufferSize > 0)
        ApplyReceiveBufferSize(*channels, m_clientBufferSize);
    if (interleaved)
    {
        t.tcp = true;
        t.haveInterleaved = true;
        // Each accepted SETUP gets the next even/odd pair: the first 0 and 1, the third 4 and 5.
        // The cap at 127 gives 254 and 255, the highest pair that fits the one-byte channel number
        // of an interleaved frame.
        const unsigned n = m_setupCount < 127 ? m_setupCount : 127;
        t.interleavedRtp = static_cast<uint16_t>(2 * n);
        t.interleavedRtcp = static_cast<uint16_t>(2 * n + 1);
        // The proposed numbers are recorded right away; HandleSetupResponse replaces them if the
        // server answers with others.
        channels->m_rtpChannel = t.interleavedRtp;
        channels->m_rtcpChannel = t.interleavedRtcp;
    }
    else
    {
        // Port 0 means the record has no open UDP port, so there is nothing to offer in
        // client_port.
        if (channels->m_clientRtpPort == 0)
            return 0;
        t.haveClientPort = true;
        t.clientRtpPort = channels->m_clientRtpPort;
        t.clientRtcpPort = channels->m_clientRtcpPort;
    }
    if (streamOutgoing)
        t.mode = "record";
    SRequest r;
    r.method = kSetup;
    r.name = "SETUP";
    r.uri = SubsessionUri(subsession);
    r.extraHeaders = "Transport: " + BuildTransportHeader(t) + "\r\n";
    if (!rateControl)
        r.extraHeaders += "Rate-Control: no\r\n";
    r.handler = handler;
    r.authenticator = authenticator;
    // Plain pointers are kept until the answer arrives, so the subsession and its session must
    // outlive the request.
    r.subsession = &subsession;
    r.session = &subsession.parentSession();
    r.interleaved = interleaved;
    // Only a SETUP that got a CSeq advances the count, so a refused one does not use up a channel
    // pair.
    const unsigned cseq = Queue(std::move(r));
    if (cseq)
        ++m_setupCount;
    return cseq;
}

unsigned TransportRTSPClient::sendPlayCommand(MediaSession& session, responseHandler* handler,
                                              const char* absStartTime, const char* absEndTime, float scale,
                                              float speed, bool rateControl, Authenticator* authenticator)
{
    if (HasControl(absStartTime) || HasControl(absEndTime))
        return 0;
    SRequest r;
    r.method = kPlay;
    r.name = "PLAY";
    r.uri = SessionUri(session);
    // An absolute start gives a clock range, left open at the end when absEndTime is null. Without
    // a start the end time is ignored and play begins at 0.
    if (absStartTime && *absStartTime)
    {
        r.extraHeaders = std::string("Range: clock=") + absStartTime + "-" + (absEndTime ? absEndTime : "") + "\r\n";
    }
    else
        r.extraHeaders = "Range: npt=0.000-\r\n";
    // Large enough for any finite float: the greatest has 39 digits before the point, which makes
    // about 53 characters with sign, decimals, header name and line end. A scale of 2 gives
    // "Scale: 2.000"; the normal value 1 is not sent.
    char number[64];
    if (scale != 1.0f)
    {
        std::snprintf(number, sizeof number, "Scale: %.3f\r\n", static_cast<double>(scale));
        r.extraHeaders += number;
    }
    if (speed != 1.0f)
    {
        std::snprintf(number, sizeof number, "Speed: %.3f\r\n", static_cast<double>(speed));
        r.extraHeaders += number;
    }
    if (!rateControl)
        r.extraHeaders += "Rate-Control: no\r\n";
    r.handler = handler;
    r.authenticator = authenticator;
    r.session = &session;
    return Queue(std::move(r));
}

unsigned TransportRTSPClient::sendGetParameterCommand(MediaSession& session, responseHandler* handler,
                                                      const char* parameterName, Authenticator* authenticator)
{
    if (HasControl(parameterName))
        return 0;
    // A null or empty name gives an empty body, and the request then goes out without Content-Type
    // and Content-Length.
    const std::string body = parameterName && *parameterName ? std::string(parameterName) + "\r\n" : std::string();
    return QueueParameterRequest(kGetParameter, "GET_PARAMETER", session, body, handler, authenticator);
}

unsigned TransportRTSPClient::sendSetParameterCommand(MediaSession& session, responseHandler* handler,
                                                      const char* parameterName, const char* parameterValue,
                                                      Authenticator* authenticator)
{
    if (HasControl(parameterName) || HasControl(parameterValue))
        return 0;
    // Name "a" with value "b" becomes the line "a: b"; a null value leaves the part after the
    // colon empty. Without a name the value is not sent.
    const std::string body = parameterName && *parameterName
                                 ? std::string(parameterName) + ": " + (parameterValue ? parameterValue : "") + "\r\n"
                                 : std::string();
    return QueueParameterRequest(kSetParameter, "SET_PARAMETER", session, body, handler, authenticator);
}

unsigned TransportRTSPClient::QueueParameterRequest(EMethod method, const char* name, MediaSession& session,
                                                    const std::string& body, responseHandler* handler,
                                                    Authenticator* authenticator)
{
    SRequest r;
    r.method = method;
    r.name = name;
    r.uri = SessionUri(session);
    if (!body.empty())
    {
        r.body = body;
        r.contentType = "text/parameters";
    }
    r.handler = handler;
    r.authenticator = authenticator;
    r.session = &session;
    return Queue(std::move(r));
}

unsigned TransportRTSPClient::sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                                  Authenticator* authenticator)
{
    // Without a session id the server has nothing to tear down, so the caller gets 0 at once and
    // its handler is not called.
    if (m_sessionId.empty() || m_failed)
        return 0;
    SRequest r;
    r.method = kTeardown;
    r.name = "TEARDOWN";
    r.uri = SessionUri(session);
    r.handler = handler;
    r.authenticator = authenticator;
    r.session = &session;
    const unsigned cseq = Queue(std::move(r));
    if (cseq == 0)
        return 0;
    // Not accepted by the transport: report "not sent".
    if (!m_requests.empty() && m_requests.back().cseq == cseq && !m_requests.back().sent)
    {
        m_requests.pop_back();
        return 0;
    }
    return cseq;
}

// Sends a TEARDOWN outside the queue: it is not stored, has no handler and is not sent again. True
// means that the transport took it.
bool TransportRTSPClient::SendTeardownNow(MediaSession& session)
{
    if (!m_transport || m_sessionId.empty() || m_failed || !m_opened)
        return false;
    SRequest r;
    r.method = kTeardown;
    r.name = "TEARDOWN";
    r.uri = SessionUri(session);
    // Queue normally makes this check; this path goes around it and has to do it itself.
    if (!IsSafeRequestUri(r.uri))
        return false;
    const std::string text = Build(r);
    return m_transport->SendRequest(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), this) > 0;
}

// Gathers received bytes in m_incoming until they form complete messages, since a reply may arrive
// in pieces or several in one call.
void TransportRTSPClient::incomingDataHandler(const char* data, uint32_t length)
{
    if (IsClosing() || data == nullptr || length == 0)
        return;
    DispatchGuard guard(*this);
    m_incoming.append(data, length);
    bool overflow = false;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(m_incoming.data());
    // The messages are copied out, as begin, end and rest point into m_incoming and become invalid
    // once it changes.
    const uint8_t* end = begin + m_incoming.size();
    // Handlers run while we walk: collect complete messages first.
    std::vector<std::string> messages;
    const uint8_t* rest = RtpDeInterleave(
        begin, end,
        [&messages](const uint8_t* p, uint32_t n) { messages.emplace_back(reinterpret_cast<const char*>(p), n); },
        nullptr, nullptr, &overflow);
    if (overflow)
    {
        m_incoming.clear();
        LogMessage(LogWarning, "%sRTSP client: reply beyond %u bytes dropped", m_logPrefix.c_str(),
                   kMaxRtspMessageBytes);
        // With an oversized reply the start of the next message is no longer known, so the whole
        // connection counts as failed and the waiting requests get this code.
        OnTransportFailure(kRtspUnusableReply, "RTSP reply too large");
        return;
    }
    // Only what was consumed goes. With 300 bytes holding a 200-byte reply and the start of
    // another, rest lies 200 bytes in and the last 100 wait for more data.
    m_incoming.erase(0, static_cast<std::size_t>(rest - begin));
    for (const std::string& m : messages)
    {
        // A handler run for an earlier message may have closed the client.
        if (IsClosing())
            return;
        HandleMessage(reinterpret_cast<const uint8_t*>(m.data()), static_cast<uint32_t>(m.size()));
    }
}

// Finds the request that a message answers and hands both to HandleResponse. Text that is no
// response is either a server request to be ignored, which is only counted, or an unusable reply.
void TransportRTSPClient::HandleMessage(const uint8_t* data, uint32_t length)
{
    SRtspResponse response;
    std::string error;
    if (!ParseRtspResponse(data, length, response, &error))
    {
        if (tolerance::IsIgnoredServerRequest(data, length))
        {
            ++m_serverRequests;
            return;
        }
        RejectReply(data, length, "unparsable reply: " + error);
        return;
    }
    m_lastResponse = response;
    if (m_verbosity > 0)
        LogMessage(LogRoutine, "%sRTSP client: answer %d %s to CSeq %d", m_logPrefix.c_str(), response.statusCode,
                   response.reason.c_str(), response.CSeq());
    const int cseq = response.CSeq();
    auto it = m_requests.begin();
    for (; it != m_requests.end(); ++it)
    {
        // A request the transport has not taken cannot have been answered yet. Among the others
        // the CSeq decides, unless the tolerance rule gives the reply to the oldest one.
        if (!it->sent)
            continue;
        if (tolerance::AnswersOldestRequest(cseq) || it->cseq == static_cast<unsigned>(cseq))
            break;
    }
    if (it == m_requests.end())
    {
        if (cseq >= 0 && IsSuperseded(static_cast<unsigned>(cseq)))
            return;  // a late answer to a request that went out again
        RejectReply(data, length,
                    cseq < 0 ? std::string("reply without CSeq to no request")
                             : "reply CSeq " + std::to_string(cseq) + " matches no request");
        return;
    }
    // Taken out of the queue before any handler runs, because a handler may send new requests or
    // close the client and so change m_requests.
    SRequest request = std::move(*it);
    m_requests.erase(it);
    HandleResponse(std::move(request), response);
}

// Logs a reply that cannot be used, up to a fixed number of times and with only its first bytes in
// hex. It then answers the oldest sent request with an error, so that its caller does not wait for
// a reply that has already been spent.
void TransportRTSPClient::RejectReply(const uint8_t* data, uint32_t length, const std::string& why)
{
    ++m_unusable;
    if (m_unusable <= kMaxLoggedUnusableReplies)
    {
        const std::size_t shown = length < kUnusableReplyHexBytes ? length : kUnusableReplyHexBytes;
        const std::string hex = HexEncode(std::string(reinterpret_cast<const char*>(data), shown));
        LogMessage(LogWarning, "%sRTSP client: %s (%u bytes: %s%s)%s", m_logPrefix.c_str(), why.c_str(), length,
                   hex.c_str(), shown < length ? "..." : "",
                   m_unusable == kMaxLoggedUnusableReplies ? "; further unusable replies are not logged" : "");
    }
    if (m_failed)
        return;  // every request has had its answer already
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it)
    {
        if (!it->sent)
            continue;
        SRequest request = std::move(*it);
        m_requests.erase(it);
        Answer(request, kRtspUnusableReply, why);
        // The erase made the iterator invalid and the handler may have changed the queue, so the
        // loop must not go on; one bad reply ends one request.
        return;
    }
}

void TransportRTSPClient::TakeSessionHeader(const SRtspResponse& response)
{
    const std::string* session = response.Header("Session");
    if (!session)
        return;
    std::string id;
    unsigned timeout = 0;
    if (!ParseSessionHeader(*session, id, timeout))
        return;
    // The first valid id is kept for the life of the client. Later headers can change only the
    // timeout, and only if they carry the same id.
    if (m_sessionId.empty())
    {
        m_sessionId = id;
        m_sessionTimeout = tolerance::FirstSessionTimeout(timeout);
    }
    else if (id == m_sessionId)
        m_sessionTimeout = tolerance::LaterSessionTimeout(m_sessionTimeout, timeout);
}

// Handles an answer in a fixed order: a 401 retry first, then the session id, then the status,
// then the work of the method. State is updated before Answer, so a handler can send the next
// request straight away. Handlers get code 0 for success and the RTSP status for a refusal.
void TransportRTSPClient::HandleResponse(SRequest request, const SRtspResponse& response)
{
    if (response.statusCode == 401 && m_haveAuth && m_auth.HasCredentials())
    {
        const int allowed = m_auth.IsStale() ? 2 : 1;
        bool understood = false;
        // The challenges are read into a copy, so m_auth stays as it was if none of them is
        // understood.
        Authenticator challenged = m_auth;
        challenged.reset();
        for (const std::string& challenge : response.Headers("WWW-Authenticate"))
            understood = challenged.ParseChallenge(challenge) || understood;
        // Normally one retry: the first 401 finds authRetries at 0 and resends, the second finds 1
        // and goes to the handler as 401. A stale nonce allows one more, and two is the limit in
        // every case.
        if (understood && (request.authRetries < allowed || challenged.IsStale()) && request.authRetries < 2)
        {
            m_auth = challenged;
            ++request.authRetries;
            // Until the transport takes it again, the request must not be matched to a reply. It
            // goes to the back of the queue and gets a new CSeq.
            request.sent = false;
            m_requests.push_back(std::move(request));
            Send(m_requests.back());
            return;
        }
    }
    TakeSessionHeader(response);
    if (response.statusCode < 200 || response.statusCode >= 300)
    {
        Answer(request, response.statusCode, response.reason);
        return;
    }
    switch (request.method)
    {
    case kOptions:
    {
        const std::string* pub = response.Header("Public");
        if (pub && OffersGetParameter(*pub))
            m_getParameterSupported = true;
        Answer(request, 0, pub ? *pub : response.reason);
        break;
    }
    case kDescribe:
    {
        const std::string* base =
            tolerance::DescriptionBase(response.Header("Content-Base"), response.Header("Content-Location"));
        // A base that is unsafe or not an RTSP URL is ignored and the previous one stays. This
        // precedes Answer because a handler may send SETUP at once, whose URI is resolved from
        // m_baseUrl.
        if (base && IsSafeRequestUri(*base) && StartsWithNoCase(*base, "rtsp"))
            m_baseUrl = StripUrlCredentials(*base);
        Answer(request, 0, response.body);
        break;
    }
    case kSetup:
    {
        std::string error;
        if (!HandleSetupResponse(request, response, error))
            Answer(request, kRtspUnusableReply, error);
        else
            Answer(request, 0, response.reason);
        break;
    }
    case kPlay:
        HandlePlayResponse(request, response);
        Answer(request, 0, response.reason);
        break;
    default:
        Answer(request, 0, response.body.empty() ? response.reason : response.body);
        break;
    }
}

// Applies the server's Transport answer to the channel record and the subsession. It returns false
// with a text in error when the answer cannot be used, which the caller reports as an unusable
// reply.
bool TransportRTSPClient::HandleSetupResponse(SRequest& request, const SRtspResponse& response, std::string& error)
{
    MediaSubsession* subsession = request.subsession;
    if (!subsession)
    {
        error = "no subsession";
        return false;
    }
    const std::string* transportHeader = response.Header("Transport");
    SRtspTransport t;
    if (!transportHeader || !ParseTransportHeader(*transportHeader, t))
    {
        error = "SETUP answer without a usable Transport header";
        return false;
    }
    // The record was prepared for either channels or ports, so an answer that switches to the
    // other kind cannot be served.
    if (t.tcp != request.interleaved)
    {
        error = "SETUP answer with another lower transport";
        return false;
    }
    std::shared_ptr<ChannelRecord> channels = subsession->Channels();
    if (channels)
    {
        if (request.interleaved)
        {
            if (tolerance::UsesAnsweredChannels(t.haveInterleaved))
            {
                channels->m_rtpChannel = t.interleavedRtp;
                channels->m_rtcpChannel = t.interleavedRtcp;
            }
        }
        else
        {
            if (!t.haveServerPort)
            {
                error = "SETUP answer without server_port";
                return false;
            }
            // The packets come from the RTSP server's address; destination= is ignored.
            m_transport->SetDatagramPeer(*channels, t.serverRtpPort, t.serverRtcpPort);
        }
    }
    if (t.haveSsrc && subsession->rtpSource())
        subsession->rtpSource()->SetExpectedSsrc(t.ssrc);
    // The id is also stored per subsession, where Build prefers it to the client's; the tolerance
    // rule below decides when the client's id stands in.
    if (const std::string* session = response.Header("Session"))
    {
        std::string id;
        unsigned timeout = 0;
        if (ParseSessionHeader(*session, id, timeout))
            subsession->setSessionId(id);
    }
    if (tolerance::TakesClientSessionId(subsession->sessionId()))
        subsession->setSessionId(m_sessionId);
    return true;
}

void TransportRTSPClient::HandlePlayResponse(SRequest& request, const SRtspResponse& response)
{
    MediaSession* session = request.session;
    if (!session)
        return;
    if (const std::string* scale = response.Header("Scale"))
    {
        const float s = std::strtof(scale->c_str(), nullptr);
        // strtof gives 0 for text that is no number, so 0 is ignored along with values out of
        // range. Negative scales are accepted.
        if (s > -1000.0f && s < 1000.0f && s != 0.0f)
            session->setScale(s);
    }
    double start = 0;
    if (const std::string* range = response.Header("Range"))
    {
        if (StartsWithNoCase(*range, "npt="))
        {
            // Parsing starts after "npt=" and stops at the dash, so "npt=12.5-60" gives 12.5. A
            // missing range, another unit or a negative value leaves the start at 0, which every
            // subsession then receives.
            const double v = std::strtod(range->c_str() + 4, nullptr);
            if (v >= 0 && v < 1e9)
                start = v;
        }
    }
    for (MediaSubsession* s : session->Subsessions())
        s->setPlayStart(start);
}

void TransportRTSPClient::Answer(SRequest& request, int code, const std::string& text)
{
    responseHandler* handler = request.handler;
    // A null handler means the caller wants no result.
    if (handler == nullptr)
        return;
    handler(this, code, text);
}

void TransportRTSPClient::OnTransportFailure(int code, const std::string& text)
{
    m_failed = true;
    m_failureCode = code;
    m_failureText = text;
    ScheduleFailure();
}

void TransportRTSPClient::ScheduleFailure()
{
    // At most one task is pending, however many requests fail. The zero delay moves the handlers
    // out of the current call and into the event loop.
    if (m_failTask == 0 && !IsClosing())
        m_failTask = envir().taskScheduler().scheduleDelayedTask(0, &TransportRTSPClient::FailTask, this);
}

void TransportRTSPClient::FailTask(void* self)
{
    TransportRTSPClient* client = static_cast<TransportRTSPClient*>(self);
    // Cleared first, so that a failure raised by a handler can schedule the task again.
    client->m_failTask = 0;
    DispatchGuard guard(*client);
    std::deque<SRequest> waiting;
    // Handlers may change m_requests, so the loop walks a local copy that they cannot reach.
    waiting.swap(client->m_requests);
    // Send sets only the m_failed flag, without code or text, so the defaults cover that case;
    // OnTransportFailure supplies its own.
    const int code = client->m_failureCode ? client->m_failureCode : kRtspConnectionFailed;
    const std::string text = client->m_failureText.empty() ? "connection failed" : client->m_failureText;
    for (SRequest& r : waiting)
    {
        // Once a handler has closed the client, the remaining requests are dropped unanswered, as
        // in OnClose.
        if (client->IsClosing())
            return;
        client->Answer(r, code, text);
    }
}

bool OffersGetParameter(const std::string& methods)
{
    // A plain substring test that ignores case, so "OPTIONS, get_parameter" counts as an offer.
    return ContainsNoCase(methods, "GET_PARAMETER");
}

}  // namespace transport
