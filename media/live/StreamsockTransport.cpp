/*
 * Drives one non-blocking TCP connection from scheduler events. OpenTunnel starts the connect, a
 * writable event settles it, and Flush then drains the send queue. Readable events fill the
 * receive buffer, which Dispatch splits in place, passing RTSP text to the client last given to
 * SendRequest and '$' frames to the records in the channel table. A broken connection ends in
 * Fail, which closes and clears before it runs any callback. Each close changes m_generation, so
 * code that has just called a handler can tell that its state is stale.
 */
#include "media/live/StreamsockTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "media/live/RtpDeInterleave.h"
#include "media/live/RtpSource.h"
#include "media/live/TransportRTSPClient.h"

namespace transport
{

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

// Counts a close even when no socket is open, so a Dispatch further up the stack stops after a
// reset in any case.
void StreamsockTransport::CloseSocket()
{
    ++m_generation;
    if (m_socket >= 0)
    {
        // Must come before close(): the kernel may give the same descriptor number to the next
        // socket, which would then inherit this handler.
        m_env->taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
    m_connecting = false;
}

int StreamsockTransport::OpenTunnel()
{
    // An open socket counts as success even while its connect is still pending; requests sent
    // meanwhile wait in the queue.
    if (m_socket >= 0)
        return 0;
    m_opened = true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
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
        // Only the first resolved address is used; if connecting to it fails, no other one is
        // tried.
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
        freeaddrinfo(result);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        if (errno == EMFILE || errno == ENFILE)
            Fail(kConnectionErrorSocket, DescriptorLimitText("RTSP socket"));
        else
            Fail(kConnectionErrorSocket, std::string("socket: ") + std::strerror(errno));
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
    // EINPROGRESS is the usual outcome here. The flag holds Flush back until OnWritable has read
    // the result of the connect.
    m_connecting = rc != 0;
    UpdateHandling();
    if (!m_connecting)
        Flush();
    return 0;
}

void StreamsockTransport::UpdateHandling()
{
    if (m_socket < 0)
        return;
    // Writability is watched only while there is something to wait for. An idle socket is nearly
    // always writable, so watching it all the time would wake the loop without end.
    int conditions = SOCKET_READABLE | SOCKET_EXCEPTION;
    if (m_connecting || QueuedBytes() > 0)
        conditions |= SOCKET_WRITABLE;
    // Wiring of the frame road: see README, "Roads through the code".
    m_env->taskScheduler().setBackgroundHandling(m_socket, conditions, &StreamsockTransport::SocketHandler, this);
}

void StreamsockTransport::SocketHandler(void* self, int mask)
{
    StreamsockTransport* t = static_cast<StreamsockTransport*>(self);
    if (mask & SOCKET_WRITABLE)
        t->OnWritable();
    // OnWritable may have failed the connection, hence the second look at the socket. Callbacks
    // may close the transport but must not destroy it here, since t is used again.
    if (t->m_socket >= 0 && (mask & (SOCKET_READABLE | SOCKET_EXCEPTION)))
        t->OnReadable();
}

void StreamsockTransport::OnWritable()
{
    if (m_socket < 0)
        return;
    if (m_connecting)
    {
        // A finished connect, good or bad, shows up as writability; SO_ERROR tells which of the
        // two it was.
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
    while (m_socket >= 0 && !m_connecting && m_sendOffset < m_sendQueue.size())
    {
        const ssize_t n = ::send(m_socket, m_sendQueue.data() + m_sendOffset, m_sendQueue.size() - m_sendOffset,
                                 MSG_NOSIGNAL);
        if (n < 0)
        {
            // Not an error: the unsent rest stays queued, and UpdateHandling below asks for a
            // writable event to continue.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            Fail(kConnectionErrorLost, std::string("send: ") + std::strerror(errno));
            return;
        }
        m_sendOffset += static_cast<std::size_t>(n);
    }
    if (m_sendOffset >= m_sendQueue.size())
    {
        m_sendQueue.clear();
        m_sendOffset = 0;
    }
    else if (m_sendOffset > 65536)
    {
        // Sent bytes are cut from the front only past 64 KiB, which saves moving the rest after
        // every partial send. With 200000 bytes queued and 70000 sent, the remaining 130000 move
        // down once; with 10000 sent, only the offset advances.
        m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + static_cast<std::ptrdiff_t>(m_sendOffset));
        m_sendOffset = 0;
    }
    UpdateHandling();
}

bool StreamsockTransport::Enqueue(const uint8_t* head, uint32_t headLength, const uint8_t* data, uint32_t length)
{
    // Refuses the whole message before adding any of it, because half a frame in the stream would
    // make the server misread everything after it.
    if (QueuedBytes() + headLength + length > kMaxSendQueueBytes)
    {
        Fail(kConnectionErrorSendOverflow, "send queue overflow");
        return false;
    }
    if (headLength)
        m_sendQueue.insert(m_sendQueue.end(), head, head + headLength);
    if (length)
        m_sendQueue.insert(m_sendQueue.end(), data, data + length);
    Flush();
    // True means queued, not sent: a send error met in Flush is reported through Fail.
    return true;
}

int StreamsockTransport::SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client)
{
    // Remembered even when nothing can be sent, so this client gets later answers and failures.
    // The result is 0 without a connection, -1 for empty input or overflow, else the length.
    m_client = client;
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
    // The length goes out high byte first in 16 bits, hence the 0xFFFF limit above: 300 bytes on
    // channel 2 give '$', 2, 0x01, 0x2C.
    const uint8_t head[4] = {'$', channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return Enqueue(head, 4, data, length);
}

// Wiring of the frame road: see README, "Roads through the code".
bool StreamsockTransport::RegisterChannels(std::shared_ptr<ChannelRecord> record)
{
    return m_channels.Register(record);
}

void StreamsockTransport::UnregisterChannels(const ChannelRecord& record)
{
    m_channels.Unregister(record);
}

bool StreamsockTransport::MakeReceiveRoom()
{
    // The first call finds a capacity of 0 and allocates 65536 bytes. Later, with 2000 live bytes
    // at 60000, only 3536 are free at the end, so the live ones move to the front. With 50000 live
    // bytes even that would free just 15536, so the buffer doubles to 131072.
    if (m_receiveCapacity - m_receiveEnd >= kReceiveChunk)
        return true;
    const std::size_t live = m_receiveEnd - m_receiveBegin;
    if (m_receiveCapacity - live >= kReceiveChunk && m_receive)
    {
        // memmove, as source and target may overlap.
        std::memmove(m_receive.get(), m_receive.get() + m_receiveBegin, live);
    }
    else
    {
        // The unconsumed bytes are bounded (an RTSP message by
        // kMaxRtspMessageBytes, a '$' frame by 64 KiB): so is the buffer.
        std::size_t capacity = m_receiveCapacity ? m_receiveCapacity * 2 : 4 * kReceiveChunk;
        while (capacity - live < kReceiveChunk)
            capacity *= 2;
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
        if (!grown)
            return false;
        if (live)
            std::memcpy(grown.get(), m_receive.get() + m_receiveBegin, live);
        m_receive = std::move(grown);
        m_receiveCapacity = capacity;
    }
    m_receiveBegin = 0;
    m_receiveEnd = live;
    return true;
}

void StreamsockTransport::OnReadable()
{
    // Bounded per step so one busy connection cannot starve the loop.
    for (int i = 0; i < 16 && m_socket >= 0; ++i)
    {
        if (!MakeReceiveRoom())
        {
            Fail(kConnectionErrorSocket, "no memory for the receive buffer");
            return;
        }
        const std::size_t room = m_receiveCapacity - m_receiveEnd;
        const ssize_t n = ::recv(m_socket, m_receive.get() + m_receiveEnd, room, 0);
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
        m_receiveEnd += static_cast<std::size_t>(n);
        Dispatch();
        // A read that did not fill the room has most likely emptied the socket, so a further
        // recv() is spared.
        if (static_cast<std::size_t>(n) < room)
            break;
    }
}

void StreamsockTransport::Dispatch()
{
    const uint32_t generation = m_generation;
    bool overflow = false;
    // Handlers may reset this transport: that clears the indices (and bumps
    // the generation), never the storage, so the split goes on over bytes
    // that stay valid and the handlers below stop at the generation check.
    const uint8_t* begin = m_receive.get() + m_receiveBegin;
    const uint8_t* end = m_receive.get() + m_receiveEnd;
    const uint8_t* rest = RtpDeInterleave(
        begin, end,
        [this, generation](const uint8_t* data, uint32_t length) {
            if (m_client && m_generation == generation)
                m_client->incomingDataHandler(data, length);
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            if (m_generation != generation)
                return;
            if (const ChannelRecord* record = m_channels.Find(channel, true))
                record->m_rtcpInstance->injectReport(data, length, AddrInfo());
        },
        [this, generation](uint8_t channel, const uint8_t* data, uint32_t length) {
            if (m_generation != generation)
                return;
            if (const ChannelRecord* record = m_channels.Find(channel, false))
                record->m_rtpSource->StreamPacketReceived(data, length);
        },
        &overflow);
    if (m_generation != generation)
        return;  // closed or reset by a handler: the rest is stale
    if (overflow)
    {
        Fail(kConnectionErrorProtocol, "RTSP message beyond its size limit");
        return;
    }
    // What remains is the start of an incomplete message or frame; it stays in place, and the next
    // recv() appends to it.
    m_receiveBegin = static_cast<std::size_t>(rest - m_receive.get());
    if (m_receiveBegin == m_receiveEnd)
        ClearReceive();
}

void StreamsockTransport::Fail(EConnectionErrorCode error, const std::string& text)
{
    // All state is cleared before the callbacks run, so they see a closed transport and may open
    // it again. Nothing after them touches the socket or the buffers.
    CloseSocket();
    m_sendQueue.clear();
    m_sendOffset = 0;
    ClearReceive();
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
    ClearReceive();
    m_channels.Clear();
}

}  // namespace transport
