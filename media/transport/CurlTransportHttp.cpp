// The HTTP side of the tunnel transport: opening the tunnel, its URL and
// cookie, the GET and POST request setups, and what the GET's response heads
// and transfer errors mean for the session.

#include "media/transport/CurlTransport.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "foundation/http/IHttpChannel.h"
#include "foundation/http/RequestBody.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"
#include "media/transport/TunnelBase64.h"

namespace transport
{

namespace
{

// libcurl codes for what fails before any transfer.
constexpr int kBadUrlCode = CURLE_URL_MALFORMAT;
constexpr int kNoRandomCode = CURLE_FAILED_INIT;

// The URL's port text: none is 0; else whole digits, ten at most
// (std::invalid_argument), naming 0 to 65535 (std::out_of_range).
uint16_t PortOfText(const std::string& text)
{
    static const SIntegerRules kDigits{0, LLONG_MAX, nullptr, false, false};
    if (text.empty())
        return 0;
    long long value = 0;
    if (text.size() > 10 || !ReadInteger(text, kDigits, value))
        throw std::invalid_argument("stoi");
    if (value > 65535)
        throw std::out_of_range("stoi");
    return static_cast<uint16_t>(value);
}

std::string BracketHost(const std::string& host)
{
    if (host.find(':') != std::string::npos && (host.empty() || host[0] != '['))
        return "[" + host + "]";
    return host;
}

std::string UnbracketHost(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// scheme://authority of an absolute http(s) URL; empty for anything else.
bool SplitHttpUrl(const std::string& url, bool& https, std::string& host, std::string& rest)
{
    std::size_t start = 0;
    if (StartsWithNoCase(url, "https://"))
    {
        https = true;
        start = 8;
    }
    else if (StartsWithNoCase(url, "http://"))
    {
        https = false;
        start = 7;
    }
    else
    {
        return false;
    }
    const std::size_t pathStart = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, pathStart == std::string::npos ? std::string::npos : pathStart - start);
    rest = pathStart == std::string::npos ? std::string("/") : url.substr(pathStart);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;  // no host, or credentials in a redirect target
    std::string hostPart = authority;
    if (hostPart[0] == '[')
    {
        const std::size_t close = hostPart.find(']');
        if (close == std::string::npos)
            return false;
        host = hostPart.substr(1, close - 1);
    }
    else
    {
        host = hostPart.substr(0, hostPart.find(':'));
    }
    return !host.empty();
}

void AppendLine(std::vector<std::string>& lines, const std::string& line)
{
    lines.push_back(line);
}

}  // namespace

// ---------------------------------------------------------------- URL and cookie

std::string CurlTransport::BuildTunnelUrl() const
{
    const uint16_t textPort = PortOfText(m_url.m_port);
    uint16_t port = m_url.m_tunnelPort;
    if (port == 0)
        port = textPort;
    if (port == 0)
        port = m_url.m_transportType == TransportRtspHttps ? 443 : 80;
    return std::string(m_secure ? "https://" : "http://") + BracketHost(m_url.m_host) + ":" + std::to_string(port) +
           "/" + m_url.m_path;
}

std::string CurlTransport::MakeCookie()
{
    uint8_t bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes)
    {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        have += static_cast<std::size_t>(n);
    }
    // A version-4 UUID (RFC 4122): version nibble 4, variant bits 10.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return ipcam::Base64Encode(bytes, sizeof bytes).substr(0, 22);
}

// ---------------------------------------------------------------- opening

int CurlTransport::OpenTunnel()
{
    if (m_get)
    {
        if (!StartGet())
        {
            Queue(SEvent{SEvent::kFail, CURLE_FAILED_INIT, "tunnel GET not started", kConnectionFailed,
                         kConnectionErrorSocket, m_generation});
            return -1;
        }
        return 0;
    }
    std::string url;
    std::string cookie;
    try
    {
        url = BuildTunnelUrl();
    }
    catch (const std::exception&)
    {
        m_state = TunnelNotOpened;
        QueueError(kBadUrlCode, "RTSP tunnel not opened: the port " + m_url.m_port + " is no port number");
        return -1;
    }
    try
    {
        cookie = MakeCookie();
    }
    catch (const std::exception& e)
    {
        m_state = TunnelNotOpened;
        QueueError(kNoRandomCode, std::string("RTSP tunnel not opened: no session cookie (") + e.what() + ")");
        return -1;
    }
    ++m_generation;
    m_state = TunnelOpening;
    m_tunnelUrl = url;
    m_host = UnbracketHost(m_url.m_host);
    m_cookie = cookie;
    m_redirects = 0;
    m_getRestarts = 0;
    m_everEstablished = false;
    m_failed = false;
    m_pendingRedirect.clear();
    m_events.clear();

    const SHttpCredentials credentials(m_url.m_user, m_url.m_password);
    try
    {
        m_getChannel.reset(ipcam::CreateHttpChannel("CurlContinuousEx", credentials, 3, std::string()));
        m_get.reset(new ipcam::CRtspOverHttpGetChannel(
            url,
            [this](const ipcam::ResponseStatus& status, const ipcam::HttpHeaderMap& headers) {
                return OnGetResponseHead(status, headers);
            },
            [this](const char* data, uint32_t length) { return OnGetData(data, length); },
            [this](CURL* handle) { SetupTunnelGet(handle); }, m_getChannel.get(),
            m_alive.Guard([this](int code, const char* text, uint32_t length) {
                OnChannelStatus(code, text, length);
            }),
            [this](int status) {
                Queue(SEvent{SEvent::kGetEnded, status, std::string(), kConnectionWaiting, kConnectionErrorNone,
                             m_generation});
            }));
        m_post.reset(new ipcam::CRtspOverHttpPostChannel(
            url, credentials, m_get->m_authMode, [](const char*, uint32_t) { return false; },
            [this](CURL* handle, boost::shared_ptr<ipcam::IPostData> post) { SetupTunnelPost(handle, post); },
            [this](int code, const std::string& text) {
                Queue(SEvent{SEvent::kPostEnded, code, text, kConnectionWaiting, kConnectionErrorNone,
                             m_generation});
            },
            [this]() { Wake(); }));
    }
    catch (const std::exception& e)
    {
        m_post.reset();
        m_get.reset();
        m_state = TunnelNotOpened;
        QueueError(CURLE_FAILED_INIT, std::string("RTSP tunnel not opened: ") + e.what());
        return -1;
    }
    std::string why;
    if (!StartGet(&why))
    {
        m_post.reset();
        m_get.reset();
        m_state = TunnelNotOpened;
        QueueError(CURLE_FAILED_INIT, "RTSP tunnel not opened: " + why);
        return -1;
    }
    return 0;
}

bool CurlTransport::StartGet(std::string* why)
{
    if (!m_get)
        return false;
    m_firstAttempt = true;
    m_headOk = false;
    m_dataSinceStart = false;
    // A new response never continues the old one's last message.
    m_receive.Clear();
    m_late.clear();
    m_receivePaused = false;
    m_get->Cancel();
    ++m_stats.getStarts;
    try
    {
        m_get->Start(m_tunnelUrl);
    }
    catch (const std::exception& e)
    {
        if (why != nullptr)
            *why = e.what();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- request setups

void CurlTransport::ApplyTls(CURL* handle) const
{
    if (!m_tls.pinnedPublicKey.empty())
    {
        // The pinned key is the check: cameras present self-made
        // certificates for names they do not have.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, m_tls.pinnedPublicKey.c_str());
        return;
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, static_cast<char*>(nullptr));
    if (!m_tls.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_tls.caFile.c_str());
}

void CurlTransport::ApplyHttpVersion(CURL* handle, bool http10) const
{
    // HTTP/2 has no place for a tunnel: its two requests are two HTTP/1
    // connections, one of them an endless upload.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                     static_cast<long>(http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
}

void CurlTransport::SetupTunnelGet(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kCurlBufferSize));
    // Redirects are followed here (OnGetResponseHead), with their checks.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Any scheme the camera names of Basic and Digest, Digest first; nothing
    // before a challenge.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, m_secure ? "https" : "http");
    if (m_secure)
        ApplyTls(handle);
    const bool http10 = !m_secure && OptionValue("http_version") == "1.0";
    ApplyHttpVersion(handle, http10);
    curl_easy_setopt(handle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // An answer without an HTTP status line (an RTSP server that refuses the
    // tunnel with "RTSP/1.0 400 Bad Request") comes through as a head-less
    // body, so that the GET side can report its line; it is never taken for
    // the stream.
    curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED, 1L);

    curl_slist* aliases = curl_slist_append(nullptr, "RTSP/1.0 200 OK");
    if (aliases != nullptr)
    {
        curl_slist_free_all(m_getAliases);
        m_getAliases = aliases;
    }
    curl_easy_setopt(handle, CURLOPT_HTTP200ALIASES, m_getAliases);

    std::vector<std::string> lines;
    if (http10)
        AppendLine(lines, "Host:");
    std::string agent;
    if (!m_options->Find("user_agent", agent))
        agent = kDefaultUserAgent;
    AppendLine(lines, "User-Agent: " + agent);
    AppendLine(lines, "CSeq: 1");
    AppendLine(lines, "x-sessioncookie: " + m_cookie);
    AppendLine(lines, "Accept: application/x-rtsp-tunnelled");
    AppendLine(lines, "Pragma: no-cache");
    AppendLine(lines, "Cache-Control: no-cache");
    curl_slist* headers = nullptr;
    for (const std::string& line : lines)
    {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (next == nullptr)
            break;
        headers = next;
    }
    if (headers != nullptr)
    {
        curl_slist_free_all(m_getHeaders);
        m_getHeaders = headers;
        m_getLines = lines;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_getHeaders);
}

void CurlTransport::SetupTunnelPost(CURL* handle, boost::shared_ptr<ipcam::IPostData> post)
{
    // The scheme the GET's challenge named. Basic goes with the request;
    // Digest needs the POST's own challenge (its nonce): a Digest-only
    // setting would make libcurl send an empty probe first, which a camera
    // that takes the POST without a login never answers. So the body goes at
    // once, and a challenge of the POST is answered with Digest alone.
    const int mode = m_get ? m_get->m_authMode : 3;
    unsigned long auth = CURLAUTH_BASIC | CURLAUTH_DIGEST;
    if (mode == 1)
        auth = CURLAUTH_BASIC;
    else if (mode == 2)
        auth = CURLAUTH_DIGEST | CURLAUTH_ONLY;
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(auth));
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, m_secure ? "https" : "http");
    if (m_secure)
        ApplyTls(handle);
    const bool http10 = (m_post && m_post->m_httpVersion == 0) || OptionValue("http_version") == "1.0";
    ApplyHttpVersion(handle, http10);

    // Both forms declare the body's length: a tunnelling camera reads the
    // POST's body as one Base64 stream, and chunk framing would be read as
    // part of it. The HTTP/1.0 form also leaves out the Host line.
    std::vector<std::string> lines;
    if (http10)
        AppendLine(lines, "Host:");
    AppendLine(lines, "Content-Length: " + std::to_string(kPostLength));
    AppendLine(lines, "Transfer-Encoding:");
    AppendLine(lines, "Expires: Sun, 9 Jan 1972 00:00:00 GMT");
    AppendLine(lines, "Pragma: no-cache");
    AppendLine(lines, "Cache-Control: no-cache");
    AppendLine(lines, "Accept:");
    AppendLine(lines, "CSeq: 1");
    AppendLine(lines, "Expect:");
    AppendLine(lines, std::string("User-Agent: ") + kDefaultUserAgent);
    AppendLine(lines, "x-sessioncookie: " + m_cookie);
    AppendLine(lines, "Content-Type: application/x-rtsp-tunnelled");
    AppendLine(lines, "Pragma: no-cache");
    AppendLine(lines, "Cache-Control: no-cache");
    AppendLine(lines, "Expires: Sun, 9 Jan 1972 00:00:00 GMT");
    // The declared length is what the header says: libcurl then never sends
    // more than the camera expects, and the POST side renews the POST before.
    if (post)
        post->SetHeaders(lines, kPostLength);
    if (m_post)
        m_post->SetBodyLimit(kPostLength, m_postRenewalBytes);
}

// ---------------------------------------------------------------- heads and errors

bool CurlTransport::FollowRedirect(const std::string& location)
{
    if (m_redirects >= kMaxRedirects)
        return false;
    std::string target = location;
    bool https = false;
    std::string host;
    std::string rest;
    if (!SplitHttpUrl(target, https, host, rest))
    {
        // A path on the same server.
        bool currentHttps = false;
        std::string currentHost;
        std::string currentRest;
        if (location.empty() || location[0] != '/' || location.compare(0, 2, "//") == 0 ||
            !SplitHttpUrl(m_tunnelUrl, currentHttps, currentHost, currentRest))
            return false;
        const std::size_t pathStart = m_tunnelUrl.find('/', currentHttps ? 8 : 7);
        target = m_tunnelUrl.substr(0, pathStart) + location;
        if (!SplitHttpUrl(target, https, host, rest))
            return false;
    }
    if (!EqualsNoCase(host, m_host))
        return false;  // only to the camera itself
    if (m_secure && !https)
        return false;  // never from HTTPS back to HTTP
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
            return false;
    ++m_redirects;
    if (https)
        m_secure = true;
    m_pendingRedirect = target;
    return true;
}

bool CurlTransport::OnGetResponseHead(const ipcam::ResponseStatus& status, const ipcam::HttpHeaderMap& headers)
{
    m_headOk = false;
    const uint16_t code = status.code;
    if (code >= 200 && code < 300)
    {
        if (m_post)
            m_post->m_httpVersion = status.version;
        m_headOk = true;
        m_state = TunnelEstablished;
        m_pendingRedirect.clear();
        if (!m_everEstablished)
        {
            m_everEstablished = true;
            QueueStatus(kConnectionEstablished, kConnectionErrorNone);
        }
        return false;
    }
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)
    {
        const auto location = headers.find("Location");
        if (location == headers.end() || location->second.empty())
        {
            QueueError(code, "Curl Transport Get Response : " + status.reason + " (without a Location)");
            return false;
        }
        if (!FollowRedirect(location->second))
            QueueError(code, "Curl Transport Get Response : " + status.reason + " (redirect refused)");
        return false;
    }
    if (code == 401)
    {
        bool digest = false;
        bool basic = false;
        if (m_get)
        {
            for (const std::string& scheme : m_get->GetChallengeSchemes())
            {
                digest = digest || EqualsNoCase(scheme, "Digest");
                basic = basic || EqualsNoCase(scheme, "Basic");
            }
            if (digest)
                m_get->m_authMode = 2;
            else if (basic)
                m_get->m_authMode = 1;
        }
        if (basic && !digest && !m_secure && !m_plainBasicNoticed)
        {
            m_plainBasicNoticed = true;
            Queue(SEvent{SEvent::kNotice, 0, m_tunnelUrl, kConnectionWaiting, kConnectionErrorNone, m_generation});
        }
        if (m_firstAttempt)
        {
            m_firstAttempt = false;
            m_state = TunnelChallenged;
            if (!m_everEstablished)
                QueueStatus(kConnectionWaiting, kConnectionErrorNone);
        }
        else
        {
            m_state = TunnelRefused;
            QueueStatus(kConnectionRefused, kConnectionErrorCredentials);
            QueueError(401, "Unauthorized");
        }
        return false;
    }
    QueueError(code, "Curl Transport Get Response : " + status.reason);
    return false;
}

void CurlTransport::OnChannelStatus(int code, const char* text, uint32_t length)
{
    (void)length;
    if (code == 0)
        return;  // the GET side's "closed"
    const std::string message = text != nullptr ? std::string(text) : std::string();
    if (m_everEstablished && !m_failed)
        Queue(SEvent{SEvent::kFail, code, message, kConnectionFailed, kConnectionErrorLost, m_generation});
    else
        QueueError(code, message);
}

}  // namespace transport
