/*
 * Holds the transport layer from option text down to sockets. Options and ChannelTable are small
 * lookups; RtpDeInterleave cuts a byte stream into RTSP messages and '$' frames.
 * StreamsockTransport feeds it from one TCP connection and routes the pieces to the client or,
 * through the table, to a record's RTP source or RTCP instance. GroupsockTransport keeps that
 * connection for control but receives media on a pair of UDP sockets per record. Everything runs
 * from scheduler callbacks, and handlers may close a transport while it is reading, so the receive
 * loops check for that after each delivery.
 */
#include "media/live/Transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/util/Log.h"
#include "media/live/RtpSource.h"
#include "media/live/TransportRTSPClient.h"

namespace transport
{

// ---------------------------------------------------------------- Options

Options::Options(const std::string& text)
{
    // "a=1,,b,a=2" gives a=2 and b with an empty value: empty items are skipped and a repeated key
    // overwrites the earlier one.
    std::size_t pos = 0;
    while (pos < text.size())
    {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty())
            continue;
        // Only the first '=' splits, so a value may itself contain '='.
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            Upsert(item, std::string());
        else
            Upsert(item.substr(0, eq), item.substr(eq + 1));
    }
}

void Options::Upsert(const std::string& key, const std::string& value)
{
    // A linear search keeps the entries in order of first appearance, which ToString relies on for
    // its output order.
    for (auto& e : m_entries)
    {
        if (e.first == key)
        {
            e.second = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

bool Options::Find(const std::string& key, std::pair<std::string, std::string>& entry) const
{
    for (const auto& e : m_entries)
    {
        if (e.first == key)
        {
            entry = e;
            return true;
        }
    }
    return false;
}

bool Options::Find(const std::string& key, std::string& value) const
{
    std::pair<std::string, std::string> e;
    // On a miss the caller's value is left as it was, so it can hold a default beforehand.
    if (!Find(key, e))
        return false;
    value = e.second;
    return true;
}

std::string Options::ToString() const
{
    std::string out;
    for (const auto& e : m_entries)
    {
        if (!out.empty())
            out += ',';
        // A key without a value comes out as "b=", which parses back to the same entry.
        out += e.first + "=" + e.second;
    }
    return out;
}

void ApplyReceiveBufferSize(ChannelRecord& record, uint32_t bytes)
{
    // Stored as asked, even when 0 or above the cap, because OpenDatagramPorts reads it for
    // sockets opened later. Zero leaves the system's buffer size alone.
    record.m_receiveBufferSize = bytes;
    if (bytes == 0)
        return;
    // Capped at 64 MiB, which also keeps the conversion to int in range.
    int size = static_cast<int>(bytes > 0x4000000 ? 0x4000000 : bytes);
    if (record.m_rtpSocket >= 0)
        setsockopt(record.m_rtpSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (record.m_rtcpSocket >= 0)
        setsockopt(record.m_rtcpSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// ---------------------------------------------------------------- ChannelTable

bool ChannelTable::Register(const std::shared_ptr<ChannelRecord>& record)
{
    if (!record)
        return false;
    // Both channel numbers lead to the same record, and a record already registered on either
    // number is replaced there.
    m_channels[record->m_rtpChannel] = record;
    m_channels[record->m_rtcpChannel] = record;
    return true;
}

void ChannelTable::Unregister(const ChannelRecord& record)
{
    for (auto it = m_channels.begin(); it != m_channels.end();)
    {
        // Matches by identity, not by channel number: a channel meanwhile taken over by another
        // record stays registered.
        if (it->second.get() == &record)
            it = m_channels.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<ChannelRecord> ChannelTable::Find(uint8_t channel, bool rtcp) const
{
    auto it = m_channels.find(channel);
    if (it == m_channels.end())
        return nullptr;
    // A record whose receiver for this kind is not set counts as not found, so callers can use the
    // pointer without a check of their own.
    if (rtcp ? it->second->m_rtcpInstance == nullptr : it->second->m_rtpSource == nullptr)
        return nullptr;
    return it->second;
}

// ---------------------------------------------------------------- BaseTransport

BaseTransport::BaseTransport(UsageEnvironment& env, const Authenticator& authenticator,
                             std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus)
    : m_authenticator(authenticator),
      m_options(options ? std::move(options) : std::make_shared<Options>()),
      m_env(&env),
      m_onError(std::move(onError)),
      m_onStatus(std::move(onStatus))
{
}

BaseTransport::~BaseTransport() = default;

void BaseTransport::ReportError(int code, const std::string& text)
{
    if (m_onError)
        m_onError(code, text);
}

void BaseTransport::ReportStatus(EConnectionStatus status, EConnectionErrorCode error)
{
    if (m_onStatus)
        m_onStatus(status, error);
}

// ---------------------------------------------------------------- RtpDeInterleave

const uint8_t* RtpDeInterleave(const uint8_t* begin, const uint8_t* end, const TextHandler& onText,
                               const ChannelHandler& onRtcp, const ChannelHandler& onRtp, bool* overflow)
{
    // Each return gives the first byte not consumed: the start of an incomplete unit, or end. An
    // incomplete unit is scanned again from its start on the next call, so no parse state is kept
    // between calls.
    if (overflow)
        *overflow = false;
    const uint8_t* p = begin;
    while (p < end)
    {
        // Stray line breaks between messages are dropped, as no message or frame begins with one.
        if (*p == '\r' || *p == '\n')
        {
            ++p;
            continue;
        }
        const std::size_t avail = static_cast<std::size_t>(end - p);
        if (*p == '$')
        {
            if (avail < 4)
                return p;
            const uint8_t channel = p[1];
            // The bytes '$', 1, 0x00, 0x1C announce 28 bytes on channel 1; the frame is left alone
            // until all 32 bytes are there.
            const uint32_t length = (static_cast<uint32_t>(p[2]) << 8) | p[3];
            if (avail < 4u + length)
                return p;
            // Odd channels are taken as RTCP and even ones as RTP, whatever numbers a record was
            // registered with.
            if (channel & 1)
            {
                if (onRtcp)
                    onRtcp(channel, p + 4, length);
            }
            else if (onRtp)
                onRtp(channel, p + 4, length);
            p += 4 + length;
            continue;
        }
        // RTSP text: find the end of the head.
        const std::size_t scan = avail < kMaxRtspMessageBytes ? avail : kMaxRtspMessageBytes;
        std::size_t headEnd = 0;
        bool found = false;
        for (std::size_t i = 0; i < scan; ++i)
        {
            if (p[i] != '\n')
                continue;
            // The head ends at an empty line, with either LF or CRLF endings. The look-ahead is
            // bounded by avail, not scan, so an empty line straddling the size limit is still
            // seen.
            if (i + 1 < avail && p[i + 1] == '\n')
            {
                headEnd = i + 2;
                found = true;
                break;
            }
            if (i + 2 < avail && p[i + 1] == '\r' && p[i + 2] == '\n')
            {
                headEnd = i + 3;
                found = true;
                break;
            }
        }
        if (!found)
        {
            // Below the limit, more bytes may still bring the end of the head; at the limit the
            // stream is given up.
            if (avail >= kMaxRtspMessageBytes)
            {
                if (overflow)
                    *overflow = true;
                return end;
            }
            return p;
        }
        // Content-Length (case-insensitive, at a line start).
        uint64_t contentLength = 0;
        for (std::size_t i = 0; i + 15 <= headEnd; ++i)
        {
            // Only a match at a line start counts, so "X-Content-Length:" is passed over.
            if (i != 0 && p[i - 1] != '\n')
                continue;
            static const char name[] = "content-length:";
            bool match = true;
            for (std::size_t k = 0; k < 15; ++k)
            {
                char c = static_cast<char>(p[i + k]);
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                if (c != name[k])
                {
                    match = false;
                    break;
                }
            }
            if (!match)
                continue;
            std::size_t j = i + 15;
            while (j < headEnd && (p[j] == ' ' || p[j] == '\t'))
                ++j;
            // Stops once the value passes the limit, so a long row of digits cannot overflow it;
            // the size check below then refuses the message. No digits means no body.
            while (j < headEnd && p[j] >= '0' && p[j] <= '9' && contentLength <= kMaxRtspMessageBytes)
                contentLength = contentLength * 10 + (p[j++] - '0');
            // The first such header decides; later ones are not read.
            break;
        }
        if (headEnd + contentLength > kMaxRtspMessageBytes)
        {
            if (overflow)
                *overflow = true;
            return end;
        }
        // A head of 120 bytes with a Content-Length of 460 makes a 580-byte message, delivered in
        // one piece with its body.
        const std::size_t total = headEnd + static_cast<std::size_t>(contentLength);
        if (avail < total)
            return p;
        if (onText)
            onText(p, static_cast<uint32_t>(total));
        p += total;
    }
    return p;
}

// ---------------------------------------------------------------- StreamsockTransport

StreamsockTransport::StreamsockTransport(UsageEnvironment& env, const std::string& host, uint16_t port,
                                         const Authenticator& authenticator, std::shared_ptr<Options> options,
                                         ErrorCallback onError, StatusCallback onStatus)
    : BaseTransport(env, authenticator, std::move(options), std::move(onError), std::move(onStatus)),
      m_host(host),
      m_port(port)
{
}

StreamsockTransport::~StreamsockTransport()
{
    CloseSocket();
}

void StreamsockTransport::CloseSocket()
{
    // Raised on each call, with or without an open socket, so a Dispatch in progress notices any
    // reset.
    ++m_generation;
    if (m_socket >= 0)
    {
        // Handling is turned off while the descriptor is still ours; after close() its number may
        // belong to another socket.
        m_env->taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
    m_connecting = false;
}

int StreamsockTransport::OpenTunnel()
{
    if (m_socket >= 0)
        return 0;
    m_opened = true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    // A dotted address avoids getaddrinfo(), which can block the event loop while it resolves a
    // name.
    if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (m_host.empty() || getaddrinfo(m_host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        {
            Fail(kConnectionErrorResolve, "Cannot resolve the server address");
            return -1;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
        freeaddrinfo(result);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail(kConnectionErrorSocket, std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    // An fd_set has no place for descriptors from FD_SETSIZE up, and setting one there would write
    // outside it.
    if (fd >= FD_SETSIZE)
    {
        ::close(fd);
        Fail(kConnectionErrorSocket, "socket descriptor beyond FD_SETSIZE");
        return -1;
    }
    m_socket = fd;
    m_peer = addr;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS)
    {
        const std::string text = std::string("connect: ") + std::strerror(errno);
        Fail(kConnectionErrorConnect, text);
        return -1;
    }
    m_connecting = rc != 0;
    // Handling must be registered even while connecting, because the writable event is what
    // reports the outcome.
    UpdateHandling();
    if (!m_connecting)
        Flush();
    return 0;
}

void StreamsockTransport::UpdateHandling()
{
    if (m_socket < 0)
        return;
    int conditions = SOCKET_READABLE | SOCKET_EXCEPTION;
    // Called again after each Flush, so interest in writability ends as soon as the queue is
    // empty.
    if (m_connecting || QueuedBytes() > 0)
        conditions |= SOCKET_WRITABLE;
    m_env->taskScheduler().setBackgroundHandling(m_socket, conditions, &StreamsockTransport::SocketHandler, this);
}

void StreamsockTransport::SocketHandler(void* self, int mask)
{
    StreamsockTransport* t = static_cast<StreamsockTransport*>(self);
    // Writable goes first so that a pending connect is settled before anything is read. It may end
    // in Fail, so the socket is checked again before reading.
    if (mask & SOCKET_WRITABLE)
        t->OnWritable();
    if (t->m_socket >= 0 && (mask & (SOCKET_READABLE | SOCKET_EXCEPTION)))
        t->OnReadable();
}

void StreamsockTransport::OnWritable()
{
    if (m_socket < 0)
        return;
    // Writability alone does not mean success: a refused connect also makes the socket writable,
    // with the reason in SO_ERROR.
    if (m_connecting)
    {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
        if (error != 0)
        {
            Fail(kConnectionErrorConnect, std::string("connect: ") + std::strerror(error));
            return;
        }
        m_connecting = false;
    }
    Flush();
}

void StreamsockTransport::Flush()
{
    // send() may take only part of the queue; the offset advances by what it took, and the loop
    // offers the rest.
    while (m_socket >= 0 && !m_connecting && m_sendOffset < m_sendQueue.size())
    {
        const ssize_t n = ::send(m_socket, m_sendQueue.data() + m_sendOffset, m_sendQueue.size() - m_sendOffset,
                                 MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            Fail(kConnectionErrorLost, std::string("send: ") + std::strerror(errno));
            return;
        }
        m_sendOffset += static_cast<std::size_t>(n);
    }
    // With all sent, clear() empties the vector but keeps its capacity for the next message.
    // Otherwise the sent front is cut off only after it exceeds 64 KiB, so small partial sends do
    // not each move the remainder.
    if (m_sendOffset >= m_sendQueue.size())
    {
        m_sendQueue.clear();
        m_sendOffset = 0;
    }
    else if (m_sendOffset > 65536)
    {
        m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + static_cast<std::ptrdiff_t>(m_sendOffset));
        m_sendOffset = 0;
    }
    UpdateHandling();
}

bool StreamsockTransport::Enqueue(const uint8_t* head, uint32_t headLength, const uint8_t* data, uint32_t length)
{
    // Counts only unsent bytes, so a slow server reaches the limit but a long-lived connection
    // does not.
    if (QueuedBytes() + headLength + length > kMaxSendQueueBytes)
    {
        Fail(kConnectionErrorSendOverflow, "send queue overflow");
        return false;
    }
    if (headLength)
        m_sendQueue.insert(m_sendQueue.end(), head, head + headLength);
    if (length)
        m_sendQueue.insert(m_sendQueue.end(), data, data + length);
    // Tried at once, so a short request usually leaves without waiting for an event. During a
    // connect, Flush sends nothing and the bytes stay queued.
    Flush();
    return true;
}

int StreamsockTransport::SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client)
{
    m_client = client;
    // With no connection the client is still remembered, but the request is not queued; 0 tells
    // the caller so.
    if (m_socket < 0)
        return 0;
    if (data == nullptr || length == 0)
        return -1;
    return Enqueue(nullptr, 0, data, length) ? static_cast<int>(length) : -1;
}

bool StreamsockTransport::SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel)
{
    if (m_socket < 0 || length > 0xFFFF || (length > 0 && data == nullptr))
        return false;
    // Head and payload enter the queue together, so no other message can land between them. 300 is
    // written as 0x01, 0x2C.
    const uint8_t head[4] = {'$', channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return Enqueue(head, 4, data, length);
}

bool StreamsockTransport::RegisterChannels(std::shared_ptr<ChannelRecord> record)
{
    return m_channels.Register(record);
}

void StreamsockTransport::UnregisterChannels(const ChannelRecord& record)
{
    m_channels.Unregister(record);
}

void StreamsockTransport::OnReadable()
{
    uint8_t chunk[16384];
    // Bounded per step so one busy connection cannot starve the loop.
    for (int i = 0; i < 16 && m_socket >= 0; ++i)
    {
        const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (n == 0)
        {
            Fail(kConnectionErrorLost, "connection closed by the server");
            return;
        }
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            Fail(kConnectionErrorLost, std::string("recv: ") + std::strerror(errno));
            return;
        }
        m_receive.insert(m_receive.end(), chunk, chunk + n);
        Dispatch();
        // A read shorter than the chunk has probably drained the socket; a full one suggests more
        // is waiting.
        if (static_cast<std::size_t>(n) < sizeof chunk)
            break;
    }
}

void StreamsockTransport::Dispatch()
{
    const uint32_t generation = m_generation;
    bool overflow = false;
    // Handlers may reset this transport (ResetTransport clears m_receive):
    // work on a moved-out copy.
    std::vector<uint8_t> bytes;
    bytes.swap(m_receive);
    const uint8_t* begin = bytes.data();
    const uint8_t* end = begin + bytes.size();
    const uint8_t* rest = RtpDeInterleave(
        begin, end,
        [this, generation](const uint8_t* data, uint32_t length) {
            if (m_client && m_generation == generation)
                m_client->incomingDataHandler(data, length);
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            // One read can hold several frames. If a handler closes the transport during the
            // first, the others are still split but no longer delivered.
            if (m_generation != generation)
                return;
            if (std::shared_ptr<ChannelRecord> record = m_channels.Find(channel, true))
                record->m_rtcpInstance->injectReport(data, length, AddrInfo());
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            if (m_generation != generation)
                return;
            std::shared_ptr<ChannelRecord> record = m_channels.Find(channel, false);
            if (!record)
                return;
            // The payload is copied into a packet from the source, since the bytes being split
            // live only as long as this call. Without a free packet the frame is dropped and the
            // connection goes on.
            TransportBufferedPacket* packet = record->m_rtpSource->GetFreePacket();
            if (!packet)
                return;
            packet->reset();
            if (!packet->appendData(data, length))
                return;
            record->m_rtpSource->PacketReceived(packet);
        },
        &overflow);
    if (m_generation != generation)
        return;  // closed or reset by a handler: the rest is stale
    if (overflow)
    {
        Fail(kConnectionErrorProtocol, "RTSP message beyond its size limit");
        return;
    }
    // Keep what was not consumed, ahead of anything that arrived meanwhile.
    std::vector<uint8_t> kept(rest, end);
    kept.insert(kept.end(), m_receive.begin(), m_receive.end());
    m_receive.swap(kept);
}

void StreamsockTransport::Fail(EConnectionErrorCode error, const std::string& text)
{
    // Close and clear come first, so a callback that calls OpenTunnel starts from an empty state;
    // the client is told last.
    CloseSocket();
    m_sendQueue.clear();
    m_sendOffset = 0;
    m_receive.clear();
    ReportError(-static_cast<int>(error), text);
    ReportStatus(kConnectionFailed, error);
    if (m_client)
        m_client->OnTransportFailure(kRtspConnectionFailed, text);
}

void StreamsockTransport::ResetTransport()
{
    CloseSocket();
    m_sendQueue.clear();
    m_sendOffset = 0;
    m_receive.clear();
    // Fail leaves the channel table alone, while a reset drops the registrations too, so media
    // needs RegisterChannels again afterwards.
    m_channels.Clear();
}

// ---------------------------------------------------------------- GroupsockTransport

GroupsockTransport::~GroupsockTransport()
{
    // A record with RTP and RTCP handlers comes up twice; the second pass finds both sockets at -1
    // and does nothing.
    for (auto& h : m_datagramHandlers)
        if (h->record)
            CloseRecordSockets(*h->record);
    for (auto& r : m_bound)
        CloseRecordSockets(*r);
}

void GroupsockTransport::CloseRecordSockets(ChannelRecord& record)
{
    if (record.m_rtpSocket >= 0)
    {
        m_env->taskScheduler().disableBackgroundHandling(record.m_rtpSocket);
        ::close(record.m_rtpSocket);
        // The -1 also tells OnDatagram, which may be further up the stack, that its socket is
        // gone.
        record.m_rtpSocket = -1;
    }
    if (record.m_rtcpSocket >= 0)
    {
        m_env->taskScheduler().disableBackgroundHandling(record.m_rtcpSocket);
        ::close(record.m_rtcpSocket);
        record.m_rtcpSocket = -1;
    }
}

namespace
{
// Port 0 lets the kernel choose. The port in use comes back through bound, which is left untouched
// on failure.
int BindUdp(uint16_t port, uint32_t receiveBuffer, uint16_t& bound)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (fd >= FD_SETSIZE)
    {
        ::close(fd);
        return -1;
    }
    // Set before bind(), so the larger buffer is in place when the first datagram can arrive.
    if (receiveBuffer > 0)
    {
        int size = static_cast<int>(receiveBuffer > 0x4000000 ? 0x4000000 : receiveBuffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}
}  // namespace

bool GroupsockTransport::OpenDatagramPorts(ChannelRecord& record)
{
    // An even ephemeral port for RTP and the next one for RTCP.
    for (int attempt = 0; attempt < 32; ++attempt)
    {
        uint16_t rtpPort = 0;
        int rtp = BindUdp(0, record.m_receiveBufferSize, rtpPort);
        // If even a port of the kernel's choice cannot be bound, further attempts are pointless;
        // the failures below depend on a particular port and are retried.
        if (rtp < 0)
            return false;
        // Given 50001, this closes it and tries 50002 for RTP, then 50003 for RTCP. Given 65535,
        // it starts over, because adding one would wrap to 0, which means any port.
        if (rtpPort & 1)
        {
            // Odd: try the next even one.
            ::close(rtp);
            if (rtpPort == 65535)
                continue;
            rtp = BindUdp(static_cast<uint16_t>(rtpPort + 1), record.m_receiveBufferSize, rtpPort);
            if (rtp < 0)
                continue;
        }
        uint16_t rtcpPort = 0;
        // The neighbour port may be in use elsewhere; then the RTP socket is given back too and a
        // new pair is tried.
        const int rtcp = BindUdp(static_cast<uint16_t>(rtpPort + 1), record.m_receiveBufferSize, rtcpPort);
        if (rtcp < 0)
        {
            ::close(rtp);
            continue;
        }
        // The record is filled only once both sockets exist, so a failed call leaves it unchanged.
        record.m_rtpSocket = rtp;
        record.m_rtcpSocket = rtcp;
        record.m_clientRtpPort = rtpPort;
        record.m_clientRtcpPort = rtcpPort;
        return true;
    }
    return false;
}

bool GroupsockTransport::SetDatagramPeer(ChannelRecord& record, uint16_t serverRtpPort, uint16_t serverRtcpPort)
{
    // Only the ports are kept per record; the address comes from the override or the control
    // connection's peer. A port of 0 makes the matching send function refuse.
    record.m_serverRtpPort = serverRtpPort;
    record.m_serverRtcpPort = serverRtcpPort;
    return true;
}

bool GroupsockTransport::RegisterChannels(std::shared_ptr<ChannelRecord> record)
{
    if (!record || record->m_rtpSocket < 0)
        return false;
    // Registering the same record again succeeds without adding a second pair of handlers.
    for (auto& h : m_datagramHandlers)
        if (h->record == record)
            return true;
    // Held by unique_ptr because the scheduler keeps the raw pointer: it must stay valid when the
    // vector grows.
    auto rtp = std::make_unique<SDatagramHandler>(SDatagramHandler{this, record, false});
    m_env->taskScheduler().turnOnBackgroundReadHandling(record->m_rtpSocket, &GroupsockTransport::DatagramHandler,
                                                        rtp.get());
    m_datagramHandlers.push_back(std::move(rtp));
    if (record->m_rtcpSocket >= 0)
    {
        auto rtcp = std::make_unique<SDatagramHandler>(SDatagramHandler{this, record, true});
        m_env->taskScheduler().turnOnBackgroundReadHandling(record->m_rtcpSocket,
                                                            &GroupsockTransport::DatagramHandler, rtcp.get());
        m_datagramHandlers.push_back(std::move(rtcp));
    }
    return true;
}

// The handlers may hold the last shared reference to the record, so the caller must keep one of
// its own until this returns: the sockets are closed after the handlers are erased.
void GroupsockTransport::UnregisterChannels(const ChannelRecord& record)
{
    for (auto it = m_datagramHandlers.begin(); it != m_datagramHandlers.end();)
    {
        if ((*it)->record.get() == &record)
            it = m_datagramHandlers.erase(it);
        else
            ++it;
    }
    CloseRecordSockets(const_cast<ChannelRecord&>(record));
}

bool GroupsockTransport::FromServer(const sockaddr_in& from) const
{
    // Only the address is compared, not the port, so media from any port of the server is
    // accepted. An override replaces the peer's address here and in the send functions alike.
    const sockaddr_in& allowed = m_haveOverride ? m_allowedOverride : m_peer;
    return from.sin_family == AF_INET && from.sin_addr.s_addr == allowed.sin_addr.s_addr;
}

void GroupsockTransport::DatagramHandler(void* handler, int)
{
    SDatagramHandler* h = static_cast<SDatagramHandler*>(handler);
    // Keep the record alive while its source or RTCP instance runs.
    std::shared_ptr<ChannelRecord> record = h->record;
    h->self->OnDatagram(*h);
}

void GroupsockTransport::OnDatagram(SDatagramHandler& handler)
{
    // Copied out of the handler because a callback may unregister the record and destroy the
    // handler during the loop.
    std::shared_ptr<ChannelRecord> record = handler.record;
    const bool rtcp = handler.rtcp;
    const int fd = rtcp ? record->m_rtcpSocket : record->m_rtpSocket;
    // At most 64 datagrams per step and socket.
    for (int i = 0; i < 64 && fd >= 0; ++i)
    {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        if (rtcp)
        {
            uint8_t buffer[2048];
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Only a negative result ends the loop: for UDP, 0 is an empty datagram, not a closed
            // connection.
            if (n < 0)
                break;
            if (!FromServer(from))
            {
                ++record->m_droppedForeign;
                continue;
            }
            if (record->m_rtcpInstance)
                record->m_rtcpInstance->injectReport(buffer, static_cast<uint32_t>(n), AddrInfo(from));
            // The callback may have closed the socket, and the number in fd could by then belong
            // to another one.
            if (record->m_rtcpSocket != fd)
                break;  // unregistered meanwhile
            continue;
        }
        TransportRtpSource* source = record->m_rtpSource;
        if (!source)
        {
            // Reading 16 bytes still removes the whole datagram, so packets that arrive before a
            // source is set do not pile up and reach it late.
            uint8_t discard[16];
            if (::recv(fd, discard, sizeof discard, 0) < 0)
                break;
            continue;
        }
        // Grows once to a packet's size and is then shared by all records, as only one datagram is
        // handled at a time.
        if (m_scratch.size() < TransportBufferedPacket::kBufferSize)
            m_scratch.resize(TransportBufferedPacket::kBufferSize);
        const ssize_t n =
            ::recvfrom(fd, m_scratch.data(), m_scratch.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            break;
        if (!FromServer(from))
        {
            ++record->m_droppedForeign;
            continue;
        }
        TransportBufferedPacket* packet = source->GetFreePacket();
        // The datagram just read is lost, but those behind it stay in the socket buffer for the
        // next event.
        if (!packet)
            break;
        packet->reset();
        if (!packet->appendData(m_scratch.data(), static_cast<uint32_t>(n)))
            continue;
        source->PacketReceived(packet);
        // Delivery may have closed the socket or changed the source, and the local copies would
        // then be out of date.
        if (record->m_rtpSocket != fd || record->m_rtpSource != source)
            break;
    }
}

bool GroupsockTransport::SendRtcp(const ChannelRecord& record, const uint8_t* data, uint32_t length)
{
    if (record.m_rtcpSocket < 0 || record.m_serverRtcpPort == 0 || data == nullptr || length == 0)
        return false;
    // Works on a copy, since the stored address carries the port of the control connection rather
    // than the RTCP one.
    sockaddr_in to = m_haveOverride ? m_allowedOverride : m_peer;
    to.sin_port = htons(record.m_serverRtcpPort);
    // The socket does not block, so a full send buffer gives false and the report is dropped, not
    // queued.
    return ::sendto(record.m_rtcpSocket, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
}

bool GroupsockTransport::SendRtp(const ChannelRecord& record, const uint8_t* data, uint32_t length)
{
    // Needs SetDatagramPeer to have stored a nonzero RTP port first.
    if (record.m_rtpSocket < 0 || record.m_serverRtpPort == 0 || data == nullptr || length == 0)
        return false;
    sockaddr_in to = m_haveOverride ? m_allowedOverride : m_peer;
    to.sin_port = htons(record.m_serverRtpPort);
    return ::sendto(record.m_rtpSocket, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
}

void GroupsockTransport::ResetTransport()
{
    StreamsockTransport::ResetTransport();
    // The sockets are closed before the handlers are cleared, because the scheduler holds raw
    // pointers to the handlers until their sockets are taken out of it.
    for (auto& h : m_datagramHandlers)
        if (h->record)
            CloseRecordSockets(*h->record);
    m_datagramHandlers.clear();
    for (auto& r : m_bound)
        CloseRecordSockets(*r);
    m_bound.clear();
}

}  // namespace transport
