/*
 * Carries RTP and RTCP over pairs of UDP sockets, while the RTSP conversation stays with the base
 * class. OpenDatagramPorts binds a pair and stores it in the record, SetDatagramPeer adds the
 * server's ports, and RegisterChannels then hooks the sockets into the task scheduler. From there
 * a readable socket leads through DatagramHandler to OnDatagram, which passes RTP to the record's
 * source and RTCP to its RTCP instance. A socket field of -1 in the shared record marks a closed
 * socket.
 */
#include "media/live/GroupsockTransport.h"

#include <cerrno>
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/util/Log.h"
#include "media/live/RtpSource.h"
#include "media/live/TransportRTSPClient.h"

namespace transport
{

GroupsockTransport::~GroupsockTransport()
{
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
        // The scheduler must forget the descriptor before it is closed: the system may give the
        // same number to the next socket opened, and a stale entry would then fire for that one.
        m_env->taskScheduler().disableBackgroundHandling(record.m_rtpSocket);
        ::close(record.m_rtpSocket);
        record.m_rtpSocket = -1;
    }
    if (record.m_rtcpSocket >= 0)
    {
        m_env->taskScheduler().disableBackgroundHandling(record.m_rtcpSocket);
        ::close(record.m_rtcpSocket);
        record.m_rtcpSocket = -1;
    }
}

int GroupsockTransport::BindUdp(uint16_t port, uint32_t receiveBuffer, bool raiseOnly, uint16_t& bound,
                                bool& beyondLimit)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        // A process out of descriptors will not get one by trying other ports, so the flag also
        // ends the retry loop in OpenDatagramPorts.
        if ((errno == EMFILE || errno == ENFILE) && !beyondLimit)
        {
            ReportError(kConnectionErrorSocket, DescriptorLimitText("RTP/RTCP socket"));
            beyondLimit = true;
        }
        return -1;
    }
    if (receiveBuffer > 0)
    {
        int size = static_cast<int>(receiveBuffer > 0x4000000 ? 0x4000000 : receiveBuffer);
        int current = 0;
        socklen_t length = sizeof current;
        const bool enough =
            raiseOnly && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current >= size;
        if (!enough)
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
    // Port 0 lets the system choose, so the number really bound has to be read back;
    // OpenDatagramPorts needs it to find the neighbouring port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

namespace
{
std::string AddressText(const sockaddr_in& address, bool withPort)
{
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return "?";
    std::string result(text);
    if (withPort)
        result += ":" + std::to_string(ntohs(address.sin_port));
    return result;
}
}  // namespace

void GroupsockTransport::NoteForeign(ChannelRecord& record, const sockaddr_in& from)
{
    ++record.m_droppedForeign;
    if (m_foreignReported)
        return;
    m_foreignReported = true;
    const sockaddr_in& expected = m_haveOverride ? m_allowedOverride : m_peer;
    const std::string prefix = m_client != nullptr ? m_client->LogPrefix() : std::string();
    LogMessage(LogWarning,
               "%sRTP from an unexpected source: expected %s (the RTSP server), seen %s; its datagrams are dropped",
               prefix.c_str(), AddressText(expected, false).c_str(), AddressText(from, true).c_str());
}

bool GroupsockTransport::OpenDatagramPorts(ChannelRecord& record)
{
    // An even ephemeral port for RTP and the next one for RTCP.
    bool beyondLimit = false;
    const bool defaultBuffer = record.m_receiveBufferSize == 0;
    const uint32_t rtpBuffer = defaultBuffer ? kDefaultRtpReceiveBuffer : record.m_receiveBufferSize;
    // The neighbouring port may be taken, so a pair is sought up to 32 times. Example: the system
    // gives 50001, which is odd; it is closed, then 50002 is bound for RTP and 50003 for RTCP.
    for (int attempt = 0; attempt < 32 && !beyondLimit; ++attempt)
    {
        uint16_t rtpPort = 0;
        int rtp = BindUdp(0, rtpBuffer, defaultBuffer, rtpPort, beyondLimit);
        if (rtp < 0)
            return false;
        if (rtpPort & 1)
        {
            // Odd: try the next even one.
            ::close(rtp);
            // 65535 + 1 would wrap to 0 in 16 bits and bind a port of the system's choice instead
            // of the next one.
            if (rtpPort == 65535)
                continue;
            rtp = BindUdp(static_cast<uint16_t>(rtpPort + 1), rtpBuffer, defaultBuffer, rtpPort, beyondLimit);
            if (rtp < 0)
                continue;
        }
        uint16_t rtcpPort = 0;
        // An even port is at most 65534, so adding 1 cannot wrap. A buffer size of 0 passes
        // through here and leaves RTCP at the system's default.
        const int rtcp =
            BindUdp(static_cast<uint16_t>(rtpPort + 1), record.m_receiveBufferSize, false, rtcpPort, beyondLimit);
        if (rtcp < 0)
        {
            ::close(rtp);
            continue;
        }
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
    record.m_serverRtpPort = serverRtpPort;
    record.m_serverRtcpPort = serverRtcpPort;
    return true;
}

bool GroupsockTransport::RegisterChannels(std::shared_ptr<ChannelRecord> record)
{
    if (!record || record->m_rtpSocket < 0)
        return false;
    for (auto& h : m_datagramHandlers)
        if (h->record == record)
            return true;
    // Wiring of the frame road: see README, "Roads through the code".
    auto rtp = std::make_unique<SDatagramHandler>(SDatagramHandler{this, record, false});
    // The scheduler keeps the raw handler pointer. Handlers are allocated singly, so their
    // addresses hold when the vector grows.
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

void GroupsockTransport::UnregisterChannels(const ChannelRecord& record)
{
    for (auto it = m_datagramHandlers.begin(); it != m_datagramHandlers.end();)
    {
        // Erasing the handlers gives up their shares of the record, so the caller must keep it
        // alive until its sockets are closed below.
        if ((*it)->record.get() == &record)
            it = m_datagramHandlers.erase(it);
        else
            ++it;
    }
    CloseRecordSockets(const_cast<ChannelRecord&>(record));
}

bool GroupsockTransport::FromServer(const sockaddr_in& from) const
{
    const sockaddr_in& allowed = m_haveOverride ? m_allowedOverride : m_peer;
    // The port is not compared, so the server may send from other ports than it announced. Both
    // addresses are in network byte order and need no conversion.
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
    // Copied out first: a callback below may unregister the record, which destroys the handler
    // this reference points to.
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
            if (n < 0)
                break;
            if (!FromServer(from))
            {
                NoteForeign(*record, from);
                continue;
            }
            if (record->m_rtcpInstance)
                record->m_rtcpInstance->injectReport(buffer, static_cast<uint32_t>(n), AddrInfo(from));
            if (record->m_rtcpSocket != fd)
                break;  // unregistered meanwhile
            continue;
        }
        TransportRtpSource* source = record->m_rtpSource;
        // Without a source the datagrams are still read off, or the socket would stay readable and
        // wake the loop again and again. 16 bytes are enough, because a UDP read discards whatever
        // does not fit.
        if (!source)
        {
            uint8_t discard[16];
            if (::recv(fd, discard, sizeof discard, 0) < 0)
                break;
            continue;
        }
        // Straight into one of the source's buffers; a datagram longer than
        // the buffer's storage spills into the scratch and is appended.
        TransportBufferedPacket* packet = source->GetFreePacket();
        uint32_t room = 0;
        uint8_t* area = packet != nullptr ? packet->ReceiveArea(room) : nullptr;
        if (area == nullptr)
            room = 0;
        // Free room and scratch together take at least kBufferSize bytes. Example: with 1000 bytes
        // of room, a datagram of 1200 fills them and leaves 200 in the scratch.
        if (m_scratch.size() < TransportBufferedPacket::kBufferSize - room)
            m_scratch.resize(TransportBufferedPacket::kBufferSize - room);
        iovec parts[2] = {{area, room}, {m_scratch.data(), m_scratch.size()}};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = fromLen;
        message.msg_iov = area != nullptr ? parts : parts + 1;
        message.msg_iovlen = area != nullptr ? 2 : 1;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0)
            break;
        // The sender is known only once the datagram is read, so the check stands before Received
        // and PacketReceived: a stray's bytes are not announced to packet or source.
        if (!FromServer(from))
        {
            NoteForeign(*record, from);
            continue;
        }
        if (packet == nullptr)
            break;
        const uint32_t length = static_cast<uint32_t>(n);
        packet->Received(length < room ? length : room);
        // The part in place is recorded first, since the spilled bytes are appended behind it. If
        // appending fails, the datagram is not delivered.
        if (length > room && !packet->appendData(m_scratch.data(), length - room))
            continue;
        source->PacketReceived(packet);
        // PacketReceived may lead to the record being unregistered or given another source; fd and
        // source would then be stale.
        if (record->m_rtpSocket != fd || record->m_rtpSource != source)
            break;
    }
}

bool GroupsockTransport::SendRtcp(const ChannelRecord& record, const uint8_t* data, uint32_t length)
{
    if (record.m_rtcpSocket < 0 || record.m_serverRtcpPort == 0 || data == nullptr || length == 0)
        return false;
    sockaddr_in to = m_haveOverride ? m_allowedOverride : m_peer;
    to.sin_port = htons(record.m_serverRtcpPort);
    // Sent from the socket that also receives RTCP, to the server's address with the port swapped
    // in. A partial or failed send gives false.
    return ::sendto(record.m_rtcpSocket, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
}

bool GroupsockTransport::SendRtp(const ChannelRecord& record, const uint8_t* data, uint32_t length)
{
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
    // Sockets are closed before the handlers go, so the scheduler no longer holds a pointer to a
    // handler being destroyed.
    for (auto& h : m_datagramHandlers)
        if (h->record)
            CloseRecordSockets(*h->record);
    m_datagramHandlers.clear();
    for (auto& r : m_bound)
        CloseRecordSockets(*r);
    m_bound.clear();
}

}  // namespace transport
