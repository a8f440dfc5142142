#pragma once
// The GET side of an RTSP-over-HTTP tunnel: one long-lived GET on an HTTP
// channel of the module's HTTP client, whose response body carries
// everything the camera sends. The HTTP client hands it raw header lines and
// body pieces as they arrive (from inside libcurl's callbacks); it turns each
// response head into a status record and a header map for its head handler,
// passes body pieces to its data handler, transfer errors to its status
// callback, and the end of each transfer to its end handler (from the
// request executor's posted completion, outside libcurl's callbacks). It
// knows nothing about RTSP; its owner (the tunnel transport) gives it the
// handlers.
//
// An answer without an HTTP head (libcurl lets it through as a body: the
// transport allows HTTP/0.9 on its GET for this) is never the stream: its
// first line goes to the status callback once as the refusal's text, with
// CURLE_UNSUPPORTED_PROTOCOL, and none of it reaches the data handler. An
// RTSP server that refuses the tunnel answers so ("RTSP/1.0 400 Bad
// Request").

#include <curl/curl.h>

#include <functional>
#include <string>
#include <vector>

#include "media/transport/TunnelHttpHead.h"

namespace ipcam
{

class IHttpChannel;

class CRtspOverHttpGetChannel
{
public:
    typedef std::function<void(int code, const char* text, uint32_t length)> StatusCallback;
    typedef std::function<bool(const ResponseStatus& status, const HttpHeaderMap& headers)> HeadHandler;
    typedef std::function<bool(const char* data, uint32_t length)> DataHandler;
    typedef std::function<void(CURL* handle)> Setup;
    // The transfer ended: 0 when the body simply ended, else the HTTP status
    // the transfer ended with (a status the head handler has already seen).
    typedef std::function<void(int status)> EndHandler;

    static constexpr unsigned kConnectTimeoutSeconds = 9;
    // The most of a head-less answer's first line that is looked at.
    static constexpr std::size_t kHeadlessLineMax = 200;

    // The HTTP channel is not owned; it must outlive this object.
    CRtspOverHttpGetChannel(const std::string& url, HeadHandler head, DataHandler data, Setup setup,
                            IHttpChannel* channel, StatusCallback status, EndHandler end = EndHandler());
    // Cancels the request and reports "closed" (0) to the status callback.
    ~CRtspOverHttpGetChannel();
    CRtspOverHttpGetChannel(const CRtspOverHttpGetChannel&) = delete;
    CRtspOverHttpGetChannel& operator=(const CRtspOverHttpGetChannel&) = delete;

    // Starts (or starts again) the GET; url replaces the URL when not empty.
    void Start(const std::string& url = std::string());
    // Cancels the running GET without a report.
    void Cancel();

    // The HTTP channel's handlers.
    bool OnHeaderLine(const char* line, uint32_t length);
    bool OnData(const char* data, uint32_t length);
    bool OnError(uint16_t code, const char* text, uint32_t length);

    const std::string& GetUrl() const { return m_url; }
    const ResponseStatus& GetStatus() const { return m_status; }
    // Every scheme the WWW-Authenticate lines of the current head offer.
    const std::vector<std::string>& GetChallengeSchemes() const { return m_challenges; }
    IHttpChannel* GetHttpChannel() const { return m_channel; }

    // 3 until a challenge names a scheme, then 1 (basic) or 2 (digest); the
    // transport reads it for its POST.
    int m_authMode = 3;

private:
    // Collects the first line of a head-less answer; reports it once the
    // line is whole, long enough, or the answer ended.
    void TakeHeadless(const char* data, uint32_t length, bool ended);

    IHttpChannel* m_channel;
    StatusCallback m_statusCallback;
    HeadHandler m_headHandler;
    DataHandler m_dataHandler;
    Setup m_setup;
    EndHandler m_endHandler;
    ResponseStatus m_status;
    HttpHeaderMap m_headers;
    std::vector<std::string> m_challenges;
    std::string m_url;
    bool m_headSeen = false;  // this transfer's answer began with a status line
    std::string m_headless;   // the start of a head-less answer
    bool m_headlessReported = false;
};

} // namespace ipcam
