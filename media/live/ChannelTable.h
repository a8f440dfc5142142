#pragma once
// The channels of one subsession on its transport, and the table that
// finds a subsession's record by interleaved channel number.
//
// A ChannelRecord is made by the subsession's initiate and registered by
// TransportMediaSubsession::Register; it says what a received packet is
// handed to (the RTP source, the RTCP instance) and, over UDP, the sockets
// and ports of the subsession. The ChannelTable serves the transports that
// carry '$' frames (TCP, the HTTP tunnel).

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>

namespace transport
{

class TransportRtpSource;
class TransportRTCPInstance;

// A peer address (IPv4); default-constructed means "unknown / not checked".
struct AddrInfo
{
    AddrInfo() = default;
    explicit AddrInfo(const sockaddr_in& a) : addr(a), valid(true) {}
    sockaddr_in addr{};
    bool valid = false;
};

struct ChannelRecord
{
    TransportRtpSource* m_rtpSource = nullptr;
    TransportRTCPInstance* m_rtcpInstance = nullptr;
    uint16_t m_rtpChannel = 0;   // interleaved channel numbers (TCP, tunnel)
    uint16_t m_rtcpChannel = 1;
    // UDP only:
    int m_rtpSocket = -1;
    int m_rtcpSocket = -1;
    uint16_t m_clientRtpPort = 0;
    uint16_t m_clientRtcpPort = 0;
    uint16_t m_serverRtpPort = 0;
    uint16_t m_serverRtcpPort = 0;
    uint32_t m_receiveBufferSize = 0;  // SO_RCVBUF for the UDP sockets; 0: the transport's default
    uint32_t m_droppedForeign = 0;     // datagrams from addresses other than the server's
};

// Sets SO_RCVBUF (at most 64 MiB) on the record's UDP sockets, if any.
void ApplyReceiveBufferSize(ChannelRecord& record, uint32_t bytes);

// Interleaved channel number -> the record of its subsession.
class ChannelTable
{
public:
    // Both of the record's numbers (an existing entry is replaced).
    bool Register(const std::shared_ptr<ChannelRecord>& record);
    // Every entry of the record (its subsession is going).
    void Unregister(const ChannelRecord& record);
    // The record of channel, when it has the source (RTP) or the RTCP
    // instance the frame is for; null otherwise. The table keeps the record:
    // the pointer is good until the next Register, Unregister or Clear (a
    // transport's generation check stops its use after a reset).
    const ChannelRecord* Find(uint8_t channel, bool rtcp) const;
    void Clear() { m_channels.clear(); }

private:
    std::map<uint32_t, std::shared_ptr<ChannelRecord>> m_channels;
};

}  // namespace transport
