/*
 * Translates between number schemes: HTTP codes to host statuses, two small codes to HTTP ones,
 * POSIX socket errors to Windows Sockets numbers, and an HTTP status line to its code. The
 * functions keep no state. One range check, 200 to 600, serves both the status-line parser, which
 * passes its -1 on, and the host mapping, which turns that -1 into the network-error status.
 */
#include "foundation/util/StatusCodes.h"

#include <cerrno>
#include <climits>
#include <cstring>

int HttpStatusOrInvalid(const int& status)
{
    return status >= 200 && status <= 600 ? status : -1;
}

int HttpStatusToStatus(unsigned code)
{
    // Tested while still unsigned, so a code above INT_MAX never reaches the cast to int.
    if (code > 600)
        return StatusNetworkError();
    const int status = HttpStatusOrInvalid(static_cast<int>(code));
    return status == -1 ? StatusNetworkError() : status;
}

int MapHttpErrorStatus(const int& code)
{
    switch (code)
    {
    case -1: return 503;
    case 1: return 401;
    default: return -1;
    }
}

int ErrnoToWinsockError(const int& error)
{
    switch (error)
    {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // On Linux EAGAIN has the same value, so it maps here too and a case of its own would not
    // compile.
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // The offset keeps the original number recoverable: ENOENT, 2 on Linux, becomes 12002.
    default: return error + 12000;
    }
}

namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One or more digits from `at`; false when there is none.
bool SkipDigits(const char* line, std::size_t length, std::size_t& at)
{
    const std::size_t start = at;
    while (at < length && IsDigit(line[at]))
        ++at;
    return at > start;
}
} // namespace

int ParseHttpStatusLine(const char* text)
{
    if (text == nullptr)
        return -1;
    const char* newline = std::strchr(text, '\n');
    const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - text) : std::strlen(text);

    // The whole line must read "HTTP/" digits "." digits " " (digits) " " reason,
    // where the reason holds no carriage return.
    std::size_t at = 5;
    if (length < at || std::strncmp(text, "HTTP/", 5) != 0)
        return -1;
    if (!SkipDigits(text, length, at) || at >= length || text[at] != '.')
        return -1;
    ++at;
    if (!SkipDigits(text, length, at) || at >= length || text[at] != ' ')
        return -1;
    // Steps over the space to the first digit of the code. A space after the code is required as
    // well, so "HTTP/1.1 200" with nothing behind it gives -1.
    const std::size_t codeStart = ++at;
    if (!SkipDigits(text, length, at) || at >= length || text[at] != ' ')
        return -1;
    const std::size_t codeEnd = at;
    for (std::size_t i = at + 1; i < length; ++i)
    {
        if (text[i] == '\r')
            return -1;
    }
    long long code = 0;
    for (std::size_t i = codeStart; i < codeEnd; ++i)
    {
        code = code * 10 + (text[i] - '0');
        // Checked at each digit, so code is at most INT_MAX before the next multiplication and a
        // long run of digits cannot overflow long long.
        if (code > INT_MAX)
            return -1;
    }
    return HttpStatusOrInvalid(static_cast<int>(code));
}
