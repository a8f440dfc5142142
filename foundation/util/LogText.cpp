/*
 * Makes outside text fit for a log line; the URL function cuts out the login and leaves masking
 * and shortening to the plain-text one.
 */
#include "foundation/util/LogText.h"

std::string LogSafeText(const std::string& text, std::size_t max)
{
    std::string out;
    const std::size_t n = text.size() < max ? text.size() : max;
    out.reserve(n + 3);
    for (std::size_t i = 0; i < n; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (text.size() > max)
        out += "...";
    return out;
}

std::string LogSafeUrl(const std::string& url, std::size_t max)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    // Takes the last '@' up to the end of the authority, so a password that holds '@' goes too.
    const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return LogSafeText(url, max);
    return LogSafeText(url.substr(0, start) + url.substr(at + 1), max);
}
