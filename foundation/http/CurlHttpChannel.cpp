/*
 * Runs HTTP requests on a libcurl easy handle that a channel keeps from request to request.
 * StartRequest checks that the channel is idle, and Begin stores the handlers, sets the handle up
 * and gives it to the request executor, which must be installed by then. While the transfer runs,
 * libcurl calls the static header and body functions with the channel as context; the end comes
 * back through m_done into OnComplete and Complete, which reset the channel and then call the data
 * or the error handler. A start that cannot run is reported later, through the delayed executor.
 */
#include "foundation/http/CurlHttpChannel.h"

#include "foundation/http/RequestBody.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/Log.h"

#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace ipcam
{

namespace
{

const char kAcceptKey[] = "AcceptHttpCode=";
const size_t kAcceptKeyLength = sizeof(kAcceptKey) - 1;
const char kZeroByte[1] = {0};

// libcurl refuses time-outs above INT_MAX / 1000 seconds (and negative longs
// on 32-bit targets) and then keeps the previous value: clamp instead.
long CurlSeconds(unsigned seconds)
{
    // With a 32-bit int the limit is 2147483, so 3000000 seconds become 2147483. Zero passes
    // unchanged, and libcurl reads a zero total time-out as no limit.
    const unsigned limit = static_cast<unsigned>(INT_MAX / 1000);
    return static_cast<long>(seconds > limit ? limit : seconds);
}

long CurlAuthFor(int authMode)
{
    if (authMode == 1)
        return static_cast<long>(CURLAUTH_BASIC);
    if (authMode == 2)
        return static_cast<long>(CURLAUTH_DIGEST);
    return static_cast<long>(CURLAUTH_ANY);
}

// "AcceptHttpCode=<status>" entries of the options text: a long as strtol
// reads it, whose low 16 bits are the status; statuses outside 100..599 are
// ignored.
std::vector<unsigned short> ParseAcceptedStatuses(const std::string& options)
{
    static const SIntegerRules kLongRules = LeadingIntegerRules(LONG_MIN, LONG_MAX);
    std::vector<unsigned short> statuses;
    size_t from = 0;
    while (from + kAcceptKeyLength <= options.size())
    {
        const size_t at = options.find(kAcceptKey, from);
        if (at == std::string::npos)
            break;
        long long value = 0;
        if (ReadInteger(options.c_str() + at + kAcceptKeyLength, kLongRules, value))
        {
            // Going through unsigned keeps the mask well defined for negative numbers. 65736 gives
            // 200 and is kept; -1 gives 65535 and is dropped by the range check.
            const unsigned short status = static_cast<unsigned short>(static_cast<unsigned long long>(value) & 0xFFFFu);
            if (status >= 100 && status <= 599)
                statuses.push_back(status);
        }
        from = at + kAcceptKeyLength + 1;
    }
    return statuses;
}

} // namespace

uint16_t HttpStatusOfLine(const char* line, size_t length)
{
    // "HTTP/1.1 200 OK" and also "HTTP/2 200": the status follows the first
    // space after the version.
    if (length < 12 || std::strncmp(line, "HTTP/", 5) != 0)
        return 0;
    // In "HTTP/1.1 200 OK" the scan stops at index 8 and the digits are at 9 to 11; in "HTTP/2
    // 200" it stops at 6. The line has no terminating zero, so length bounds the reads.
    size_t at = 5;
    while (at < length && at < 16 && line[at] != ' ')
        ++at;
    if (at + 3 >= length || line[at] != ' ')
        return 0;
    static const SIntegerRules kThreeDigits{0, 999, nullptr, false, false};
    long long status = 0;
    return ReadInteger(line + at + 1, 3, kThreeDigits, status) ? static_cast<uint16_t>(status) : 0;
}

std::string UrlForLog(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t pathStart = url.find_first_of("/?#", hostStart);
    // The last @ before the path ends the user part, so a password that itself contains @ goes as
    // a whole: "u:p@w@cam/x@y" becomes "cam/x@y".
    const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

CCurlHttpChannel::CCurlHttpChannel(const SHttpCredentials& credentials, int authMode, const std::string& options)
    : m_handle(MakeCurlHandle()),
      m_redirected(-1),
      m_httpStatus(0),
      m_requestId(0),
      m_accepted(ParseAcceptedStatuses(options)),
      m_refusalTaskId(-1),
      m_refusalStatus(65535),
      m_executor(&GetDelayedExecutor()),
      m_completing(false),
      m_reportingRefusal(false),
      m_callbackFailed(false),
      m_nextBusyKey(1)
{
    std::memset(m_errorBuffer, 0, sizeof(m_errorBuffer));
    CURL* h = m_handle.get();
    // libcurl keeps this pointer and writes to it during transfers, so the destructor has to take
    // the handle out of the executor before the buffer goes.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials.password.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A camera-given URL or redirect never reaches another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Cameras present self-signed certificates; a pinned key can be set.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CurlAuthFor(authMode));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::CollectBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CCurlHttpChannel::ReadHeader);
    // The call is virtual, so CCurlContinuousChannelEx gets its own completion although the
    // function is built here. It holds a bare this: the executor must drop it before the channel
    // goes.
    m_done = [this](CURLcode code) { return OnComplete(code); };
}

CCurlHttpChannel::~CCurlHttpChannel()
{
    // Posted reports cannot be withdrawn, so they are switched off through the token. Then Cancel
    // withdraws the transfer and the scheduled reports, whose functions hold a bare this.
    m_alive.End();
    Cancel();
}

// Wiring of the event road: see README, "Roads through the code".
void CCurlHttpChannel::UseStreamingWriter()
{
    // Replaces CollectBody, so m_body stays empty while pieces arrive. Complete still adds its
    // zero byte, and on success the data handler gets a last call with that one byte, length 1.
    curl_easy_setopt(m_handle.get(), CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::StreamBody);
    curl_easy_setopt(m_handle.get(), CURLOPT_WRITEDATA, this);
}

// Null goes back to the process-wide executor. Cancel hands task ids to the current executor, so
// change it only while no report is pending.
void CCurlHttpChannel::SetDelayedExecution(IDelayedExecution* executor)
{
    m_executor = executor ? executor : &GetDelayedExecutor();
}

// Option 0 allows (true) or forbids (false) reuse of an open connection; libcurl's flag has the
// opposite sense. Other numbers are ignored.
void CCurlHttpChannel::SetOption(int option, bool value)
{
    if (option == 0)
        curl_easy_setopt(m_handle.get(), CURLOPT_FRESH_CONNECT, value ? 0L : 1L);
}

void CCurlHttpChannel::SetCredential(int which, const std::string& value)
{
    if (which == 1)
        curl_easy_setopt(m_handle.get(), CURLOPT_USERNAME, value.c_str());
    else if (which == 2)
        curl_easy_setopt(m_handle.get(), CURLOPT_PASSWORD, value.c_str());
}

void CCurlHttpChannel::SetPinnedPublicKey(const std::string& pin)
{
    m_pin = pin;
    curl_easy_setopt(m_handle.get(), CURLOPT_PINNEDPUBLICKEY, m_pin.empty() ? nullptr : m_pin.c_str());
}

void CCurlHttpChannel::StartRequest(const std::string& url, unsigned connectTimeoutSeconds,
                                    unsigned totalTimeoutSeconds, HttpSetupFunction setup,
                                    HttpHeaderLineHandler headerHandler, HttpDataHandler dataHandler,
                                    HttpErrorHandler errorHandler)
{
    if (!IsIdle())
    {
        RefuseBusy(errorHandler);
        return;
    }
    Begin(url, connectTimeoutSeconds, totalTimeoutSeconds, setup, headerHandler, dataHandler, errorHandler);
}

void CCurlHttpChannel::Begin(const std::string& url, unsigned connectTimeoutSeconds, unsigned totalTimeoutSeconds,
                             const HttpSetupFunction& setup, const HttpHeaderLineHandler& headerHandler,
                             const HttpDataHandler& dataHandler, const HttpErrorHandler& errorHandler)
{
    CURL* h = m_handle.get();
    m_url = url;
    m_headerHandler = headerHandler;
    m_dataHandler = dataHandler;
    m_errorHandler = errorHandler;
    m_callbackFailed = false;
    m_errorBuffer[0] = 0;
    // Runs before the options below, so time-outs and a URL set by the setup function are
    // overwritten by the arguments.
    if (setup)
        setup(h);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CurlSeconds(connectTimeoutSeconds));
    // Always set: a request never inherits the previous request's limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, CurlSeconds(totalTimeoutSeconds));
    curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());

    m_requestId = FindHttpRequestExecutor().AddRequest(m_handle, m_done);
    if (m_requestId >= 1)
        return;
    // m_url stays set and holds the refused request until the report, about 10 seconds later, has
    // gone through Complete. A start in between is refused as busy.
    m_requestId = 0;
    m_refusalStatus = kHttpStatusExecutorFull;
    m_refusalTaskId = m_executor->ScheduleAfterMs(kRefusalDelayMs, [this]() { ReportRefusal(); });
    if (m_refusalTaskId < 1)
    {
        // The scheduler is full as well: report on the next loop pass.
        m_refusalTaskId = -1;
        LogMessage(LogWarning, "HTTP channel: request to %s refused and its report could not be scheduled.",
                   UrlForLog(m_url).c_str());
        m_executor->Post(m_alive.Guard([this]() -> bool {
            if (!IsIdle())
                ReportRefusal();
            return false;
        }));
    }
}

void CCurlHttpChannel::RefuseBusy(const HttpErrorHandler& errorHandler)
{
    // The request in flight keeps its handlers; the refused caller hears of
    // the refusal through its own error handler.
    LogMessage(LogWarning, "HTTP channel busy with %s; a new request was refused.", UrlForLog(m_url).c_str());
    if (!errorHandler)
        return;
    const HttpErrorHandler handler = errorHandler;
    // The report function is built before its task id is known, so it finds its own map entry by
    // this key.
    const uint32_t key = m_nextBusyKey++;
    auto report = [this, handler, key]() {
        // The entry goes first, so a Cancel made by the handler does not try to withdraw the task
        // that is running.
        m_busyReports.erase(key);
        handler(kHttpStatusChannelBusy, kZeroByte, 1);
    };
    const int id = m_executor->ScheduleAfterMs(kRefusalDelayMs, report);
    if (id >= 1)
    {
        m_busyReports[key] = id;
        return;
    }
    // Scheduler full: report on the next loop pass instead.
    m_busyReports[key] = -1;
    // A posted call cannot be withdrawn. The entry with -1 is its permission to run:
    // CancelRefusalReports clears the map, and the call then finds no key and stays silent.
    m_executor->Post(m_alive.Guard([this, report, key]() -> bool {
        if (m_busyReports.find(key) != m_busyReports.end())
            report();
        return false;
    }));
}

void CCurlHttpChannel::CancelRefusalReports()
{
    if (m_refusalTaskId >= 1)
        m_executor->Cancel(m_refusalTaskId);
    m_refusalTaskId = -1;
    for (const auto& entry : m_busyReports)
    {
        if (entry.second >= 1)
            m_executor->Cancel(entry.second);
    }
    m_busyReports.clear();
}

// Feeds the refusal through OnComplete, so a refused request ends on the same path as a failed
// transfer. The flag tells Complete that code 100 comes from here and not from libcurl.
void CCurlHttpChannel::ReportRefusal()
{
    m_refusalTaskId = -1;
    m_reportingRefusal = true;
    try
    {
        OnComplete(static_cast<CURLcode>(kRefusalCode));
    }
    catch (...)
    {
        m_reportingRefusal = false;
        throw;
    }
    m_reportingRefusal = false;
}

void CCurlHttpChannel::Cancel()
{
    const bool holding = !IsIdle();
    if (m_requestId >= 1)
    {
        // This lookup does not throw, because a channel may be destroyed after the executor, which
        // has then dropped its slots. Without its slot, a completion already posted finds nothing
        // to finish.
        if (CCurlHttpRequestExe* executor = TryFindHttpRequestExecutor())
            executor->RemoveRequest(m_requestId);
    }
    CancelRefusalReports();
    // A cancelled channel is always idle, also when an executor-full report
    // was still holding the refused request.
    if (holding)
        Reset();
}

// Makes the channel idle again. The status goes back to 0 so that the next request does not start
// with an old one; local address, redirect result and effective URL are kept.
void CCurlHttpChannel::Reset()
{
    m_requestId = 0;
    m_url.clear();
    m_dataHandler.clear();
    m_errorHandler.clear();
    m_body.clear();
    m_httpStatus = 0;
}

unsigned CCurlHttpChannel::GetReadPauseCode()
{
    return CURL_READFUNC_PAUSE;
}

// Lifts the pause in both directions. libcurl may deliver held-back data from inside this call, so
// the handlers can run before it returns.
void CCurlHttpChannel::Resume()
{
    curl_easy_pause(m_handle.get(), CURLPAUSE_CONT);
}

void CCurlHttpChannel::PauseReceive()
{
    curl_easy_pause(m_handle.get(), CURLPAUSE_RECV);
}

namespace
{

// Sockets libcurl opened for watched channels, each with a serial: a number
// that libcurl closed and the system gave out again is told apart. Only the
// loop thread opens and closes them (the request executor, which closes the
// last ones, is gone before the module's statics).
std::map<int, uint64_t>& OpenSockets()
{
    static std::map<int, uint64_t> sockets;
    return sockets;
}

uint64_t g_nextSocketSerial = 1;

curl_socket_t OpenWatchedSocket(void*, curlsocktype, curl_sockaddr* address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    OpenSockets()[fd] = g_nextSocketSerial++;
    return fd;
}

int CloseWatchedSocket(void*, curl_socket_t fd)
{
    OpenSockets().erase(fd);
    return ::close(fd);
}

} // namespace

// libcurl calls this for a newly created socket before it connects, so after several addresses or
// redirects the last socket counts. A reused connection gives no call, and the earlier note stays.
int CCurlHttpChannel::NoteSocket(void* self, curl_socket_t socket, curlsocktype)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const auto it = OpenSockets().find(socket);
    channel->m_watchedSocket = it != OpenSockets().end() ? socket : -1;
    channel->m_watchedSerial = it != OpenSockets().end() ? it->second : 0;
    return CURL_SOCKOPT_OK;
}

void CCurlHttpChannel::WatchConnection()
{
    // The open and close functions take no channel: a connection may be
    // closed after its channel is gone.
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenWatchedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseWatchedSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &CCurlHttpChannel::NoteSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
}

bool CCurlHttpChannel::PeerClosed(std::string& why) const
{
    if (m_requestId < 1 || m_watchedSocket < 0)
        return false;
    const auto it = OpenSockets().find(m_watchedSocket);
    if (it == OpenSockets().end() || it->second != m_watchedSerial)
        return false;
    char byte = 0;
    // One byte is peeked and left for libcurl. 0 is an orderly close by the peer; a positive count
    // means data is waiting, and a close behind that data shows only after libcurl has read it.
    const ssize_t n = ::recv(m_watchedSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
    {
        why = "connection closed by the peer";
        return true;
    }
    // These errors mean nothing to read yet, an interrupted call or a connection still being made;
    // the others count as its end.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN)
    {
        why = std::string("connection: ") + std::strerror(errno);
        return true;
    }
    return false;
}

const std::string& CCurlHttpChannel::GetLocalAddress()
{
    return m_localAddress;
}

bool CCurlHttpChannel::WasRedirected()
{
    return m_redirected == 1;
}

// Takes the status given to an error handler. The libcurl codes here are 7, 28 and 35; HTTP
// statuses start at 100 and cannot match them.
bool CCurlHttpChannel::IsRetriableError(unsigned short code)
{
    return code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR;
}

boost::shared_ptr<IPutData> CCurlHttpChannel::CreatePutData()
{
    return boost::make_shared<CCurlPutData>();
}

boost::shared_ptr<IPostData> CCurlHttpChannel::CreatePostData()
{
    return boost::make_shared<CCurlPostData>();
}

boost::shared_ptr<IHttpHeaders> CCurlHttpChannel::CreateHeaders(const std::vector<std::string>& lines)
{
    // The headers object outliving its channel applies itself to nothing.
    std::weak_ptr<CURL> weak = m_handle;
    boost::function<CURL*()> source = [weak]() -> CURL* {
        CurlHandle handle = weak.lock();
        return handle.get();
    };
    return boost::make_shared<CCurlHttpHeaders>(source, lines);
}

bool CCurlHttpChannel::OnComplete(CURLcode code)
{
    return Complete(code, false);
}

// Turns the end of a request into one handler call. An accepted status goes to the data handler.
// Otherwise the error handler gets the libcurl code, m_refusalStatus or the HTTP status: a
// time-out arrives as 28, a missing page as 404.
bool CCurlHttpChannel::Complete(CURLcode code, bool withErrorText)
{
    m_refusalTaskId = -1;
    const bool refusal = m_reportingRefusal && static_cast<int>(code) == kRefusalCode;
    // Lets handlers read the body as C text. The zero is counted: a reply of 5 bytes is handed
    // over with length 6, an empty one with length 1.
    m_body.push_back(0);
    const unsigned length = static_cast<unsigned>(m_body.size());

    // Raised while the handler runs and lowered on the way out, also by an exception. It is
    // written after the handler returns, so the handler must not destroy the channel; IsCompleting
    // shows this state.
    struct SCompleting
    {
        explicit SCompleting(bool& flag) : m_flag(flag) { m_flag = true; }
        ~SCompleting() { m_flag = false; }
        bool& m_flag;
    } completing(m_completing);

    uint16_t status = 0;
    bool failed = code != CURLE_OK;
    if (failed)
    {
        status = refusal ? m_refusalStatus : static_cast<uint16_t>(code);
    }
    else
    {
        // The status libcurl read (also right for HTTP/2); the last status
        // line seen when libcurl has none.
        long response = 0;
        if (curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &response) == CURLE_OK && response > 0 &&
            response < 65536)
            m_httpStatus = static_cast<uint16_t>(response);
        status = m_httpStatus;
        bool accepted = status == 200 || status == 204;
        for (unsigned short s : m_accepted)
            accepted = accepted || s == status;
        if (accepted)
        {
            CURL* h = m_handle.get();
            if (m_localAddress.empty())
            {
                char* ip = nullptr;
                if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip)
                    m_localAddress = ip;
            }
            char* effective = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective)
                effective = nullptr;
            if (m_redirected == -1)
                m_redirected = (effective && m_url != effective) ? 1 : 0;
            m_effectiveUrl = effective ? effective : m_url;
            HttpDataHandler handler;
            // Handler and body move to locals and Reset runs before the call. The handler thus
            // finds an idle channel and may start the next request, which overwrites the members
            // but not what is in use here.
            handler.swap(m_dataHandler);
            bool result = false;
            std::vector<char> body;
            body.swap(m_body);
            Reset();
            if (handler)
                result = handler(body.data(), length);
            return result;
        }
        failed = true;
    }

    HttpErrorHandler handler;
    handler.swap(m_errorHandler);
    std::vector<char> body;
    body.swap(m_body);
    // Copied now because a retry started by the handler clears m_errorBuffer in Begin. Its length
    // does not count a terminating zero, unlike that of the body.
    std::string errorText;
    if (withErrorText)
        errorText.assign(m_errorBuffer, strnlen(m_errorBuffer, sizeof(m_errorBuffer)));
    Reset();
    if (!handler)
        return false;
    if (withErrorText)
        return handler(status, errorText.c_str(), static_cast<unsigned>(errorText.size()));
    const bool result = handler(status, body.data(), length);
    // After a receive error (56) the handler's answer is replaced by true. With error text, the
    // return above passes on the handler's own answer.
    return status == CURLE_RECV_ERROR ? true : result;
}

// Returning n lets the transfer go on; another value makes libcurl end it with write error 23,
// which reaches the error handler through Complete. For an empty piece 0 equals n and aborts
// nothing.
size_t CCurlHttpChannel::CollectBody(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    if (n == 0)
        return 0;
    try
    {
        if (channel->m_body.size() + n > kMaxCollectedBody)
        {
            LogMessage(LogWarning, "HTTP channel: reply from %s exceeds %u bytes; transfer aborted.",
                       UrlForLog(channel->m_url).c_str(), static_cast<unsigned>(kMaxCollectedBody));
            return 0;
        }
        channel->m_body.insert(channel->m_body.end(), data, data + n);
        return n;
    }
    catch (const std::exception& e)
    {
        channel->m_callbackFailed = true;
        LogMessage(LogWarning, "HTTP channel: '%s' while receiving %s; transfer aborted.", e.what(),
                   UrlForLog(channel->m_url).c_str());
        return 0;
    }
}

// Hands pieces over as they come, with no size limit because nothing is stored. This happens
// before Complete has judged the status, so the body of a 404 reply reaches the data handler too.
size_t CCurlHttpChannel::StreamBody(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    try
    {
        if (channel->m_dataHandler && n > 0)
            channel->m_dataHandler(data, static_cast<unsigned>(n));
        return n;
    }
    catch (const std::exception& e)
    {
        channel->m_callbackFailed = true;
        LogMessage(LogWarning, "HTTP channel: data handler of %s raised '%s'; transfer aborted.",
                   UrlForLog(channel->m_url).c_str(), e.what());
    }
    catch (...)
    {
        channel->m_callbackFailed = true;
        LogMessage(LogWarning, "HTTP channel: data handler of %s raised; transfer aborted.",
                   UrlForLog(channel->m_url).c_str());
    }
    return n == 0 ? 1 : 0; // anything but n aborts the transfer
}

// libcurl calls this for each header line, also those of redirects and authentication rounds, so
// m_httpStatus ends with the last status line. The line has no terminating zero.
size_t CCurlHttpChannel::ReadHeader(char* data, size_t size, size_t count, void* self)
{
    CCurlHttpChannel* channel = static_cast<CCurlHttpChannel*>(self);
    const size_t n = size * count;
    const uint16_t status = HttpStatusOfLine(data, n);
    if (status != 0)
        channel->m_httpStatus = status;
    try
    {
        if (channel->m_headerHandler)
            channel->m_headerHandler(data, static_cast<unsigned>(n));
        return n;
    }
    catch (const std::exception& e)
    {
        channel->m_callbackFailed = true;
        LogMessage(LogWarning, "HTTP channel: header handler of %s raised '%s'; transfer aborted.",
                   UrlForLog(channel->m_url).c_str(), e.what());
    }
    catch (...)
    {
        channel->m_callbackFailed = true;
        LogMessage(LogWarning, "HTTP channel: header handler of %s raised; transfer aborted.",
                   UrlForLog(channel->m_url).c_str());
    }
    return n == 0 ? 1 : 0;
}

CCurlContinuousChannel::CCurlContinuousChannel(const SHttpCredentials& credentials, int authMode)
    : CCurlHttpChannel(credentials, authMode, std::string())
{
    UseStreamingWriter();
}

// The caller's total time-out is dropped because it would cut a healthy stream; libcurl takes the
// 0 as no limit.
void CCurlContinuousChannel::StartRequest(const std::string& url, unsigned connectTimeoutSeconds,
                                          unsigned /*totalTimeoutSeconds*/, HttpSetupFunction setup,
                                          HttpHeaderLineHandler headerHandler, HttpDataHandler dataHandler,
                                          HttpErrorHandler errorHandler)
{
    CCurlHttpChannel::StartRequest(url, connectTimeoutSeconds, 0, setup, headerHandler, dataHandler, errorHandler);
}

// Unlike CCurlContinuousChannel this kind keeps the caller's total time-out, so a caller that
// wants an endless stream has to pass 0.
CCurlContinuousChannelEx::CCurlContinuousChannelEx(const SHttpCredentials& credentials, int authMode)
    : CCurlHttpChannel(credentials, authMode, std::string())
{
    UseStreamingWriter();
}

bool CCurlContinuousChannelEx::OnComplete(CURLcode code)
{
    return Complete(code, true);
}

// Kinds are compared exactly, with case; null counts as an empty name and raises. The caller owns
// the new channel. The options text reaches the plain kind only.
IHttpChannel* CreateHttpChannel(const char* kind, const SHttpCredentials& credentials, int authMode,
                                const std::string& options)
{
    const std::string name = kind ? kind : "";
    if (name == "cURL")
        return new CCurlHttpChannel(credentials, authMode, options);
    if (name == "CurlContinuous")
        return new CCurlContinuousChannel(credentials, authMode);
    if (name == "CurlContinuousEx")
        return new CCurlContinuousChannelEx(credentials, authMode);
    throw std::invalid_argument(name + " is an unknown channel type.");
}

} // namespace ipcam
