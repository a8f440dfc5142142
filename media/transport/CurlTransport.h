#pragma once
// RTSP over HTTP or HTTPS: one RTSP session carried by two long-lived HTTP
// requests that share a session cookie. The GET's response body brings
// everything the camera sends (RTSP replies and '$'-framed RTP and RTCP); the
// POST's body carries everything we send (RTSP requests, '$'-framed RTCP and
// back-channel audio), each piece Base64-encoded.
//
// Where things run. libcurl calls the GET and POST sides from inside the
// request executor's transfer step, where no transfer may be added or
// removed; the RTSP client's reply handlers may do both (a SETUP reply makes
// the next request, a failure ends the session). So inside libcurl's
// callbacks the tunnel only stores: GET bytes go to the receive buffer, and
// statuses, errors and ends become events. A wake descriptor (an eventfd
// registered with the session's scheduler) makes the processing loop's
// select() return at once, and the session's next scheduler step runs
// Service: it splits the received bytes into RTSP text and RTP/RTCP packets,
// reports the events to the session's callbacks, restarts or renews the
// HTTP requests and lifts the GET's receive pause. Every call into the
// session happens there, as for the TCP transports.
//
// The exchange:
//   - tunnel URL: http(s)://host:port/path, the port from the tunnel port,
//     else the URL's port, else 443 (type 7) or 80; no credentials (those go
//     to the HTTP channels);
//   - cookie: 22 characters of the Base64 text of a random version-4 UUID;
//   - POST: a body of declared length (kPostLength, as its Content-Length
//     says), renewed with the same cookie before that many bytes have gone;
//     HTTP/1.0 when the GET's answer said 1.0 or the option "http_version"
//     is "1.0", else HTTP/1.1;
//   - logins: the GET answers a challenge with Digest when it is offered,
//     with Basic only when nothing else is (never before a challenge); the
//     POST uses the scheme the GET's challenge named. Basic over plain HTTP
//     is reported once per transport (the notice hook);
//   - heads: only a final 2xx (or the status line "RTSP/1.0 200 OK") counts as
//     established; the first 401 of every GET start is the challenge, a
//     second one a refusal; a redirect (at most kMaxRedirects, to the same
//     host, never from https to http) restarts the GET at its target, and
//     later POSTs go there too; a 3xx without a usable target is an error;
//   - the session hears status 0 (challenged) and 2 (established) only while
//     its first tunnel opens; later GET restarts are handled here;
//   - failures of an established tunnel (the GET or POST failing or ending,
//     an unreadable stream) end the tunnel: error callback, status 5, and
//     every waiting RTSP request is answered -1. A GET the camera simply
//     closes is started again alone (same cookie), at most
//     kMaxGetRestarts times in a row without data in between.
//   - HTTPS: with a pinned key, the key and no name check; without one, the
//     certificate and host name against the system store or the CA file.
//
// Receive buffer: starts at kReceiveInitial bytes, grows to what a piece
// needs (rounded up to 4 KiB) up to kReceiveMaximum, which holds the
// largest RTSP message plus one libcurl buffer. The GET's receiving pauses
// while less than a libcurl buffer is free below the maximum, so no piece is
// ever dropped; bytes that still cannot be kept end the tunnel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>

#include "foundation/util/LivenessToken.h"
#include "media/live/Transport.h"
#include "media/transport/ByteAccumulator.h"
#include "media/transport/QvContentStreamUri.h"
#include "media/transport/RtspOverHttpGetChannel.h"
#include "media/transport/RtspOverHttpPostChannel.h"

namespace ipcam
{
class IHttpChannel;
class IPostData;
}

namespace transport
{

enum ETunnelState : int32_t
{
    TunnelNotOpened = -1,
    TunnelChallenged = 0,
    TunnelOpening = 1,
    TunnelEstablished = 2,
    TunnelRefused = 3,
};

// How an HTTPS tunnel checks the camera.
struct STunnelTls
{
    // CURLOPT_PINNEDPUBLICKEY text ("sha256//..."); when set, the key is the
    // check and the certificate's name and chain are not.
    std::string pinnedPublicKey;
    // CA certificates (PEM file) in place of the system store.
    std::string caFile;
};

// What the tunnel received and did (diagnostics).
struct STunnelStats
{
    uint32_t rtspMessages = 0;    // RTSP texts handed to the client
    uint32_t rtpPackets = 0;      // '$' frames of even channels
    uint32_t rtcpPackets = 0;     // '$' frames of odd channels
    uint32_t droppedPackets = 0;  // frames of channels without a source or instance
    uint32_t getStarts = 0;       // GET requests started (restarts and redirects included)
};

class CurlTransport : public BaseTransport, public std::enable_shared_from_this<CurlTransport>
{
public:
    static constexpr uint32_t kCurlBufferSize = 120000;
    static constexpr uint32_t kReceiveInitial = 65536;
    static constexpr uint32_t kReceiveMaximum = 512u * 1024u;
    static constexpr int kMaxRedirects = 3;
    static constexpr int kMaxGetRestarts = 3;
    // A POST's declared body length (both forms).
    static constexpr uint32_t kPostLength = 32767;
    static const char* const kDefaultUserAgent;
    static constexpr int64_t kPostCheckUs = 1000000;

    CurlTransport(UsageEnvironment& env, const ContentStreamFragmentUri& url, const Authenticator& authenticator,
                  std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~CurlTransport() override;

    // ---- ITransport
    const char* GetTypeName() const override { return "CurlTransport"; }
    // A full open (no GET side yet) makes URL, cookie, GET channel and both
    // sides and starts the GET; otherwise the GET alone starts again. -1 (the
    // error reported, state NotOpened) when the URL's port or the random
    // source fails.
    int OpenTunnel() override;
    // 0 (nothing sent; the RTSP client keeps the request) until the tunnel is
    // established; -1 once it failed; else the length of the Base64 text.
    int SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client) override;
    bool IsConnected() const override { return m_state == TunnelEstablished; }
    bool RegisterChannels(std::shared_ptr<ChannelRecord> record) override;
    void UnregisterChannels(const ChannelRecord& record) override;
    bool SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel) override;
    void ResetTransport() override;
    int GetTunnelState() const override { return m_state; }
    bool IsStreamTransport() const override { return true; }
    bool IsTunnelTransport() const override { return true; }
    bool IsSecure() const override { return m_secure; }
    bool IsBackchannelSupported() const override { return m_backchannel; }

    const ContentStreamFragmentUri& GetUri() const { return m_url; }

    // ---- settings (before OpenTunnel)
    void SetTls(const STunnelTls& tls) { m_tls = tls; }
    // Called (once) when the camera's challenge leaves only Basic over plain
    // HTTP; without a hook the transport logs it itself.
    void SetPlainBasicNotice(std::function<void(const std::string& url)> notice) { m_plainBasicNotice = notice; }
    // Start of the tunnel's own log lines: the owner's session name (device
    // and stream); without one the lines name the tunnel URL.
    void SetLogPrefix(const std::string& prefix) { m_logPrefix = prefix; }
    // Renewal threshold of POSTs (0: their declared length).
    void SetPostRenewalBytes(uint32_t bytes) { m_postRenewalBytes = bytes; }

    // ---- the exchange (public for tests)
    // Throws std::invalid_argument / std::out_of_range for a port text that
    // is no port number.
    std::string BuildTunnelUrl() const;
    // Throws std::system_error when the random source fails.
    static std::string MakeCookie();
    void SetupTunnelGet(CURL* handle);
    void SetupTunnelPost(CURL* handle, boost::shared_ptr<ipcam::IPostData> post);
    bool OnGetResponseHead(const ipcam::ResponseStatus& status, const ipcam::HttpHeaderMap& headers);
    void OnChannelStatus(int code, const char* text, uint32_t length);
    bool OnGetData(const char* data, uint32_t length);
    // The work left for the session's step (see the file comment).
    void Service();

    const STunnelStats& Stats() const { return m_stats; }
    const std::string& GetCookie() const { return m_cookie; }
    const std::string& GetTunnelUrl() const { return m_tunnelUrl; }
    const mem::ByteAccumulator& GetReceiveBuffer() const { return m_receive; }
    ipcam::CRtspOverHttpGetChannel* GetSide() const { return m_get.get(); }
    ipcam::CRtspOverHttpPostChannel* PostSide() const { return m_post.get(); }
    ipcam::IHttpChannel* GetHttpChannel() const { return m_getChannel.get(); }
    // The GET's receiving is paused (receive buffer near its maximum).
    bool IsReceivePaused() const { return m_receivePaused; }
    int WakeDescriptor() const { return m_wakeFd; }

private:
    struct SEvent
    {
        enum EKind
        {
            kError,
            kStatus,
            kFail,
            kGetEnded,
            kPostEnded,
            kNotice,
        } kind;
        int code;
        std::string text;
        EConnectionStatus status;
        EConnectionErrorCode error;
        uint32_t generation;
    };

    void Queue(SEvent event);
    void QueueError(int code, const std::string& text);
    void QueueStatus(EConnectionStatus status, EConnectionErrorCode error);
    void Wake();
    static void WakeHandler(void* self, int mask);
    void Dispatch();
    void DispatchEvents();
    // False (with the reason) when the HTTP client could not start it.
    bool StartGet(std::string* why = nullptr);
    void OnGetEnded(int status);
    void OnPostEnded(int code, const std::string& text);
    void Fail(int code, const std::string& text);
    std::string LogLead() const;
    void CheckPost();
    bool Post(const std::string& text);
    static void CheckPostTask(void* self);
    void ApplyTls(CURL* handle) const;
    void ApplyHttpVersion(CURL* handle, bool http10) const;
    bool FollowRedirect(const std::string& location);
    void OnRtspText(const uint8_t* data, uint32_t length);
    void OnRtcpData(uint8_t channel, const uint8_t* data, uint32_t length);
    void OnRtpData(uint8_t channel, const uint8_t* data, uint32_t length);
    std::string OptionValue(const char* key) const;

    bool m_backchannel = false;
    std::vector<std::string> m_getLines;
    curl_slist* m_getHeaders = nullptr;
    curl_slist* m_getAliases = nullptr;
    std::unique_ptr<ipcam::IHttpChannel> m_getChannel;
    std::unique_ptr<ipcam::CRtspOverHttpGetChannel> m_get;
    std::unique_ptr<ipcam::CRtspOverHttpPostChannel> m_post;
    std::string m_cookie;
    ContentStreamFragmentUri m_url;
    std::string m_tunnelUrl;      // the current target (after redirects)
    std::string m_host;           // the camera host the tunnel may go to
    ETunnelState m_state = TunnelNotOpened;
    bool m_secure = false;
    bool m_receiverReports = true;
    bool m_firstAttempt = false;  // this GET start has not been challenged yet
    bool m_headOk = false;        // the current GET's head was a final 2xx
    bool m_everEstablished = false;
    bool m_failed = false;
    bool m_receivePaused = false;
    bool m_dispatching = false;
    bool m_plainBasicNoticed = false;
    int m_redirects = 0;
    int m_getRestarts = 0;        // GET restarts in a row without data
    bool m_dataSinceStart = false;
    std::string m_pendingRedirect;
    uint32_t m_generation = 0;
    uint32_t m_postRenewalBytes = 0;
    mem::ByteAccumulator m_receive;
    std::vector<uint8_t> m_late;  // bytes that arrived while dispatching
    ChannelTable m_channels;
    std::vector<SEvent> m_events;
    STunnelTls m_tls;
    STunnelStats m_stats;
    std::function<void(const std::string&)> m_plainBasicNotice;
    std::string m_logPrefix;
    int m_wakeFd = -1;
    bool m_woken = false;
    TaskToken m_wakeTask = 0;     // fallback when no wake descriptor exists
    TaskToken m_checkTask = 0;    // looks at the POST's connection every kPostCheckUs
    // Handed to posted completions and callbacks that may outlive us.
    CLivenessToken m_alive;
};

}  // namespace transport
