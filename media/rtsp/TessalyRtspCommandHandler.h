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
// answer; Teardown waits for it and then reports through its callback. One
// TEARDOWN per conversation: Close sends none while one is already out (a
// server that never answers TEARDOWN is not asked twice).
//
// Failures are never thrown: RTSP answers other than success go to the error
// record (every DESCRIBE and SETUP failure included), transport errors to
// the error sink. Texts from the camera are cleaned (no control characters,
// at most kRtspPeerTextMax characters) before they are stored.
//
// Time: the session reads the wall clock through an IClock (the system
// clocks unless the constructor is given one), which its scheduler shares.
//
// State: the session's state is its own. A derived class fills the stream
// URL (StreamUrl) and the settings (Settings) and reads the rest through the
// protected calls. Each media kind (video, audio, metadata, back channel)
// has one slot: its subsession, payload handler, set-up and failed flags and
// frame buffer; set-up, reset and teardown walk the slots.

#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <array>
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
#include "media/rtsp/RtspUrlOptions.h"
#include "media/transport/QvContentStreamUri.h"

// What the owner of a session sets before (re)starting it: read at each
// connect and each set-up.
struct SRtspSessionSettings
{
    // Audio subsessions are set up.
    bool audioEnabled = true;
    // "audio_sendonly" subsessions are set up, and the server is told the
    // back channel is supported ("backchannel_audio") when both are set.
    bool backchannelEnabled = false;
    bool backchannelSupported = false;
    uint16_t backchannelSampleSize = 0;
    uint16_t backchannelSampleRate = 0;
    uint32_t backchannelMode = 0;
    // The video track chosen by its place among the supported ones
    // (1-based), by its control "trackN", or by its control "trackID=...";
    // none (-1, empty): the first supported one.
    int32_t streamIndexOverride = -1;
    int32_t trackOverride = -1;
    std::string trackIdOverride;
    // The tunnel's HTTP/1.0 form.
    bool http10 = false;
    // Frame times: the local clock; the local clock until RTCP maps the
    // camera's times; the camera's clock without correction.
    bool localClock = false;
    bool localClockUntilRtcp = false;
    bool cameraClock = false;
    std::string userAgent;
    std::string applicationName;
    // The PLAY range (milliseconds since 1970, 0: open), scale, speed and
    // rate control (1: on).
    int64_t playStart = 0;
    int64_t playEnd = 0;
    float playScale = 1.0f;
    float playSpeed = 1.0f;
    uint32_t rateControl = 1;
    // The client buffer size the SETUP asks for (0: none; at least 1024).
    uint32_t clientBufferSize = 0;
    // RTP header extensions are handed to OnExtensionData.
    bool extensionData = false;
    uint8_t audioSubsessionFlag = 0;
    uint8_t metadataSubsessionFlag = 0;
};

// The media kinds a session sets up, one slot each.
enum class ERtspMediaKind : std::size_t
{
    Video = 0,
    Audio = 1,
    Metadata = 2,
    Backchannel = 3,
};
constexpr std::size_t kRtspMediaKindCount = 4;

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
    virtual int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except);
    // FdSet that also lists the sockets it added (added is cleared first).
    int FdSetListed(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, SocketList* added);
    virtual int Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except);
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
    QVRTSP::IMediaBuffer& GetVideoBuffer() { return *Slot(ERtspMediaKind::Video).buffer; }
    QVRTSP::IMediaBuffer& GetAudioBuffer() { return *Slot(ERtspMediaKind::Audio).buffer; }
    QVRTSP::IMediaBuffer& GetMetadataBuffer() { return *Slot(ERtspMediaKind::Metadata).buffer; }
    QVRTSP::IMediaBuffer& GetUserDataBuffer() { return m_userDataBuffer; }
    const std::shared_ptr<transport::ITransport>& GetTransport() const { return m_transport; }
    transport::TransportRTSPClient* GetClient() const { return m_rtspClient.get(); }
    uint32_t GetDeviceNumber() const { return m_deviceNumber; }
    uint32_t GetInputNumber() const { return m_inputNumber; }
    uint32_t GetContextNumber() const { return m_contextNumber; }

    // Camera presentation time -> milliseconds since 0001-01-01 (pt), and
    // time rewritten as the mapped Unix time.
    int64_t MapPresentationTime(ext::TimeVal& time);
    int64_t GetClockOffset() const { return m_clockOffset; }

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

    // ---- what a derived class reads and sets
    // The stream URL (with its options) the next connect uses.
    transport::ContentStreamFragmentUri& StreamUrl() { return m_streamUrl; }
    const transport::ContentStreamFragmentUri& StreamUrl() const { return m_streamUrl; }
    SRtspSessionSettings& Settings() { return m_settings; }
    const SRtspSessionSettings& Settings() const { return m_settings; }
    // A request was answered 404: the next connect falls back to plain RTSP
    // (rtsptolerance::PlainRtspAfterNotFound). The owner clears it when the
    // stream URL changes.
    bool IsStreamNotFound() const { return m_streamNotFound; }
    void SetStreamNotFound(bool notFound) { m_streamNotFound = notFound; }
    // The payload handler of a kind (null while the kind is not set up).
    const MediaSessionPacketHandler* Handler(ERtspMediaKind kind) const { return Slot(kind).handler.get(); }
    // Codecs of the kind the last description offered (supported ones only).
    const std::vector<std::string>& OfferedCodecs(ERtspMediaKind kind) const { return Slot(kind).codecs; }
    UsageEnvironment* Environment() const { return m_env.get(); }
    FdSetTaskScheduler* Scheduler() const { return m_scheduler.get(); }
    IClock& Clock() const { return *m_clock; }

    void Report(int code, const char* where, const char* text) { ReportError(m_errorRecord, code, where, text); }
    // Writes the error record as given (text already fit for a log line).
    void RecordError(int code, const std::string& text)
    {
        m_errorRecord.code = code;
        m_errorRecord.text = text;
    }
    // Seconds since 1970 from the session's clock.
    int64_t NowSeconds() const;
    // Milliseconds since 0001-01-01 from the session's clock.
    int64_t NowPt() const;

private:
    // The callbacks of the RTSP/RTP layer (RTSP replies in
    // TessalyRtspCommandHandler.cpp, frames in RtspFrameIntake.cpp).
    struct ReplyThunks;
    struct FrameThunks;

    // One media kind of the session.
    struct SMediaSlot
    {
        // Frames of the kind (none for the back channel).
        std::unique_ptr<MediaBuffer> buffer;
        MediaSubsession* subsession = nullptr;  // the media session's
        std::unique_ptr<MediaSessionPacketHandler> handler;
        // The handler as a video handler (nullptr for another handler): the
        // frame callbacks read it per unit without a cast.
        VideoMediaSessionPacketHandler* videoHandler = nullptr;
        // The slot's handler (nullptr: none), videoHandler with it.
        void SetHandler(MediaSessionPacketHandler* made);
        bool setUp = false;   // the kind was chosen in the last description
        bool failed = false;  // a kind whose failure ends it failed once
        std::vector<std::string> codecs;
        // Presentation-time correction: the first time of the kind.
        ext::TimeVal firstTime;
        double firstSeconds = 0;
    };
    // How a chosen subsession is readied before its SETUP.
    enum class ESlotReady
    {
        Initiate,      // initiate it, then SETUP
        SetupOnly,     // SETUP without initiating (no buffer, or no handler)
        Failed,        // give it up
    };

    SMediaSlot& Slot(ERtspMediaKind kind) { return m_slots[static_cast<std::size_t>(kind)]; }
    const SMediaSlot& Slot(ERtspMediaKind kind) const { return m_slots[static_cast<std::size_t>(kind)]; }

    void Reset();
    void DeleteHandlers();
    // Forgets the subsessions of every slot (the media session owns them).
    void ForgetSubsessions();
    // Reads the URL options and makes the transport and the RTSP client.
    void Connect();
    void Start();
    void SendDescribe();
    void SendSetup(MediaSubsession& subsession);
    void SendPlay();
    void SendKeepAlive(transport::TransportRTSPClient* client);
    void ForceTeardown();
    void OnTornDown();
    void HandleRtspSetupState();
    // Whether the kind's slot takes subsession (its kind's rule).
    bool TakesVideo(MediaSubsession* subsession) const;
    bool TakesAudio(MediaSubsession* subsession) const;
    bool TakesMetadata(MediaSubsession* subsession) const;
    bool TakesBackchannel(MediaSubsession* subsession) const;
    ESlotReady ReadySlot(ERtspMediaKind kind, MediaSubsession* subsession, const std::string& codec);
    void SetState(ERtspSessionState state);
    // A request the server refused: recorded, and a 404 marks the stream as not found.
    void ReportRefusal(int code, const char* where, const char* text)
    {
        if (code == 404)
            m_streamNotFound = true;
        Report(code, where, text);
    }
    // Presentation-time correction of one kind (first record, RTCP sync).
    void CorrectPresentationTime(ext::TimeVal& time, SMediaSlot& slot);
    void CheckKeepAlive(bool videoFrame);
    void StartReading();
    bool SelectVideo(MediaSubsession* subsession, std::size_t count) const;

    struct SEnvironmentReclaimer
    {
        void operator()(UsageEnvironment* env) const { env->reclaim(); }
    };

    // ---- identity and sinks
    ipcam::IErrorStatus* m_errorSink;
    uint32_t m_deviceNumber;
    uint32_t m_inputNumber;
    uint32_t m_contextNumber;
    IClock* m_clock;

    // ---- what the owner gives
    transport::ContentStreamFragmentUri m_streamUrl;
    SRtspUrlOptions m_urlOptions;
    SRtspSessionSettings m_settings;

    // ---- the RTSP/RTP layer's objects (the environment outlives the rest)
    std::unique_ptr<FdSetTaskScheduler> m_scheduler;
    std::unique_ptr<UsageEnvironment, SEnvironmentReclaimer> m_env;
    std::unique_ptr<Authenticator> m_authenticator;
    std::shared_ptr<transport::ITransport> m_transport;
    std::unique_ptr<transport::TransportRTSPClient, MediumCloser> m_rtspClient;
    std::unique_ptr<transport::TransportMediaSession, MediumCloser> m_mediaSession;
    std::unique_ptr<MediaSubsessionIterator> m_subsessionIterator;
    std::unique_ptr<FramedSource, MediumCloser> m_backchannelSource;

    // ---- the media slots and the video's user data
    std::array<SMediaSlot, kRtspMediaKindCount> m_slots;
    MediaBuffer m_userDataBuffer;
    uint32_t m_videoReadSize = 0;

    // ---- conversation state
    ERtspSessionState m_state = ERtspSessionState::Idle;
    bool m_streamNotFound = false;
    bool m_firstSetup = false;
    bool m_firstAttempt = true;
    int64_t m_lastKeepAliveTime = 0;
    int64_t m_playTime = 0;
    int64_t m_clockOffset = 0;
    SRtspErrorRecord m_errorRecord;
    SRtspErrorRecord m_teardownResult;  // what the teardown callback reports
    bool m_teardownSent = false;        // the present client has sent its TEARDOWN
    TeardownCallback m_teardownCallback;

    // Expires with the session: transport callbacks that outlive it do nothing.
    CLivenessToken m_alive;
};
