/*
 * Opens the sockets of libcurl handles so that running out of descriptors is logged with the host
 * concerned. OpenSocketsWithinLimit installs OpenWithinLimit on a handle and passes the handle
 * itself as callback data, from which HostOf reads the URL when a socket cannot be had.
 */
#include "foundation/http/DescriptorLimitedSockets.h"

#include "foundation/util/Log.h"
#include "foundation/util/DescriptorLimit.h"

#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

#include <cstring>
#include <string>

namespace
{

// The host of the handle's URL: the camera, as device lines name it.
std::string HostOf(CURL* handle)
{
    char* url = nullptr;
    if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return std::string();
    std::string text = url;
    const std::size_t scheme = text.find("://");
    std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    // An '@' counts only before the first slash, so one inside a path is not taken for the end of
    // a login.
    const std::size_t at = text.find('@', begin);
    const std::size_t slash = text.find('/', begin);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        begin = at + 1; // never a login
    std::size_t end = text.find_first_of(":/?#", begin);
    // A bracketed IPv6 host has colons of its own: for "[::1]:80" the search stops at index 1, and
    // end moves to 5, just past the bracket.
    if (end != std::string::npos && text[end] == ':' && text[begin] == '[')
        end = text.find(']', begin) + 1;
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

curl_socket_t OpenWithinLimit(void* handle, curlsocktype, struct curl_sockaddr* address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0)
        return fd;
    // EMFILE is the process's limit, ENFILE the system's; other failures are refused without a log
    // line.
    if (errno != EMFILE && errno != ENFILE)
        return CURL_SOCKET_BAD;
    // Nothing may leave a libcurl callback by an exception.
    try
    {
        const std::string host = HostOf(static_cast<CURL*>(handle));
        LogMessage(LogSevere,
                   "%s: HTTP connection refused: no descriptor is free (the process's descriptor limit is %llu).",
                   host.c_str(), static_cast<unsigned long long>(SoftDescriptorLimit()));
    }
    catch (...)
    {
    }
    return CURL_SOCKET_BAD;
}

} // namespace

void OpenSocketsWithinLimit(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenWithinLimit);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, handle);
}
