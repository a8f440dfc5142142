/*
 * Plays the camera's side of RTSP over loopback TCP, driven from the benchmark's own thread. Pump
 * accepts clients, polls all connections without waiting, then reads and writes where the sockets
 * are ready; a complete request goes from Read through Answer into the connection's out buffer and
 * on to Write. The first PLAY on a connection enters it in m_playing, and from then on Queue can
 * hand it media. Whatever a socket does not take stays with its connection for a later Pump, so
 * Pump has to be called repeatedly.
 */
#include "support/BenchRtspPeer.h"

#include "media/rtsp/RtspTestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace benchpeer
{

namespace
{

std::string Header(const std::string& head, const std::string& name)
{
    return rtsptest::SPeerRequest::FromHead(head).Header(name);
}

} // namespace

CBenchRtspPeer::CBenchRtspPeer(const std::string& sdp) : m_sdp(sdp)
{
    // Non-blocking, so that accept4 fails once no client is waiting, which is what ends the loop
    // in Accept.
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, 512) != 0)
        throw std::runtime_error("bench RTSP peer cannot listen");
    // The bind address left the port at 0, so the kernel chose a free one; it is read back here
    // for Url and Port.
    socklen_t len = sizeof(a);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
}

CBenchRtspPeer::~CBenchRtspPeer()
{
    for (SConnection& c : m_connections)
        if (c.fd >= 0)
            close(c.fd);
    close(m_listen);
}

std::string CBenchRtspPeer::Url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

void CBenchRtspPeer::Accept()
{
    for (;;)
    {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Asks for a 4 MiB send buffer (4 << 20 = 4194304 bytes), so that more of a frame fits
        // into one send; the kernel may grant less.
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        SConnection c;
        c.fd = fd;
        // Connections are appended and not removed, which keeps the indexes in m_playing valid.
        // The vector may move its elements here, so no SConnection reference may be held across
        // Accept.
        m_connections.push_back(c);
    }
}

void CBenchRtspPeer::Pump()
{
    Accept();
    std::vector<pollfd> fds;
    fds.reserve(m_connections.size());
    for (const SConnection& c : m_connections)
    {
        pollfd p{};
        p.fd = c.fd;
        // POLLOUT is asked for only while something is unsent; an idle socket is nearly always
        // writable and would make poll report it on every pass.
        p.events = static_cast<short>(POLLIN | ((!c.out.empty() || c.media != nullptr) ? POLLOUT : 0));
        fds.push_back(p);
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (std::size_t i = 0; i < fds.size(); ++i)
    {
        // fds was built after Accept in the order of m_connections, so one index serves both. A
        // closed connection keeps its place with fd -1, which poll ignores.
        SConnection& c = m_connections[i];
        if (c.fd < 0)
            continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            Read(c);
        // Read may just have closed the connection, so fd is tested again.
        if (c.fd >= 0 && (fds[i].revents & POLLOUT))
            Write(c);
    }
}

// Takes at most 64 KiB per call, then handles each complete message in c.in. An incomplete one
// stays there until a later call brings the rest.
void CBenchRtspPeer::Read(SConnection& c)
{
    char buffer[65536];
    const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
    {
        close(c.fd);
        c.fd = -1;
        return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    for (;;)
    {
        if (!c.in.empty() && c.in[0] == '$')
        {
            // The client's RTCP receiver reports.
            if (c.in.size() < 4)
                return;
            // The length is big-endian and leaves out the 4-byte prefix: bytes 0x00 0x34 mean 52,
            // so 56 bytes are dropped.
            const std::size_t length = (static_cast<uint8_t>(c.in[2]) << 8) | static_cast<uint8_t>(c.in[3]);
            if (c.in.size() < 4 + length)
                return;
            c.in.erase(0, 4 + length);
            continue;
        }
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // Keeps the line end of the last header and leaves out the blank line.
        const std::string head = c.in.substr(0, end + 2);
        const std::string length = Header(head, "Content-Length");
        const std::size_t body = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
        // Waits for the whole body; otherwise its late bytes would be taken for the start of the
        // next message.
        if (c.in.size() < end + 4 + body)
            return;
        c.in.erase(0, end + 4 + body);
        Answer(c, head);
    }
}

// Every method gets a 200, and those not named below share the last branch. TEARDOWN is one of
// them: the socket stays open until the client closes it.
void CBenchRtspPeer::Answer(SConnection& c, const std::string& head)
{
    const std::string method = head.substr(0, head.find(' '));
    std::string extra;
    std::string body;
    if (method == "OPTIONS")
        extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
    else if (method == "DESCRIBE")
    {
        const std::size_t sp = head.find(' ');
        // The URI lies between the first two spaces of the request line. The slash added to it in
        // Content-Base makes a relative control name such as track1 resolve below the stream's
        // path instead of replacing its last part.
        const std::string uri = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        extra = "Content-Base: " + uri + "/\r\nContent-Type: application/sdp\r\n";
        body = m_sdp;
    }
    else if (method == "SETUP")
        extra = "Transport: " + Header(head, "Transport") + "\r\nSession: 12345678;timeout=60\r\n";
    else
        extra = "Session: 12345678\r\n";
    if (!body.empty())
        extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.out += "RTSP/1.0 200 OK\r\nCSeq: " + Header(head, "CSeq") + "\r\n" + extra + "\r\n" + body;
    // A repeated PLAY is answered too, but must not enter the connection twice, or the indexes
    // given to Queue would shift.
    if (method == "PLAY" && !c.playing)
    {
        c.playing = true;
        // The index comes from the element's address, so c has to be an element of m_connections
        // and not a copy.
        m_playing.push_back(static_cast<std::size_t>(&c - m_connections.data()));
    }
    Write(c);
}

void CBenchRtspPeer::Write(SConnection& c)
{
    while (!c.out.empty())
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the benchmark.
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    while (c.media != nullptr)
    {
        const std::size_t left = c.media->size() - c.mediaOffset;
        const ssize_t n = send(c.fd, c.media->data() + c.mediaOffset, left, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        c.mediaOffset += static_cast<std::size_t>(n);
        if (c.mediaOffset == c.media->size())
        {
            c.media = nullptr;
            c.mediaOffset = 0;
        }
    }
}

// Starts sending at once, so true means accepted, not finished: Sent tells when the last byte went
// out. Only the pointer is kept, so the vector must stay unchanged until then. Also refuses an
// unknown index, a closed connection and one with an unsent reply.
bool CBenchRtspPeer::Queue(std::size_t index, const std::vector<uint8_t>* bytes)
{
    if (index >= m_playing.size())
        return false;
    SConnection& c = m_connections[m_playing[index]];
    if (c.fd < 0 || c.media != nullptr || !c.out.empty())
        return false;
    c.media = bytes;
    c.mediaOffset = 0;
    Write(c);
    return true;
}

// True as well for a playing connection on which nothing was queued yet.
bool CBenchRtspPeer::Sent(std::size_t index) const
{
    return index < m_playing.size() && m_connections[m_playing[index]].media == nullptr;
}

} // namespace benchpeer
