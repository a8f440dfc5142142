#pragma once
// What carries the RTSP conversation and the media packets of one session:
// the interface the RTSP client and the subsessions use, and the numbers it
// reports in.
//
//   EConnectionStatus: 0 waiting (not yet usable; the tunnel after its first
//     401), 1 connecting, 2 established (queued requests may go now: used by
//     tunnels; TCP sends its queue by itself and never reports 2), 3
//     credentials refused, 4 closed by the peer, 5 failed.
//   EConnectionErrorCode: 0 none, 1 address not resolved, 2 connect failed,
//     3 connection lost, 4 send queue overflow, 5 protocol violation (an RTSP
//     message or '$' frame past its bound), 6 socket error (a descriptor
//     the process cannot get among them), 7 credentials.
//   Tunnel state (GetTunnelState) of non-tunnel transports: 1 (open) once
//     OpenTunnel ran, -1 before.
//   Limits: an RTSP message (head and body) is at most kMaxRtspMessageBytes;
//     the TCP send queue at most kMaxSendQueueBytes (past it the connection
//     is failed with error 4).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/live/ChannelTable.h"

namespace transport
{

class TransportRTSPClient;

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

// "WHAT refused: no descriptor is free (the process's descriptor limit is
// N)" for a socket the process could not get.
std::string DescriptorLimitText(const char* what);

typedef std::function<void(int code, const std::string& text)> ErrorCallback;
typedef std::function<void(EConnectionStatus status, EConnectionErrorCode error)> StatusCallback;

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

}  // namespace transport
