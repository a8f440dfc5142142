#pragma once
// The RTSP client session of one camera stream.
//
// The stream context derives from it, fills in the stream URL, calls
// Restart, and drives it from the processing loop with FdSet and Perform;
// the session has no thread and never waits. Every RTSP answer and every
// received frame is handled inside Perform: the session's own scheduler
// runs one step there. Frames reach the derived class through OnVideoFrame
// and OnAudioFrame (only in Playing), with times in milliseconds since 1970
// mapped onto the local clock; the frame lies at the start of the video or
// audio buffer during the call.
//
// Conversation: Restart -> Connect -> OPTIONS -> DESCRIBE -> one SETUP per
// chosen subsession (one outstanding at a time) -> reading starts, PLAY.
// Keep-alives go out at half the server's session time-out, checked on each
// video or audio frame. Stop (Close) sends TEARDOWN without waiting for its
// answer; Teardown waits for it and then reports through its callback.
//
// Failures are never thrown: RTSP answers other than success go to the error
// record (every DESCRIBE and SETUP failure included), transport errors to
// the error sink. Texts from the camera are cleaned (no control characters,
// at most kRtspPeerTextMax characters) before they are stored.
//
// Time: the session reads the wall clock through an IClock (the system
// clocks unless the constructor is given one), which its scheduler shares.

#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/util/LivenessToken.h"
#include "media/live/Authenticator.h"
#include "media/live/MediaSession.h"
#include "media/live/Transport.h"
#include "media/live/TransportRTSPClient.h"
#include "media/live/UsageEnvironment.h"
#include "media/payload/MediaBuffer.h"
#include "media/payload/MediaSessionPacketHandler.h"
#include "media/rtsp/RtspSessionTypes.h"
#include "media/transport/QvContentStreamUri.h"

class TessalyRtspCommandHandler
{
public:
    typedef std::function<void(int code, const std::string& text)> TeardownCallback;

    TessalyRtspCommandHandler(uint32_t deviceNumber, uint32_t inputNumber, uint32_t contextNumber,
                              ipcam::IErrorStatus* errorSink, IClock* clock = nullptr);
    virtual ~TessalyRtspCommandHandler();
    TessalyRtspCommandHandler(const TessalyRtspCommandHandler&) = delete;
    TessalyRtspCommandHandler& operator=(const TessalyRtspCommandHandler&) = delete;

    // ---- operations the derived class may override
    virtual bool AcceptSubsession(MediaSubsession* /*subsession*/) { return true; }
    virtual void OnUserData(const uint8_t* /*data*/, uint32_t /*length*/, ext::TimeVal /*time*/) {}
    virtual void OnMetadata(const uint8_t* /*data*/, uint32_t /*length*/, ext::TimeVal /*time*/) {}
    virtual uint32_t OnExtensionData(uint8_t* /*data*/, uint32_t size, uint16_t /*profile*/) { return size; }
    virtual int GetVideoWidth() = 0;
    virtual int GetVideoHeight() = 0;
    virtual void OnRtspError(int code, const std::string& text);
    virtual void OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error);
    virtual int FdSet(fd_set* read, fd_set* write, fd_set* except);
    virtual int Perform(const fd_set* read, const fd_set* write, const fd_set* except);
    virtual void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t frameFlags,
                              ext::TimeVal timestamp) = 0;
    virtual void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal presentationTime) = 0;
    virtual void OnVideoFrameTiming(ext::TimeVal presentationTime, ext::TimeVal sourceTime,
                                    ext::FrameFlags flags) = 0;
    virtual MediaSessionPacketHandler* CreatePacketHandler(MediaSubsession* subsession);
    virtual void OnRtspReply() {}
    // Every change of state (for diagnostics; does nothing here).
    virtual void OnSessionState(uint32_t /*previous*/, uint32_t /*state*/) {}
    // What the RTSP layer's log lines of this session start with: the
    // device and stream it belongs to ("Device 1 input 0 stream 2: " here).
    virtual std::string RtspLogPrefix() const;

    // ---- driven by the stream context
    void Restart();
    void Stop();
    void Close();
    // Sends TEARDOWN and calls callback (0, "Stream Torndown") once the
    // answer (or the forced end) has been handled by a later FdSet. A
    // TEARDOWN refused by the server, or one that could not be sent to end a
    // session the server holds (the connection is gone), calls back with
    // that code and text instead, and is recorded too.
    void Teardown(TeardownCallback callback);

    static bool IsNoticeCode(int code) { return code >= 2001 && code <= 2004; }
    static bool IsErrorCode(int code) { return code != 0 && !IsNoticeCode(code); }

    // The error record: read it, then clear it (TakeError does both).
    const SRtspErrorRecord& GetErrorRecord() const { return m_errorRecord; }
    SRtspErrorRecord TakeError();

    uint32_t GetState() const { return static_cast<uint32_t>(m_state); }
    QVRTSP::IMediaBuffer& GetVideoBuffer() { return m_videoBuffer; }
    QVRTSP::IMediaBuffer& GetAudioBuffer() { return m_audioBuffer; }
    QVRTSP::IMediaBuffer& GetMetadataBuffer() { return m_metadataBuffer; }
    QVRTSP::IMediaBuffer& GetUserDataBuffer() { return m_userDataBuffer; }
    const std::shared_ptr<transport::ITransport>& GetTransport() const { return m_transport; }
    transport::TransportRTSPClient* GetClient() const { return m_rtspClient; }
    uint32_t GetDeviceNumber() const { return m_deviceNumber; }
    uint32_t GetInputNumber() const { return m_inputNumber; }
    uint32_t GetContextNumber() const { return m_contextNumber; }

    // Camera presentation time -> milliseconds since 0001-01-01 (pt), and
    // time rewritten as the mapped Unix time.
    int64_t MapPresentationTime(ext::TimeVal& time);
    int64_t GetClockOffset() const { return m_clockOffset; }

    // ---- callbacks of the RTSP/RTP layer (public so the layer can call them)
    static void OptionsReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void DescribeReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void SetupReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void PlayReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void TeardownReplyHandler(transport::TransportRTSPClient* client, int resultCode, std::string resultText);
    static void ClientDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                               ext::TimeVal presentationTime, uint32_t durationInMicroseconds, ext::TimeVal sourceTime,
                               ext::FrameFlags flags);
    static void ClientAudioDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                    ext::TimeVal presentationTime, uint32_t durationInMicroseconds,
                                    ext::TimeVal sourceTime, ext::FrameFlags flags);
    static void ClientMetaDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                   ext::TimeVal presentationTime, uint32_t durationInMicroseconds,
                                   ext::TimeVal sourceTime, ext::FrameFlags flags);
    static void OnSourceClosed(void* clientData);
    static uint32_t ExtensionDataThunk(void* session, uint8_t* data, uint32_t size, uint16_t profile);
    static void OnBackchannelPlayEnded(void* session);

    static bool IsVideoSubsession(const MediaSubsession* subsession);
    static bool IsAudioSubsession(const MediaSubsession* subsession);
    static bool IsBackchannelSubsession(const MediaSubsession* subsession);
    static bool IsMetadataSubsession(const MediaSubsession* subsession);
    static bool IsSupportedVideoCodec(const std::string& codec);
    static bool IsSupportedAudioCodec(const std::string& codec);
    static bool IsMetadataCodec(const std::string& codec);

    // The default user agent (the transport option "user_agent" when none is set).
    static const char* const kDefaultUserAgent;

protected:
    // The HTTP(S) tunnel transport (types 6 and 7): a transport::CurlTransport.
    // An owner overrides it to give the tunnel its TLS check or notices.
    virtual std::shared_ptr<transport::ITransport> CreateTunnelTransport(
        const transport::ContentStreamFragmentUri& url, const Authenticator& authenticator,
        std::shared_ptr<transport::Options> options, transport::ErrorCallback onError,
        transport::StatusCallback onStatus);
    // The source played into an "audio_sendonly" subsession: a
    // transport::BackchannelAudioSource with these parameters.
    virtual FramedSource* CreateBackchannelSource(uint32_t mode, uint16_t sampleSize, uint16_t sampleRate);

    void Reset();
    void DeleteHandlers();
    void Connect();
    void Start();
    void SendDescribe();
    void SendPlay();
    void SendKeepAlive(transport::TransportRTSPClient* client);
    void ForceTeardown();
    void OnTornDown();
    void HandleRtspSetupState();
    void SetState(ERtspSessionState state);
    void Report(int code, const char* where, const char* text) { ReportError(m_errorRecord, code, where, text); }
    // A request the server refused: recorded, and a 404 marks the stream as not found.
    void ReportRefusal(int code, const char* where, const char* text)
    {
        if (code == 404)
            m_streamNotFound = 1;
        Report(code, where, text);
    }
    // Seconds since 1970 from the session's clock.
    int64_t NowSeconds() const;
    // Milliseconds since 0001-01-01 from the session's clock.
    int64_t NowPt() const;
    // Presentation-time correction of one kind (first record, RTCP sync).
    void CorrectPresentationTime(ext::TimeVal& time, ext::TimeVal& first, double& firstSeconds,
                                 MediaSubsession* subsession);
    void CheckKeepAlive(bool videoFrame);
    void ReadVideo();
    void ReadAudio();
    void ReadMetadata();
    void StartReading();
    bool SelectVideo(MediaSubsession* subsession, std::size_t count) const;

    // ---- fields
    uint8_t m_streamNotFound = 0;
    ipcam::IErrorStatus* m_errorSink;
    uint32_t m_deviceNumber;
    uint32_t m_inputNumber;
    uint32_t m_contextNumber;
    uint8_t m_audioEnabled = 1;
    uint8_t m_backchannelEnabled = 0;
    MediaSessionPacketHandler* m_videoHandler = nullptr;
    MediaSessionPacketHandler* m_audioHandler = nullptr;
    MediaSessionPacketHandler* m_metadataHandler = nullptr;
    uint32_t m_videoReadSize = 0;
    int64_t m_lastKeepAliveTime = 0;
    std::vector<std::string> m_videoCodecs;
    std::vector<std::string> m_audioCodecs;
    std::vector<std::string> m_metadataCodecs;
    std::vector<std::string> m_backchannelCodecs;
    transport::ContentStreamFragmentUri m_streamUrl;
    std::shared_ptr<transport::ITransport> m_transport;
    FramedSource* m_backchannelSource = nullptr;
    IClock* m_clock;
    FdSetTaskScheduler* m_scheduler = nullptr;
    int64_t m_playStart = 0;
    int64_t m_playEnd = 0;
    float m_playScale = 1.0f;
    float m_playSpeed = 1.0f;
    uint32_t m_rateControl = 1;
    TeardownCallback m_teardownCallback;
    transport::TransportRTSPClient* m_rtspClient = nullptr;
    UsageEnvironment* m_env = nullptr;
    transport::TransportMediaSession* m_mediaSession = nullptr;
    MediaSubsession* m_videoSubsession = nullptr;
    MediaSubsession* m_audioSubsession = nullptr;
    MediaSubsession* m_backchannelSubsession = nullptr;
    MediaSubsession* m_metadataSubsession = nullptr;
    Authenticator* m_authenticator = nullptr;
    MediaSubsessionIterator* m_subsessionIterator = nullptr;
    int64_t m_playTime = 0;
    MediaBuffer m_videoBuffer;
    MediaBuffer m_audioBuffer;
    MediaBuffer m_metadataBuffer;
    MediaBuffer m_userDataBuffer;
    uint8_t m_firstSetup = 0;
    uint8_t m_firstAttempt = 1;
    uint8_t m_videoSetUp = 0;
    uint8_t m_audioSetUp = 0;
    uint8_t m_backchannelSetUp = 0;
    uint8_t m_metadataSetUp = 0;
    SRtspErrorRecord m_errorRecord;
    SRtspErrorRecord m_teardownResult;  // what the teardown callback reports
    ext::TimeVal m_firstVideoTime;
    double m_firstVideoSeconds = 0;
    ext::TimeVal m_firstAudioTime;
    double m_firstAudioSeconds = 0;
    ext::TimeVal m_firstMetadataTime;
    double m_firstMetadataSeconds = 0;
    int64_t m_clockOffset = 0;
    ERtspSessionState m_state = ERtspSessionState::Idle;
    std::string m_userAgent;
    std::string m_applicationName;
    int32_t m_streamIndexOverride = -1;
    int32_t m_trackOverride = -1;
    std::string m_trackIdOverride;
    uint8_t m_audioFailed = 0;
    uint8_t m_metadataFailed = 0;
    uint8_t m_noKeepAlive = 0;
    uint8_t m_noReceiverReports = 0;
    uint8_t m_audioSubsessionFlag = 0;
    uint8_t m_metadataSubsessionFlag = 0;
    uint8_t m_extensionData = 0;
    uint8_t m_http10 = 0;
    uint8_t m_localClock = 0;
    uint8_t m_cameraClock = 0;
    uint8_t m_localClockUntilRtcp = 0;
    uint8_t m_backchannelSupported = 0;
    uint16_t m_backchannelSampleSize = 0;
    uint16_t m_backchannelSampleRate = 0;
    uint32_t m_backchannelMode = 0;
    EKeepAliveMethod m_keepAliveMethod = EKeepAliveMethod::Auto;
    uint32_t m_clientBufferSize = 0;

private:
    // Expires with the session: transport callbacks that outlive it do nothing.
    CLivenessToken m_alive;
};

// A URL option read as a boolean ("1" or "true" in any case); false and
// value false when the key is absent.
bool GetBoolUriParameter(const transport::ContentStreamFragmentUri& url, const std::string& key, bool& value);
