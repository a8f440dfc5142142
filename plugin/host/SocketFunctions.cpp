/*
 * Creates non-blocking IPv4 sockets, either for talking to a host or bound to a local port. Both
 * openers go through CreateSocket, which resolves the host, creates the descriptor and, if asked,
 * starts the TCP connect; OpenBoundSocket leaves the connect out, then binds and, for TCP,
 * listens. The caller owns the returned descriptor and must close it; when a later step fails it
 * is closed here. A TCP socket from OpenSocket may still be connecting, and GetSocketError can
 * tell afterwards whether that failed.
 */
#include "plugin/host/SocketFunctions.h"

#include "foundation/util/Log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// Resolves and creates the socket; a TCP socket is connected only when
// connectTcp is set.
int CreateSocket(const char* host, uint16_t port, bool tcp, void* addressOut, bool connectTcp)
{
    if (host == nullptr)
    {
        LogMessage(LogWarning, "%s getaddrinfo() error %d", "(no host)", EAI_NONAME);
        return -1;
    }
    char portText[8];
    // The longest port text, 65535, takes six bytes with its terminator.
    std::snprintf(portText, sizeof(portText), "%hu", port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    struct addrinfo* result = nullptr;
    const int rc = getaddrinfo(host, portText, &hints, &result);
    if (rc != 0 || result == nullptr)
    {
        LogMessage(LogWarning, "%s getaddrinfo() error %d", host, rc);
        if (result)
            freeaddrinfo(result);
        return -1;
    }

    // Only the first resolved address is tried.
    const int fd = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    if (fd < 0)
    {
        LogMessage(LogWarning, "%s create socket error %d", host, errno);
        freeaddrinfo(result);
        return -1;
    }
    // Set before connect, which then reports EINPROGRESS instead of waiting for the handshake. The
    // descriptor's other flags are kept.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        LogMessage(LogWarning, "%s enable non-blocking sockets error %d", host, errno);

    if (addressOut != nullptr)
    {
        // Never more than the IPv4 address record the caller provides.
        std::size_t n = result->ai_addrlen;
        if (n > sizeof(struct sockaddr_in))
            n = sizeof(struct sockaddr_in);
        std::memcpy(addressOut, result->ai_addr, n);
    }

    if (tcp && connectTcp && connect(fd, result->ai_addr, result->ai_addrlen) != 0 && errno != EAGAIN &&
        errno != EINPROGRESS)
    {
        LogMessage(LogWarning, "%s connect socket error %d", host, errno);
        close(fd);
        freeaddrinfo(result);
        return -1;
    }
    freeaddrinfo(result);
    return fd;
}

} // namespace

int OpenSocket(const char* host, uint16_t port, bool tcp, void* addressOut)
{
    return CreateSocket(host, port, tcp, addressOut, true);
}

int OpenBoundSocket(const char* host, uint16_t port, uint16_t bindPort, bool tcp, void* addressOut)
{
    // A listening TCP socket must not be connected first: bind() fails on a
    // socket whose connect already bound it.
    const int fd = CreateSocket(host, port, tcp, addressOut, false);
    // The host must resolve here too, although bind below uses only the local any-address.
    if (fd < 0)
        return -1;
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // A bindPort of 0 lets the system choose a free port.
    local.sin_port = htons(bindPort);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0)
    {
        LogMessage(LogWarning, "%s bind socket port %d error %d", host, static_cast<int>(bindPort), errno);
        close(fd);
        return -1;
    }
    if (tcp && listen(fd, 5) != 0)
    {
        LogMessage(LogWarning, "%s listen socket port %d error %d", host, static_cast<int>(bindPort), errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Reading SO_ERROR also clears it, so the caller must keep the result; 0 means no error was
// pending.
int GetSocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    return error;
}

// errno belongs to the calling thread and later calls may overwrite it, so ask right after the
// failure.
int GetLastSocketError()
{
    return errno;
}
