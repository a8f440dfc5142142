#pragma once
// The POST side of an RTSP-over-HTTP tunnel: one long-lived POST on an HTTP
// channel of its own, whose body is the Base64 texts the tunnel sends (RTSP
// requests, '$'-framed RTCP and back-channel audio), in order and without
// separators. The upload pauses when the queue runs empty and resumes with
// the next text; the POST starts with the first text.
//
// A POST whose body has a declared length (SetBodyLimit, set by the
// transport's setup) never carries more than its budget (the declared
// length, or a lower renewal threshold, rounded down to whole Base64
// groups): a text that no longer fits goes to a new POST with the same
// cookie (cameras parse each POST's stream on its own, so a text is cut only
// when it is longer than a whole budget). Without a declared length the body
// has no end. The old POST is closed only once libcurl has asked
// for more after its last bytes, i.e. once all of them went to its socket,
// and only then the new one starts, so the camera reads them in order.
//
// Texts read by libcurl are kept until the camera has shown that it took the
// POST (Accepted): when libcurl rewinds the body to repeat the request (a 401
// answered with credentials) the same bytes go out again.
//
// libcurl calls ReadBody and SeekBody from inside its transfer step; they
// only move bytes and ask for service (the wake function). Everything that
// starts or ends a transfer happens in Service or Send, outside libcurl's
// callbacks. A POST that fails or ends is reported to the end handler.

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "foundation/util/DeviceAddress.h"
#include "foundation/util/LivenessToken.h"

namespace ipcam
{

class IHttpChannel;
class IPostData;

class CRtspOverHttpPostChannel
{
public:
    typedef std::function<void(CURL* handle, boost::shared_ptr<IPostData> post)> Setup;
    typedef std::function<bool(const char* line, uint32_t length)> HeaderLineHandler;
    // The running POST failed (a libcurl code, a refusal code or an HTTP
    // status) or ended (0).
    typedef std::function<void(int code, const std::string& text)> EndHandler;
    typedef std::function<void()> WakeFunction;

    static constexpr unsigned kConnectTimeoutSeconds = 9;
    // Bytes kept for a rewind before acceptance; beyond it the POST can no
    // longer be repeated (a rewind then fails the transfer).
    static constexpr std::size_t kMaxReplayBytes = 64 * 1024;

    // channel: the HTTP channel to run on (owned); null makes a
    // "CurlContinuousEx" channel with the credentials and the mode.
    CRtspOverHttpPostChannel(const std::string& url, const SHttpCredentials& credentials, int authMode,
                             HeaderLineHandler headerHandler, Setup setup, EndHandler end = EndHandler(),
                             WakeFunction wake = WakeFunction(), IHttpChannel* channel = nullptr);
    ~CRtspOverHttpPostChannel();
    CRtspOverHttpPostChannel(const CRtspOverHttpPostChannel&) = delete;
    CRtspOverHttpPostChannel& operator=(const CRtspOverHttpPostChannel&) = delete;

    void Send(const std::string& text);
    // The URL of POSTs started from now on.
    void SetUrl(const std::string& url) { m_url = url; }
    // Called by the transport's setup: the declared body length of the POST
    // being started (0: none) and the renewal threshold (0: the
    // declared length).
    void SetBodyLimit(uint32_t declaredLength, uint32_t renewAt);
    // The camera answered something sent on the running POST.
    void Accepted();
    // Renews a POST whose budget is spent; run outside libcurl's callbacks.
    void Service();
    // The camera closed the running POST's connection (libcurl does not
    // notice while the upload is paused): looks at the socket without
    // reading it. False while it is open, has bytes to read, or there is
    // none.
    bool PeerClosed(std::string& why) const;

    // libcurl's callbacks (user data: this object).
    static size_t ReadBody(char* buffer, size_t size, size_t count, void* self);
    static int SeekBody(void* self, curl_off_t offset, int origin);
    bool OnError(uint16_t code, const char* text, uint32_t length);

    IHttpChannel* GetHttpChannel() const { return m_channel; }
    bool IsStarted() const { return m_started; }
    bool HasEnded() const { return m_ended; }
    uint32_t PostsStarted() const { return m_postsStarted; }
    std::size_t QueuedBytes() const;
    uint32_t BytesOnCurrentPost() const { return m_sentOnPost; }

    // 0 when the GET's 200 said version "1.0", 1 for "1.1"; read by the
    // transport's setup.
    int m_httpVersion = 1;

private:
    void StartPost();
    size_t Read(char* buffer, size_t wanted);
    void RequestService();

    std::string m_url;
    std::deque<std::string> m_queue;
    uint32_t m_offset = 0;
    boost::shared_ptr<IPostData> m_postData;
    IHttpChannel* m_channel;
    HeaderLineHandler m_headerHandler;
    Setup m_setup;
    EndHandler m_endHandler;
    WakeFunction m_wake;

    bool m_started = false;
    bool m_ended = false;
    uint32_t m_postsStarted = 0;
    uint32_t m_budget = 0;         // bytes this POST may carry, 0: no limit
    uint32_t m_sentOnPost = 0;     // bytes read by libcurl on this POST
    bool m_budgetSpent = false;
    bool m_drained = false;        // libcurl asked for more after the budget
    bool m_accepted = false;
    std::string m_unconfirmed;     // read, not yet known to be taken
    CLivenessToken m_alive;
};

} // namespace ipcam
