#pragma once
// RTSP over one TCP connection, with RTP/RTCP interleaved in it as '$'
// frames (RFC 2326 10.12). The transport registers its socket with the
// environment's scheduler itself; nothing blocks (connect is non-blocking,
// writes go through a send queue of at most kMaxSendQueueBytes, past which
// the connection is failed with error 4). Received bytes are split with
// RtpDeInterleave: RTSP text to the remembered client, frames through the
// channel table. recv() writes straight into the receive buffer, and the
// bytes are split where they lie: an RTP packet reaches its source as a
// view of that buffer (no copy). The buffer keeps its storage; what was not
// consumed moves to its front only when room at the end runs short.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/live/BaseTransport.h"

namespace transport
{

// RTSP over TCP, with interleaved media.
class StreamsockTransport : public BaseTransport
{
public:
    // host: a dotted IPv4 address or a name (resolved at OpenTunnel, blocking
    // getaddrinfo only for names).
    StreamsockTransport(UsageEnvironment& env, const std::string& host, uint16_t port,
                        const Authenticator& authenticator, std::shared_ptr<Options> options, ErrorCallback onError,
                        StatusCallback onStatus);
    ~StreamsockTransport() override;

    const char* GetTypeName() const override { return "StreamsockTransport"; }
    int OpenTunnel() override;
    int SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client) override;
    bool IsConnected() const override { return m_socket >= 0; }
    bool RegisterChannels(std::shared_ptr<ChannelRecord> record) override;
    void UnregisterChannels(const ChannelRecord& record) override;
    bool SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel) override;
    void ResetTransport() override;
    int GetTunnelState() const override { return m_opened ? 1 : -1; }
    bool IsStreamTransport() const override { return true; }

    // The connected server's address (valid once connected).
    const sockaddr_in& PeerAddress() const { return m_peer; }
    std::size_t QueuedBytes() const { return m_sendQueue.size() - m_sendOffset; }

protected:
    bool Enqueue(const uint8_t* head, uint32_t headLength, const uint8_t* data, uint32_t length);
    void Fail(EConnectionErrorCode error, const std::string& text);
    void CloseSocket();
    void UpdateHandling();
    static void SocketHandler(void* self, int mask);
    void OnReadable();
    void OnWritable();
    void Flush();
    void Dispatch();
    // Room for at least kReceiveChunk bytes after the unconsumed ones.
    bool MakeReceiveRoom();
    void ClearReceive() { m_receiveBegin = m_receiveEnd = 0; }

    static constexpr std::size_t kReceiveChunk = 16384;

    std::string m_host;
    uint16_t m_port;
    int m_socket = -1;
    uint32_t m_generation = 0;  // counts closes: a dispatch stops when it changes
    bool m_connecting = false;
    bool m_opened = false;
    sockaddr_in m_peer{};
    std::vector<uint8_t> m_sendQueue;
    std::size_t m_sendOffset = 0;
    // [m_receiveBegin, m_receiveEnd) of m_receive is unconsumed. The storage
    // is never shrunk while the transport lives: a handler that resets the
    // transport during a dispatch leaves the bytes being split in place.
    std::unique_ptr<uint8_t[]> m_receive;
    std::size_t m_receiveCapacity = 0;
    std::size_t m_receiveBegin = 0;
    std::size_t m_receiveEnd = 0;
    ChannelTable m_channels;
};

}  // namespace transport
