#pragma once
// Transports of the RTSP/RTP layer: what carries the RTSP conversation and
// the media packets of one session.
//
//   StreamsockTransport   RTSP over one TCP connection; RTP/RTCP interleaved
//                         in it as '$' frames (RFC 2326 10.12)
//   GroupsockTransport    RTSP over TCP as above, RTP/RTCP over UDP port
//                         pairs (even RTP port, RTP + 1 for RTCP)
//   (the HTTP tunnel derives from BaseTransport in media/transport/)
//
// A transport registers its sockets with the environment's scheduler itself;
// nothing here blocks (connect is non-blocking, writes go through a bounded
// send queue).
//
// Numbers of this layer:
//   EConnectionStatus: 0 waiting (not yet usable; the tunnel after its first
//     401), 1 connecting, 2 established (queued requests may go now: used by
//     tunnels; TCP sends its queue by itself and never reports 2), 3
//     credentials refused, 4 closed by the peer, 5 failed.
//   EConnectionErrorCode: 0 none, 1 address not resolved, 2 connect failed,
//     3 connection lost, 4 send queue overflow, 5 protocol violation (an RTSP
//     message or '$' frame past its bound), 6 socket error, 7 credentials.
//   Tunnel state (GetTunnelState) of non-tunnel transports: 1 (open) once
//     OpenTunnel ran, -1 before.
//   Limits: an RTSP message (head and body) is at most kMaxRtspMessageBytes;
//     the TCP send queue at most kMaxSendQueueBytes (past it the connection
//     is failed with error 4).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/live/Authenticator.h"
#include "media/live/UsageEnvironment.h"

namespace transport
{

class TransportRTSPClient;
class TransportRtpSource;
class TransportRTCPInstance;

constexpr uint32_t kMaxRtspMessageBytes = 256u * 1024u;
constexpr uint32_t kMaxSendQueueBytes = 4u * 1024u * 1024u;

enum EConnectionStatus : int32_t
{
    kConnectionWaiting = 0,
    kConnectionConnecting = 1,
    kConnectionEstablished = 2,
    kConnectionRefused = 3,
    kConnectionClosed = 4,
    kConnectionFailed = 5,
};

enum EConnectionErrorCode : int32_t
{
    kConnectionErrorNone = 0,
    kConnectionErrorResolve = 1,
    kConnectionErrorConnect = 2,
    kConnectionErrorLost = 3,
    kConnectionErrorSendOverflow = 4,
    kConnectionErrorProtocol = 5,
    kConnectionErrorSocket = 6,
    kConnectionErrorCredentials = 7,
};

typedef std::function<void(int code, const std::string& text)> ErrorCallback;
typedef std::function<void(EConnectionStatus status, EConnectionErrorCode error)> StatusCallback;

// key=value options, comma separated in the text form ("IP=V4,Protocol=tcp").
// Keys are case-sensitive; Upsert replaces a present key in place.
class Options
{
public:
    Options() = default;
    explicit Options(const std::string& text);
    void Upsert(const std::string& key, const std::string& value);
    bool Find(const std::string& key, std::pair<std::string, std::string>& entry) const;
    bool Find(const std::string& key, std::string& value) const;
    std::string ToString() const;
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// A peer address (IPv4); default-constructed means "unknown / not checked".
struct AddrInfo
{
    AddrInfo() = default;
    explicit AddrInfo(const sockaddr_in& a) : addr(a), valid(true) {}
    sockaddr_in addr{};
    bool valid = false;
};

// The channels of one subsession on its transport: what a received packet is
// handed to. Made by the subsession's initiate, registered by
// TransportMediaSubsession::Register.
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
    uint32_t m_receiveBufferSize = 0;  // SO_RCVBUF for the UDP sockets, 0: system default
    uint32_t m_droppedForeign = 0;     // datagrams from addresses other than the server's
};

// Sets SO_RCVBUF (at most 64 MiB) on the record's UDP sockets, if any.
void ApplyReceiveBufferSize(ChannelRecord& record, uint32_t bytes);

// Interleaved channel number -> the record of its subsession, for the
// transports that carry '$' frames.
class ChannelTable
{
public:
    // Both of the record's numbers (an existing entry is replaced).
    bool Register(const std::shared_ptr<ChannelRecord>& record);
    // Every entry of the record (its subsession is going).
    void Unregister(const ChannelRecord& record);
    // The record of channel, when it has the source (RTP) or the RTCP
    // instance the frame is for; null otherwise.
    std::shared_ptr<ChannelRecord> Find(uint8_t channel, bool rtcp) const;
    void Clear() { m_channels.clear(); }

private:
    std::map<uint32_t, std::shared_ptr<ChannelRecord>> m_channels;
};

class ITransport
{
public:
    virtual ~ITransport() = default;
    virtual const char* GetTypeName() const = 0;
    // Opens (or restarts) the connection; 0 when under way, negative on failure.
    virtual int OpenTunnel() = 0;
    // Sends (or queues) one RTSP request. >0 taken, 0 not sent (not open),
    // <0 failure. The client is remembered: replies go to its incomingDataHandler.
    virtual int SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client) = 0;
    // True once requests can be written (TCP: at once, the send queue holds
    // them until the connect completes).
    virtual bool IsConnected() const = 0;
    virtual bool RegisterChannels(std::shared_ptr<ChannelRecord> record) = 0;
    virtual void UnregisterChannels(const ChannelRecord& record) = 0;
    // One '$' frame.
    virtual bool SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel) = 0;
    // RTCP of a subsession: interleaved on its RTCP channel, or to the server's RTCP port.
    virtual bool SendRtcp(const ChannelRecord& record, const uint8_t* data, uint32_t length) = 0;
    // RTP we send (back channel): interleaved on the RTP channel, or to the server's RTP port.
    virtual bool SendRtp(const ChannelRecord& record, const uint8_t* data, uint32_t length) = 0;
    // UDP: bind an even/odd local port pair for record (false: not a datagram transport).
    virtual bool OpenDatagramPorts(ChannelRecord& record) = 0;
    // UDP: the server's ports from the SETUP reply.
    virtual bool SetDatagramPeer(ChannelRecord& record, uint16_t serverRtpPort, uint16_t serverRtcpPort) = 0;
    // Closes the connection; OpenTunnel may open it again.
    virtual void ResetTransport() = 0;
    virtual int GetTunnelState() const = 0;
    // RTP/RTCP ride in the RTSP connection ('$' frames).
    virtual bool IsStreamTransport() const = 0;
    virtual bool IsTunnelTransport() const = 0;
    virtual bool IsSecure() const = 0;
    virtual bool IsBackchannelSupported() const = 0;
    virtual void ReportError(int code, const std::string& text) = 0;
    // The RTSP client gone: drop the remembered pointer.
    virtual void ForgetClient(TransportRTSPClient* client) = 0;
    // The URL the RTSP client puts on its request lines (credentials
    // stripped), when the client was not given one.
    virtual std::string GetRequestUrl() const = 0;
};

// Common members of every transport. Derived classes override what they carry.
class BaseTransport : public ITransport
{
public:
    BaseTransport(UsageEnvironment& env, const Authenticator& authenticator, std::shared_ptr<Options> options,
                  ErrorCallback onError, StatusCallback onStatus);
    ~BaseTransport() override;

    const char* GetTypeName() const override { return "BaseTransport"; }
    int OpenTunnel() override { return 0; }
    int SendRequest(const uint8_t*, uint32_t, TransportRTSPClient* client) override
    {
        m_client = client;
        return 0;
    }
    bool IsConnected() const override { return true; }
    bool RegisterChannels(std::shared_ptr<ChannelRecord>) override { return false; }
    void UnregisterChannels(const ChannelRecord&) override {}
    bool SendInterleaved(const uint8_t*, uint32_t, uint8_t) override { return false; }
    bool SendRtcp(const ChannelRecord& record, const uint8_t* data, uint32_t length) override
    {
        return SendInterleaved(data, length, static_cast<uint8_t>(record.m_rtcpChannel));
    }
    bool SendRtp(const ChannelRecord& record, const uint8_t* data, uint32_t length) override
    {
        return SendInterleaved(data, length, static_cast<uint8_t>(record.m_rtpChannel));
    }
    bool OpenDatagramPorts(ChannelRecord&) override { return false; }
    bool SetDatagramPeer(ChannelRecord&, uint16_t, uint16_t) override { return false; }
    // Forgets the remembered client; derived transports close their connection too.
    void ResetTransport() override {}
    int GetTunnelState() const override { return -1; }
    bool IsStreamTransport() const override { return true; }
    bool IsTunnelTransport() const override { return false; }
    bool IsSecure() const override { return false; }
    bool IsBackchannelSupported() const override { return false; }
    void ReportError(int code, const std::string& text) override;
    void ForgetClient(TransportRTSPClient* client) override
    {
        if (m_client == client)
            m_client = nullptr;
    }
    // The first text field holds the request URL.
    std::string GetRequestUrl() const override { return m_text1; }
    void SetRequestUrl(const std::string& url) { m_text1 = url; }

protected:
    void ReportStatus(EConnectionStatus status, EConnectionErrorCode error);

    std::string m_text1;
    Authenticator m_authenticator;
    std::shared_ptr<Options> m_options;
    UsageEnvironment* m_env;
    TransportRTSPClient* m_client = nullptr;
    ErrorCallback m_onError;
    StatusCallback m_onStatus;
    std::string m_text2;
};

// Splits [begin, end) into complete RTSP messages (head plus Content-Length
// body) and '$' frames. Odd channels go to onRtcp, even ones to onRtp.
// Returns the first byte not consumed (start of an incomplete message).
// A message head or body past kMaxRtspMessageBytes sets *overflow (when given)
// and returns end: the caller must drop the connection's bytes.
// Stray CR/LF between messages are skipped.
typedef std::function<void(const uint8_t* data, uint32_t length)> TextHandler;
typedef std::function<void(uint8_t channel, const uint8_t* data, uint32_t length)> ChannelHandler;
const uint8_t* RtpDeInterleave(const uint8_t* begin, const uint8_t* end, const TextHandler& onText,
                               const ChannelHandler& onRtcp, const ChannelHandler& onRtp, bool* overflow = nullptr);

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

    std::string m_host;
    uint16_t m_port;
    int m_socket = -1;
    uint32_t m_generation = 0;  // counts closes: a dispatch stops when it changes
    bool m_connecting = false;
    bool m_opened = false;
    sockaddr_in m_peer{};
    std::vector<uint8_t> m_sendQueue;
    std::size_t m_sendOffset = 0;
    std::vector<uint8_t> m_receive;
    ChannelTable m_channels;
};

// RTSP over TCP, RTP/RTCP over UDP. Datagrams are accepted only from the RTSP
// server's address (the TCP peer); a SETUP reply's destination= is ignored.
class GroupsockTransport : public StreamsockTransport
{
public:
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
    void CloseRecordSockets(ChannelRecord& record);

    std::vector<std::unique_ptr<SDatagramHandler>> m_datagramHandlers;
    std::vector<uint8_t> m_scratch;  // one datagram
    std::vector<std::shared_ptr<ChannelRecord>> m_bound;  // port pairs bound, not yet registered
    sockaddr_in m_allowedOverride{};
    bool m_haveOverride = false;
};

}  // namespace transport
