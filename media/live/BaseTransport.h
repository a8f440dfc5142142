/*
 * Supplies default answers for the transport interface, so a derived transport overrides only what
 * it really does. RTP and RTCP sends both run through the virtual SendInterleaved, and the
 * constructor's options, credentials and callbacks are kept for derived classes.
 */
#pragma once
// Common members of every transport: the options, the credentials, the
// environment, the remembered RTSP client and the two callbacks. Derived
// classes override what they carry; this base carries nothing.

#include <memory>
#include <string>

#include "media/live/Authenticator.h"
#include "media/live/ITransport.h"
#include "media/live/TransportOptions.h"
#include "media/live/UsageEnvironment.h"

namespace transport
{

class BaseTransport : public ITransport
{
public:
    BaseTransport(UsageEnvironment& env, const Authenticator& authenticator, std::shared_ptr<Options> options,
                  ErrorCallback onError, StatusCallback onStatus);
    ~BaseTransport() override;

    const char* GetTypeName() const override { return "BaseTransport"; }
    int OpenTunnel() override { return 0; }
    // Sends nothing: it only remembers the client and returns 0.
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
        // The call is virtual, so a transport that overrides SendInterleaved alone carries RTCP
        // and RTP as well. The channel is narrowed to the single byte an interleaved frame has for
        // it.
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
        // Compared first, so that a client that has been replaced cannot clear its successor.
        if (m_client == client)
            m_client = nullptr;
    }
    // The first text field holds the request URL.
    std::string GetRequestUrl() const override { return m_text1; }
    void SetRequestUrl(const std::string& url) { m_text1 = url; }

protected:
    void ReportStatus(EConnectionStatus status, EConnectionErrorCode error);

    std::string m_text1;
    // The transport's own copy: challenges parsed here and the nonce count do not reach the
    // caller's object.
    Authenticator m_authenticator;
    std::shared_ptr<Options> m_options;
    // Not owned; the environment must outlive its use by the transport.
    UsageEnvironment* m_env;
    // Not owned; ForgetClient has to be called before the client goes, or the pointer dangles.
    TransportRTSPClient* m_client = nullptr;
    ErrorCallback m_onError;
    StatusCallback m_onStatus;
    std::string m_text2;
};

}  // namespace transport
