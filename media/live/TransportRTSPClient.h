#pragma once
// The RTSP client (RFC 2326) of one session, over an ITransport.
//
// Every sender queues one request and returns its CSeq (0 when it could not
// be built: no URL, unsafe URL, client closing, transport already failed,
// kMaxPendingRequests waiting; then no handler runs). The reply handler runs later
// from the scheduler's step, with
//   resultCode 0    success; resultString: the body (DESCRIBE: the SDP) or,
//                   without a body, the Public header (OPTIONS) or the reason
//   resultCode >0   the RTSP status code; resultString: the reason phrase
//   resultCode <0   no answer: -1 connection failed or lost, -2 unusable
//                   reply (malformed, oversized, or a CSeq that matches no
//                   request), -3 request refused before sending
// resultString is the handler's own copy; a handler that reads it as C text
// (c_str()) sees it up to its first NUL. A handler may Medium::close the
// client; that is deferred until the dispatch returns.
//
// Numbers and rules of this client (the deviations of servers it accepts
// are named in media/live/RtspTolerances.h):
//   - CSeq starts at 1 and counts every request sent, retries included.
//   - Session: the id of the first SETUP answer is sent on every later
//     request; the time-out is its ";timeout=" value, or 60 s when the server
//     names none (sessionTimeoutParameter() is 0 before any Session header).
//   - 401: the request is sent once more with the challenge's credentials
//     (Digest preferred over Basic; a stale=true challenge allows one more
//     retry). A second 401 goes to the handler.
//   - Pending requests: every request waiting for an answer, sent or not yet
//     accepted by the transport. SendPendingRequests sends all of them again,
//     each with a new CSeq (the session does this when a tunnel reports
//     established); a late answer to such a superseded CSeq is ignored.
//   - Unusable replies: a reply that does not parse, or whose CSeq matches no
//     request, is logged (the first kMaxLoggedUnusableReplies of a client:
//     what was wrong and at most kUnusableReplyHexBytes of it in hex) and
//     ends the oldest request sent with kRtspUnusableReply. A reply without
//     CSeq answers the oldest request sent. Requests from the server
//     (ANNOUNCE, GET_PARAMETER, ...) are not answered and end nothing.
//   - Log lines start with the owner's prefix (SetLogPrefix: the session
//     names its device and stream there).
//   - Interleaved SETUP asks for channels 2n and 2n+1 for the n-th SETUP; the
//     answer's numbers are used.
//   - URLs: the request URL (credentials stripped) is the base until a
//     DESCRIBE answer gives Content-Base (or Content-Location); controls are
//     resolved against it. A URL with control characters or spaces is refused.
//   - Limits: kMaxPendingRequests waiting requests; replies through
//     RtpDeInterleave (kMaxRtspMessageBytes).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "media/live/Authenticator.h"
#include "media/live/MediaSession.h"
#include "media/live/RtspMessage.h"
#include "media/live/Transport.h"

namespace transport
{

constexpr std::size_t kMaxPendingRequests = 32;
// Result codes of the reply handler for requests that got no usable answer.
constexpr int kRtspConnectionFailed = -1;
constexpr int kRtspUnusableReply = -2;
constexpr unsigned kMaxLoggedUnusableReplies = 3;
constexpr std::size_t kUnusableReplyHexBytes = 64;
// Superseded CSeqs remembered (their late answers are ignored).
constexpr std::size_t kMaxSupersededCSeqs = 64;

class TransportRTSPClient : public Medium
{
public:
    typedef void(responseHandler)(TransportRTSPClient* client, int resultCode, std::string resultString);

    // url: the stream URL sent on the request lines (user:password@ is
    // stripped; credentials go through the Authenticator). Null when the
    // transport is null.
    static TransportRTSPClient* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                          int verbosityLevel = 0, const char* applicationName = nullptr,
                                          const char* url = nullptr);

    void setUrl(const std::string& url);
    const std::string& url() const { return m_url; }
    const std::string& baseUrl() const { return m_baseUrl; }
    void setUserAgentString(const char* userAgent);
    // Put in front of every log line of this client ("cam1: Context Input 1. ").
    void SetLogPrefix(const std::string& prefix) { m_logPrefix = prefix; }
    const std::string& LogPrefix() const { return m_logPrefix; }

    unsigned sendOptionsCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    unsigned sendDescribeCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    // streamOutgoing: the subsession sends (back channel: mode=record);
    // streamUsingTCP: interleaved; forceMulticastOnUnspecified: not supported
    // (ignored); rateControl false adds "Rate-Control: no".
    unsigned sendSetupCommand(MediaSubsession& subsession, responseHandler* handler, bool streamOutgoing = false,
                              bool streamUsingTCP = false, bool forceMulticastOnUnspecified = false,
                              bool rateControl = true, Authenticator* authenticator = nullptr);
    // absStartTime/absEndTime: ISO 8601 basic text (Range: clock=); null for
    // a live "npt=0.000-". scale/speed sent when not 1.
    unsigned sendPlayCommand(MediaSession& session, responseHandler* handler, const char* absStartTime = nullptr,
                             const char* absEndTime = nullptr, float scale = 1.0f, float speed = 1.0f,
                             bool rateControl = true, Authenticator* authenticator = nullptr);
    unsigned sendGetParameterCommand(MediaSession& session, responseHandler* handler, const char* parameterName,
                                     Authenticator* authenticator = nullptr);
    unsigned sendSetParameterCommand(MediaSession& session, responseHandler* handler, const char* parameterName,
                                     const char* parameterValue, Authenticator* authenticator = nullptr);
    // 0 when nothing could be sent (no session id, transport down).
    unsigned sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                 Authenticator* authenticator = nullptr);
    // Writes TEARDOWN straight to the transport now, without waiting for (or
    // expecting) an answer; true when the transport took it.
    bool SendTeardownNow(MediaSession& session);

    bool PendingRequests() const { return !m_requests.empty(); }
    std::size_t PendingRequestCount() const { return m_requests.size(); }
    void SendPendingRequests();

    // Complete RTSP text from the transport (a tunnel pushes it here; the TCP
    // transports too). Also takes partial text: bytes are kept until a whole
    // message is there.
    void incomingDataHandler(const char* data, uint32_t length);
    void incomingDataHandler(const uint8_t* data, uint32_t length)
    {
        incomingDataHandler(reinterpret_cast<const char*>(data), length);
    }
    // The transport failed: every waiting request is answered with code.
    void OnTransportFailure(int code, const std::string& text);

    // Session time-out in seconds (0 before any Session header).
    unsigned sessionTimeoutParameter() const { return m_sessionTimeout; }
    const std::string& sessionId() const { return m_sessionId; }
    // From the OPTIONS answer's Public header, or set by the caller.
    bool IsGetParameterSupported() const { return m_getParameterSupported; }
    void SetGetParameterSupported(bool supported) { m_getParameterSupported = supported; }
    // The mark for the other transport: the caller sets it on every SETUP
    // answered 461 (true on its first attempt only). The client only stores
    // it and sends every request as before.
    void SetTransportFallback(bool fallback) { m_transportFallback = fallback; }
    bool TransportFallback() const { return m_transportFallback; }
    // SO_RCVBUF of the UDP sockets made by later SETUPs (0: default).
    void SetClientBufferSize(uint32_t bytes) { m_clientBufferSize = bytes; }
    uint32_t ClientBufferSize() const { return m_clientBufferSize; }
    const std::shared_ptr<ITransport>& Transport() const { return m_transport; }
    unsigned LastCSeq() const { return m_cseq; }
    // The last parsed answer (for the caller's diagnostics).
    const SRtspResponse& LastResponse() const { return m_lastResponse; }
    // Replies refused as unusable, and server requests ignored, so far.
    uint32_t UnusableReplies() const { return m_unusable; }
    uint32_t ServerRequests() const { return m_serverRequests; }
    // True once the transport failed: nothing more can be sent.
    bool Failed() const { return m_failed; }

protected:
    TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport, int verbosity,
                        const char* applicationName);
    ~TransportRTSPClient() override;
    void OnClose() override;

private:
    enum EMethod
    {
        kOptions,
        kDescribe,
        kSetup,
        kPlay,
        kGetParameter,
        kSetParameter,
        kTeardown
    };
    struct SRequest
    {
        EMethod method;
        std::string name;     // "OPTIONS" ...
        std::string uri;
        std::string extraHeaders;  // complete lines, CRLF terminated
        std::string body;
        std::string contentType;
        responseHandler* handler = nullptr;
        Authenticator* authenticator = nullptr;
        MediaSubsession* subsession = nullptr;
        MediaSession* session = nullptr;
        unsigned cseq = 0;
        bool sent = false;
        bool interleaved = false;
        int authRetries = 0;
    };
    static void FailTask(void* self);
    void ScheduleFailure();

    unsigned Queue(SRequest request);
    // GET_PARAMETER / SET_PARAMETER on the session; an empty body sends none.
    unsigned QueueParameterRequest(EMethod method, const char* name, MediaSession& session, const std::string& body,
                                   responseHandler* handler, Authenticator* authenticator);
    bool Send(SRequest& request);
    std::string Build(SRequest& request);
    void HandleMessage(const uint8_t* data, uint32_t length);
    void HandleResponse(SRequest request, const SRtspResponse& response);
    // Logs an unusable reply and ends the oldest request sent with why.
    void RejectReply(const uint8_t* data, uint32_t length, const std::string& why);
    bool IsSuperseded(unsigned cseq) const;
    bool HandleSetupResponse(SRequest& request, const SRtspResponse& response, std::string& error);
    void HandlePlayResponse(SRequest& request, const SRtspResponse& response);
    void TakeSessionHeader(const SRtspResponse& response);
    void Answer(SRequest& request, int code, const std::string& text);
    std::string SessionUri(const MediaSession& session) const;
    std::string SubsessionUri(const MediaSubsession& subsession) const;

    std::shared_ptr<ITransport> m_transport;
    int m_verbosity;
    std::string m_applicationName;
    std::string m_userAgent;
    std::string m_url;
    std::string m_baseUrl;
    unsigned m_cseq = 0;
    std::string m_sessionId;
    unsigned m_sessionTimeout = 0;
    bool m_getParameterSupported = false;
    bool m_transportFallback = false;
    uint32_t m_clientBufferSize = 0;
    unsigned m_setupCount = 0;
    bool m_opened = false;
    bool m_failed = false;
    int m_failureCode = 0;
    std::string m_failureText;
    TaskToken m_failTask = 0;
    Authenticator m_auth;  // copy of the caller's, with the last challenge
    bool m_haveAuth = false;
    uint32_t m_unusable = 0;
    uint32_t m_serverRequests = 0;
    std::string m_logPrefix;
    std::deque<unsigned> m_superseded;
    std::deque<SRequest> m_requests;
    std::string m_incoming;
    SRtspResponse m_lastResponse;
};

// Whether an OPTIONS answer's method list (its Public header) offers
// GET_PARAMETER, the name in any case: the one rule by which the client and
// the session decide the keep-alive request.
bool OffersGetParameter(const std::string& methods);

}  // namespace transport
