/*
 * Runs one HTTP download on the shared request executor and reports its end as a single number.
 * The constructor sets up the handle and registers it; while libcurl runs, WriteSink passes the
 * body to the caller's sink and ReadStatus follows the header lines, stopping a redirect that
 * RedirectAllowed rejects. OnDone then turns the outcome into the completion's result. If the
 * executor takes no more transfers, OnDone is reached through a delayed task or a posted call
 * instead. libcurl and these calls hold a plain pointer to the transfer, so the destructor
 * withdraws them.
 */
#include "foundation/http/FileTransfer.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace ipcam
{
namespace detail
{

namespace
{

// The host part of a URL in lower case, the URL read relative to base when
// one is given; empty when it has none.
std::string HostOfUrl(const std::string& url, const char* base = nullptr)
{
    std::string host;
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return host;
    char* part = nullptr;
    if ((base == nullptr || curl_url_set(parsed, CURLUPART_URL, base, 0) == CURLUE_OK) &&
        curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr)
    {
        host = ToLowerAscii(part);
    }
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

} // namespace

CCurlHttpFileTransfer::CCurlHttpFileTransfer(const std::string& url, const SHttpCredentials& credentials,
                                             const Sink& sink, const Completion& completion,
                                             IDelayedExecution* executor, const std::string& pinnedPublicKey)
    : m_sink(sink),
      m_completion(completion),
      m_requestId(-1),
      m_handle(MakeCurlHandle()),
      m_refusalTaskId(-1),
      m_httpStatus(-200),
      m_executor(executor ? executor : &GetDelayedExecutor()),
      m_url(url),
      m_username(credentials.username),
      m_password(credentials.password),
      m_pin(pinnedPublicKey),
      m_host(HostOfUrl(url))
{
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERNAME, m_username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Cameras present self-signed certificates; a pinned key is checked.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!m_pin.empty())
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, m_pin.c_str());
    // Several methods allowed: libcurl asks without a login first and
    // answers the server's challenge, so no password goes out before one.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // There is no limit on the total time, so a long download may run on; it fails once it stays
    // below 1 byte per second for 30 seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CCurlHttpFileTransfer::WriteSink);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CCurlHttpFileTransfer::ReadStatus);
    curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());

    m_requestId = FindHttpRequestExecutor().AddRequest(m_handle, [this](CURLcode code) { return OnDone(code); });
    if (m_requestId >= 1)
        return;
    // The refusal is reported later, not from inside the constructor, so the completion never runs
    // before the caller has its object.
    m_refusalTaskId = m_executor->ScheduleAfterMs(CCurlHttpChannel::kRefusalDelayMs, [this]() {
        OnDone(static_cast<CURLcode>(kExecutorFullCode));
    });
    if (m_refusalTaskId < 1)
    {
        m_refusalTaskId = -1;
        LogMessage(LogWarning, "File transfer of %s refused; the scheduler is full as well.",
                   UrlForLog(m_url).c_str());
        // Reported on the next loop pass instead, never left unanswered.
        m_executor->Post(m_alive.Guard([this]() -> bool {
            // The id stays -1 until OnDone sets it to 0, so a refusal already reported is not
            // reported again.
            if (m_requestId < 0)
                OnDone(static_cast<CURLcode>(kExecutorFullCode));
            return false;
        }));
    }
}

// Ending the token first disarms a posted refusal report. The ids show what else is outstanding:
// OnDone resets both, so a finished transfer cancels and removes nothing.
CCurlHttpFileTransfer::~CCurlHttpFileTransfer()
{
    m_alive.End();
    if (m_refusalTaskId >= 1)
        m_executor->Cancel(m_refusalTaskId);
    if (m_requestId >= 1)
    {
        // The executor may already be gone at shutdown; this lookup then gives null and does not
        // throw, as a destructor needs.
        if (CCurlHttpRequestExe* executor = TryFindHttpRequestExecutor())
            executor->RemoveRequest(m_requestId);
    }
}

size_t CCurlHttpFileTransfer::WriteSink(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpFileTransfer* transfer = static_cast<CCurlHttpFileTransfer*>(self);
    const size_t n = size * count;
    // Without a sink the body is counted as taken and dropped, and the download still runs to its
    // end.
    if (!transfer->m_sink)
        return n;
    try
    {
        return transfer->m_sink(data, static_cast<unsigned>(n));
    }
    catch (const std::exception& e)
    {
        LogMessage(LogWarning, "File transfer of %s: sink raised '%s'; download aborted.",
                   UrlForLog(transfer->m_url).c_str(), e.what());
    }
    catch (...)
    {
        LogMessage(LogWarning, "File transfer of %s: sink raised; download aborted.",
                   UrlForLog(transfer->m_url).c_str());
    }
    // libcurl aborts when the returned count differs from the one it offered, so an empty piece
    // needs 1 and any other needs 0. The exception itself must not pass through libcurl's C code.
    return n == 0 ? 1 : 0;
}

size_t CCurlHttpFileTransfer::ReadStatus(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpFileTransfer* transfer = static_cast<CCurlHttpFileTransfer*>(self);
    const size_t n = size * count;
    const uint16_t status = HttpStatusOfLine(data, n);
    // One download can bring several responses, such as a 401 challenge and then a 200. Each
    // status line starts afresh, so a Location from an earlier response cannot be held against a
    // later one.
    if (status != 0)
    {
        transfer->m_httpStatus = status;
        transfer->m_location.clear();
    }
    else if (n > 9 && StartsWithNoCase(std::string_view(data, n), "Location:"))
    {
        // Skips the 9 characters of "Location:" and trims the rest: for "Location: /a" with its CR
        // LF, n is 14, begin ends at 10 and end at 12, leaving "/a".
        size_t begin = 9;
        size_t end = n;
        while (begin < end && (data[begin] == ' ' || data[begin] == '\t'))
            ++begin;
        while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' '))
            --end;
        transfer->m_location.assign(data + begin, end - begin);
    }
    // The empty line ends a response's header: a redirect is looked at
    // before libcurl follows it.
    const bool headerEnd = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    // Returning 0 for a non-empty line makes libcurl fail the transfer with its write error, which
    // OnDone passes on as the result. A 3xx without a Location, such as 304, goes through.
    if (headerEnd && transfer->m_httpStatus >= 300 && transfer->m_httpStatus < 400 &&
        !transfer->m_location.empty() && !transfer->RedirectAllowed())
        return 0;
    return n;
}

bool CCurlHttpFileTransfer::RedirectAllowed()
{
    // The target as libcurl resolves it: relative to the URL being fetched.
    char* current = nullptr;
    curl_easy_getinfo(m_handle.get(), CURLINFO_EFFECTIVE_URL, &current);
    const std::string host = current != nullptr ? HostOfUrl(m_location, current) : std::string();
    // Only the host is compared, so another path or port on it passes. A target without a readable
    // host is refused.
    if (!host.empty() && host == m_host)
        return true;
    LogMessage(LogWarning, "File transfer of %s: redirect to %s refused; it leaves the camera's host.",
               UrlForLog(m_url).c_str(), UrlForLog(m_location).c_str());
    return false;
}

// Clears both ids before calling out, since the completion may destroy this object; no member may
// be touched after it returns.
bool CCurlHttpFileTransfer::OnDone(CURLcode code)
{
    m_refusalTaskId = -1;
    m_requestId = 0;
    if (!m_completion)
        return false;
    // Called from a copy: the completion may destroy this transfer.
    const Completion completion = m_completion;
    if (code != CURLE_OK)
    {
        completion(static_cast<int>(code));
        return false;
    }
    // libcurl's own response code replaces the status read from the header lines when it has one.
    long response = 0;
    if (curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &response) == CURLE_OK && response > 0)
        m_httpStatus = static_cast<int>(response);
    // Only 200 becomes 0; another success status such as 206 is reported as 206.
    completion(m_httpStatus == 200 ? 0 : m_httpStatus);
    return false;
}

} // namespace detail
} // namespace ipcam
