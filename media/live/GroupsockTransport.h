#pragma once
// RTSP over TCP as StreamsockTransport, RTP/RTCP over UDP port pairs (an
// even RTP port, RTP + 1 for RTCP).

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/live/StreamsockTransport.h"

namespace transport
{

// RTSP over TCP, RTP/RTCP over UDP. Datagrams are accepted only from the RTSP
// server's address (the TCP peer); a SETUP reply's destination= is ignored.
// Datagrams from elsewhere are dropped and counted per record, and the first
// of them is logged once (with the RTSP client's prefix: the session's
// name), naming the expected and the seen address.
class GroupsockTransport : public StreamsockTransport
{
public:
    // SO_RCVBUF asked for on an RTP socket when the client gave no buffer
    // size. The loop reads every socket in one thread: with a few hundred
    // streams a pass at start-up can take 100 ms and more, longer than the
    // system's default buffer (about 90 datagrams) holds a 1080p key frame
    // burst. The kernel caps the request at net.core.rmem_max (and doubles
    // it for its own bookkeeping); RTCP sockets keep the default. A socket
    // the system already gives at least this much keeps what it has.
    static constexpr uint32_t kDefaultRtpReceiveBuffer = 1024 * 1024;

    using StreamsockTransport::StreamsockTransport;
    ~GroupsockTransport() override;

    const char* GetTypeName() const override { return "GroupsockTransport"; }
    bool IsStreamTransport() const override { return false; }
    bool RegisterChannels(std::shared_ptr<ChannelRecord> record) override;
    void UnregisterChannels(const ChannelRecord& record) override;
    bool SendRtcp(const ChannelRecord& record, const uint8_t* data, uint32_t length) override;
    bool SendRtp(const ChannelRecord& record, const uint8_t* data, uint32_t length) override;
    bool OpenDatagramPorts(ChannelRecord& record) override;
    bool SetDatagramPeer(ChannelRecord& record, uint16_t serverRtpPort, uint16_t serverRtcpPort) override;
    void ResetTransport() override;

    // For tests: accept datagrams from this address instead of the TCP peer's.
    void SetAllowedPeer(const sockaddr_in& peer)
    {
        m_allowedOverride = peer;
        m_haveOverride = true;
    }

private:
    struct SDatagramHandler
    {
        GroupsockTransport* self;
        std::shared_ptr<ChannelRecord> record;
        bool rtcp;
    };
    static void DatagramHandler(void* handler, int mask);
    void OnDatagram(SDatagramHandler& handler);
    bool FromServer(const sockaddr_in& from) const;
    // Counts a datagram from another address; the first one of the
    // transport is logged, with the session's prefix.
    void NoteForeign(ChannelRecord& record, const sockaddr_in& from);
    // A UDP socket bound to port, or -1; when the process has no descriptor
    // left, that is reported once (beyondLimit) with the limit.
    // receiveBuffer 0: the system's default. raiseOnly: ask for it only where
    // the socket has less.
    int BindUdp(uint16_t port, uint32_t receiveBuffer, bool raiseOnly, uint16_t& bound, bool& beyondLimit);
    void CloseRecordSockets(ChannelRecord& record);

    std::vector<std::unique_ptr<SDatagramHandler>> m_datagramHandlers;
    std::vector<uint8_t> m_scratch;  // one datagram
    std::vector<std::shared_ptr<ChannelRecord>> m_bound;  // port pairs bound, not yet registered
    sockaddr_in m_allowedOverride{};
    bool m_haveOverride = false;
    bool m_foreignReported = false;
};

}  // namespace transport
