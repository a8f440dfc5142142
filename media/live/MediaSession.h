#pragma once
// Media sessions from SDP (RFC 4566) and their subsessions.
//
// MediaSession::createNew parses the DESCRIBE body: one subsession per m=
// line; attributes read: a=control, a=rtpmap, a=fmtp, a=range (npt),
// a=framerate, a=x-dimensions / a=cliprect are kept as lines only. Static
// payload types 0 PCMU/8000, 8 PCMA/8000, 10/11 L16/44100 (2 and 1 channels),
// 14 MPA/90000, 26 JPEG/90000, 32 MPV/90000 and 34 H263/90000 need no rtpmap.
// Codec names are upper-cased. Limits: the SDP is at most kMaxSdpBytes and
// kMaxSubsessions m= lines; longer input is refused (createNew returns null
// and sets the environment's result text).
//
// TransportMediaSession / TransportMediaSubsession add the transport: a
// subsession's initiate makes its RTP source (with the codec's depacketiser)
// and RTCP instance, and on a datagram transport binds its UDP port pair.
// Register hands the subsession's channels to the transport once SETUP has
// given them (interleaved numbers or server ports).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/live/FramedSource.h"
#include "media/live/RtpSource.h"
#include "media/live/Transport.h"

constexpr std::size_t kMaxSdpBytes = 64u * 1024u;
constexpr std::size_t kMaxSubsessions = 16;

class MediaSubsession;

class MediaSession : public Medium
{
public:
    static MediaSession* createNew(UsageEnvironment& env, const char* sdpDescription);
    bool hasSubsessions() const { return !m_subsessions.empty(); }
    const std::string& sessionName() const { return m_sessionName; }
    const std::string& controlPath() const { return m_controlPath; }  // session-level a=control
    const std::string& connectionEndpointName() const { return m_connectionAddress; }
    double playStartTime() const { return m_playStart; }
    double playEndTime() const { return m_playEnd; }
    const std::string& sdpDescription() const { return m_sdp; }
    const std::vector<MediaSubsession*>& Subsessions() const { return m_subsessions; }
    // The scale of the last PLAY answer.
    float scale() const { return m_scale; }
    void setScale(float scale) { m_scale = scale; }

protected:
    explicit MediaSession(UsageEnvironment& env) : Medium(env) {}
    ~MediaSession() override;
    bool initializeWithSDP(const char* sdp);
    virtual MediaSubsession* createNewMediaSubsession();

    std::vector<MediaSubsession*> m_subsessions;  // owned
    std::string m_sdp;
    std::string m_sessionName;
    std::string m_controlPath;
    std::string m_connectionAddress;
    double m_playStart = 0;
    double m_playEnd = 0;
    float m_scale = 1.0f;
};

class MediaSubsessionIterator
{
public:
    explicit MediaSubsessionIterator(const MediaSession& session) : m_session(session) {}
    MediaSubsession* next();
    void reset() { m_index = 0; }

private:
    const MediaSession& m_session;
    std::size_t m_index = 0;
};

class MediaSubsession
{
public:
    virtual ~MediaSubsession();

    MediaSession& parentSession() const { return m_parent; }
    const char* mediumName() const { return m_medium.c_str(); }
    const char* protocolName() const { return m_protocol.c_str(); }  // "RTP"
    const char* codecName() const { return m_codec.c_str(); }
    const char* controlPath() const { return m_control.c_str(); }
    const char* savedSDPLines() const { return m_sdpLines.c_str(); }
    uint8_t rtpPayloadFormat() const { return m_payloadType; }
    unsigned rtpTimestampFrequency() const { return m_clockRate; }
    unsigned numChannels() const { return m_channelCount; }
    uint16_t clientPortNum() const { return m_clientPort; }
    double playStartTime() const { return m_playStart; }
    double playEndTime() const { return m_playEnd; }
    unsigned videoWidth() const { return m_width; }
    unsigned videoHeight() const { return m_height; }
    double videoFPS() const { return m_fps; }

    // An a=fmtp parameter by name (case-insensitive), "" when absent.
    const char* attrVal_str(const char* name) const;
    unsigned attrVal_int(const char* name) const;
    bool attrVal_bool(const char* name) const { return attrVal_int(name) != 0; }
    const char* fmtp_config() const { return attrVal_str("config"); }
    const char* fmtp_spropparametersets() const { return attrVal_str("sprop-parameter-sets"); }
    const std::map<std::string, std::string>& FmtpParameters() const { return m_fmtp; }
    // The SDP line "a=<name>:<value>" value of this m= section, "" when absent.
    std::string AttributeLine(const std::string& name) const;

    // Makes the receiving side (source, RTCP); false on failure (the
    // environment's result text says why). useSpecialRTPoffset is accepted
    // for compatibility and not used.
    virtual bool initiate(int useSpecialRTPoffset = -1);
    void deInitiate();

    FramedSource* readSource() const { return m_readSource; }
    transport::TransportRtpSource* rtpSource() const { return m_rtpSource; }
    transport::TransportRTCPInstance* rtcpInstance() const { return m_rtcp; }
    MediaSink* sink = nullptr;  // back channel; closed with the subsession

    // Set by the RTSP client from the SETUP answer.
    const std::string& sessionId() const { return m_sessionId; }
    void setSessionId(const std::string& id) { m_sessionId = id; }
    std::shared_ptr<transport::ChannelRecord> Channels() const { return m_channels; }
    // The RTSP client gives a subsession set up without initiate a record of
    // its own (its packets are then dropped).
    void SetChannels(std::shared_ptr<transport::ChannelRecord> channels) { m_channels = std::move(channels); }

    // Normal play time of a presentation time: the PLAY answer's range start
    // plus the time since the first RTCP-synchronised presentation time; 0.0
    // before the source is synchronised by RTCP.
    double getNormalPlayTime(const ext::TimeVal& presentationTime);
    void setPlayStart(double npt) { m_nptStart = npt; m_haveNptBase = false; }

    // A subsession option kept for the caller (no effect inside the layer).
    void SetOptionFlag(uint8_t flag) { m_optionFlag = flag; }
    uint8_t OptionFlag() const { return m_optionFlag; }
    // Depacketiser settings derived from the SDP.
    transport::SRtpDepacketiserConfig DepacketiserConfig() const;

protected:
    friend class MediaSession;
    explicit MediaSubsession(MediaSession& parent) : m_parent(parent) {}
    bool ParseMediaLine(const std::string& line);
    void ParseAttribute(const std::string& line);

    MediaSession& m_parent;
    std::string m_medium;
    std::string m_protocol = "RTP";
    std::string m_codec;
    std::string m_control;
    std::string m_sdpLines;
    uint8_t m_payloadType = 0;
    bool m_haveRtpmap = false;
    unsigned m_clockRate = 0;
    unsigned m_channelCount = 1;
    uint16_t m_clientPort = 0;
    double m_playStart = 0, m_playEnd = 0;
    unsigned m_width = 0, m_height = 0;
    double m_fps = 0;
    std::map<std::string, std::string> m_fmtp;  // keys lower case
    std::vector<std::pair<std::string, std::string>> m_attributes;

    FramedSource* m_readSource = nullptr;
    transport::TransportRtpSource* m_rtpSource = nullptr;
    transport::TransportRTCPInstance* m_rtcp = nullptr;
    std::shared_ptr<transport::ChannelRecord> m_channels;
    std::string m_sessionId;
    uint8_t m_optionFlag = 0;
    double m_nptStart = 0;
    bool m_haveNptBase = false;
    double m_nptBasePts = 0;
};

namespace transport
{

class TransportMediaSession : public MediaSession
{
public:
    static TransportMediaSession* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            const char* sdpDescription);
    const std::shared_ptr<ITransport>& Transport() const { return m_transport; }

protected:
    TransportMediaSession(UsageEnvironment& env, std::shared_ptr<ITransport> transport)
        : MediaSession(env), m_transport(std::move(transport))
    {
    }
    MediaSubsession* createNewMediaSubsession() override;

private:
    std::shared_ptr<ITransport> m_transport;
};

class TransportMediaSubsession : public MediaSubsession
{
public:
    ~TransportMediaSubsession() override;
    bool initiate(int useSpecialRTPoffset = -1) override;
    // Hands the channels to the transport; true on success. Call after SETUP.
    bool Register();
    static bool Register(MediaSubsession* subsession);
    // Socket receive buffer for the UDP sockets of the next initiate.
    void SetReceiveBufferSize(uint32_t bytes) { m_receiveBuffer = bytes; }

protected:
    friend class TransportMediaSession;
    TransportMediaSubsession(TransportMediaSession& parent) : MediaSubsession(parent), m_transport(parent.Transport())
    {
    }

private:
    // Our own reference: the parent's part is already gone when the base
    // session's destructor deletes us.
    std::shared_ptr<ITransport> m_transport;
    uint32_t m_receiveBuffer = 0;
    bool m_registered = false;
};

}  // namespace transport
