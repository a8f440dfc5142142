#pragma once
// One video stream of one camera input: the stream's group on the camera
// ("Stream.N", the token), its encoder configuration, the playback URL, and
// the RTSP session itself (the context derives from it). The context decides
// when its stream may start, asks the camera for the stream's configuration
// and URL through the device's request queue, connects the session, hands
// every finished video frame to the host and watches for a silent stream.
//
// Everything runs on the processing loop's thread: FdSet, Perform and
// CheckDataTimeout are reached from the device through the input, camera
// replies arrive as request handlers, frames arrive inside Perform.

#include "control/streamsettings/StreamConfig.h"
#include "foundation/util/DescriptorSet.h"
#include "device/ContextMetadataHandler.h"
#include "device/DeviceInput.h"
#include "device/RecordActions.h"
#include "foundation/http/BasicDevice.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/LivenessToken.h"
#include "foundation/util/Log.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "plugin/host/EventSource.h"

#include <tinyxml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDevice;

// What a stream context asks of its input. The camera input implements it.
class IContextInput
{
public:
    // The input has read its image sources (streams may start).
    virtual bool IsSourcesRead() const = 0;
    // The camera reports a valid and enabled audio input.
    virtual bool HasAudioInput() const = 0;
    // Number of the input's valid image sources.
    virtual int GetValidSourceCount() const = 0;
    // The camera currently gives camera stream streamNumber the image source id.
    virtual bool IsCurrentImageSource(int streamNumber, const std::string& id) const = 0;
    // 0 unknown, 1 wall, 2 ceiling.
    virtual int GetFisheyeMount() const = 0;
    // Writes the PTZ description of the image source that camera stream
    // streamNumber currently has into the host's "Input" element, when the
    // input has a PTZ controller for it; nothing otherwise.
    virtual void BuildPtzXml(TiXmlElement* input, int streamNumber, int contextNumber) = 0;
    // The port the primary context last found in the camera's metadata URL
    // (0: none).
    virtual uint16_t GetMetadataUrlPort() const = 0;
    // Reads the camera's audio input state again ("GetAudioInfo").
    virtual void GetAudioInfo() = 0;
    // The device asked the input to restart its metadata stream (the stream
    // reported error 94); the primary context clears it when it restarts.
    virtual bool IsMetadataRestartWanted() const { return false; }
    virtual void ClearMetadataRestartWanted() {}

protected:
    ~IContextInput() {}
};

// Codec bit of the host's format word for a session codec number (0 for
// anything outside 1..11).
uint32_t HostCodecBits(uint32_t codecNumber);

// The device address option "transport" as a session transport: RTSP over
// TCP (3) when the text is empty or "_invalid_"; a name the stream URL does
// not know gives 0 (none).
uint32_t StreamTransportFromName(const std::string& name);
// "UDP" for 2, "TCP" for 3, "RTP_HTTP" for 6, empty otherwise.
std::string StreamProtocolText(uint32_t transport);
// How many descriptors a stream over that transport opens at least (with
// audio: its RTP and RTCP ports too, over UDP).
int StreamDescriptorCount(uint32_t transportType, bool audio);
// The camera's ".Transport" value as a transport: 2, 3, 6, or 0 when unknown.
uint32_t StreamTransportFromCamera(const std::string& value);

// An integer attribute of a host element: the decimal number at the start
// of its text, within 32 bits. False (out untouched) when the attribute is
// missing, holds no number or a number beyond 32 bits.
bool ReadInt32Attribute(const TiXmlElement* element, const char* name, int& out);

// Rewrites a camera playback URL for the device: the host becomes
// deviceHost, a port of 0 or no port becomes devicePort, everything else
// stays. False (out untouched) when the text is not a stream address or its
// port is not a number from 0 to 65535.
bool RewritePlaybackUrl(const std::string& cameraUrl, const std::string& deviceHost, uint16_t devicePort,
                        std::string& out);

// The "HostAddress" word of a stream: context number in bits 28-31, the
// plug-in byte in 16-23, device number in 8-15, input number in 0-7.
uint32_t MakeStreamHostAddress(uint32_t contextNumber, uint32_t deviceNumber, uint32_t inputNumber);

class Context : public TessalyRtspCommandHandler,
                public MetadataEventHandler,
                public ipcam::IErrorStatus,
                public IDeviceContext
{
public:
    // Context numbers fill the 4-bit stream field of the address word.
    static constexpr int kMaxContextNumber = 15;
    // Milliseconds without a frame after which an open stream is closed.
    static constexpr uint32_t kDataTimeoutMs = 10000;

    // contextNumber must be 0..kMaxContextNumber (the input refuses others).
    Context(CDevice* device, IContextInput* input, int inputNumber, int contextNumber,
            MetadataEventHandler* parent);
    ~Context() override;

    // ---- the session's calls
    int GetVideoWidth() override;
    int GetVideoHeight() override;
    int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) override;
    int Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) override;
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t frameFlags,
                      ext::TimeVal timestamp) override;
    void OnAudioFrame(uint32_t, uint32_t, ext::TimeVal) override {}
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    void OnSessionState(uint32_t previous, uint32_t state) override;
    std::string RtspLogPrefix() const override { return LogPrefix(); }
    void OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error) override;

    // ---- ipcam::IErrorStatus
    void OnError(int code, const std::string& text) override;
    void OnTransportSelected(uint32_t deviceNumber, uint32_t transportStatus) override;

    // ---- IDeviceContext
    // The numbers the session holds, as the device asks for them.
    int GetInputNumber() const override { return static_cast<int>(TessalyRtspCommandHandler::GetInputNumber()); }
    int GetStreamNumber() const override { return static_cast<int>(GetContextNumber()); }
    bool IsPrimary() const override { return false; }

    // ---- host XML
    // "Video" parent: the "Input" element (only once added); "Device" or
    // "Context" parent: the "Codec" element; anything else: nothing.
    void BuildXml(TiXmlElement* parent);
    virtual void BuildContextXml(TiXmlElement* encoder);
    virtual void BuildChannelXml(TiXmlElement* channel);
    virtual void BuildInputXml(TiXmlElement* input);
    // An "Input" or a "Codec" element of this stream; other names give false.
    bool ApplyXml(const TiXmlElement* element, bool fromFile);
    virtual bool ApplyInputXml(const TiXmlElement* input, bool fromFile, bool firstTime);
    virtual bool ApplyChannelXml(const TiXmlElement* channel, bool fromFile);
    virtual bool ApplyAudioChannelXml(const TiXmlElement*, bool) { return false; }
    virtual TiXmlElement* BuildAudioXml(bool) { return nullptr; }
    virtual bool ApplyAudioXml(const TiXmlElement*) { return false; }
    // Keeps a copy of a stored "PTZ" element until the input takes it.
    void StorePtzElement(const TiXmlElement* ptz);
    // The stored "PTZ" element (owned by the caller from now), or null.
    TiXmlElement* TakePendingPtz();

    // ---- stream
    virtual void CloseStream();
    virtual void OnStreamConnected() {}
    virtual bool IsRotated() const { return false; }
    virtual void StartStream();
    virtual void ConnectStream();
    virtual void SetRecordAction(const TiXmlElement* element);
    virtual void CheckDataTimeout(int64_t seconds, uint16_t milliseconds);
    virtual void Close(bool full);
    // A motion notice for this stream (only for enabled streams).
    void OnMotion(bool motion, bool startSeen, const std::vector<uint8_t>& mask);

    uint32_t GetHostAddress() const;

    // ---- camera requests and their replies
    void SetStreamProtocol(const std::string& protocol);
    void GetStreamConfiguration(bool verify);
    void GetStreamUri();
    bool GetStreamUriRsp(const char* data, unsigned length);
    void ProcessStreamUri(const KaloResponseMap& reply);
    bool GetStreamConfigurationRsp(const char* data, unsigned length, bool verify);
    bool ProcessStreamConfiguration(const KaloResponseMap& reply, bool verify);
    bool SetStreamConfigurationRsp(const char* data, unsigned length);

    // ---- state read and written by the input
    const std::string& GetToken() const { return m_token; }
    void SetToken(const std::string& token) { m_token = token; }
    int GetCameraStreamNumber() const override { return m_streamNumber; }
    void SetCameraStreamNumber(int number) { m_streamNumber = number; }
    bool IsAdded() const { return m_added; }
    bool IsEnabled() const { return m_enabled; }
    bool IsConnected() const { return m_connected; }
    bool IsOpen() const { return m_open; }
    bool IsAudioEnabled() const { return m_streamAudioEnabled; }
    bool IsMotion() const { return m_motion; }
    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    const std::string& GetPlaybackUrl() const { return m_playbackUrl; }
    CStreamConfig& GetStreamConfig() { return m_streamConfig; }
    const SEventSource& GetEventSource() const { return m_source; }
    bool HasRecordActions() const { return !m_recordActions.Empty(); }
    const transport::ContentStreamFragmentUri& GetSessionUrl() const { return StreamUrl(); }

    // Clock seam: monotonic milliseconds and Unix seconds/milliseconds of
    // the wall clock. Empty functions restore the system clocks.
    typedef std::function<uint32_t()> MonotonicClock;
    typedef std::function<int64_t()> WallClockMs;
    void SetClocks(MonotonicClock monotonic, WallClockMs wallMs);

protected:
    // The tunnel (transport kinds 6 and 7) with the device's TLS pin and its
    // once-per-device notice of Basic over plain HTTP (ContextTunnel.cpp).
    std::shared_ptr<transport::ITransport> CreateTunnelTransport(const transport::ContentStreamFragmentUri& url,
                                                                 const Authenticator& authenticator,
                                                                 std::shared_ptr<transport::Options> options,
                                                                 transport::ErrorCallback onError,
                                                                 transport::StatusCallback onStatus) override;
    // A tunnel that had been working failed: closes the stream so that the
    // next FdSet connects again, at most once per data time-out.
    void RestartFailedTunnel();

    void SetConnected(bool connected);
    void PruneRecordActions(int64_t seconds, uint16_t milliseconds);
    // The data time-out of an open stream: no frame for kDataTimeoutMs
    // closes it (the next pass connects again). True when it timed out.
    bool CloseTimedOutStream();
    // The start conditions of FdSet (without m_open and the back-off).
    bool MayStart() const;
    // Closes the open stream after a session error that says the camera's
    // reply was unusable (see m_restartedAtOnce).
    void CloseAfterUnusableReply(int code);
    // Whether a restart at once is due now (and takes it).
    bool MayRestartAtOnce();
    // Delay of the next playback-URL request after a missing or unusable URL.
    void ScheduleUriRetry();
    // Whether the process can still get the stream's descriptors; when not,
    // says so with its descriptor limit, and holds the connect back for the
    // device's retry interval.
    bool DescriptorsAvailable(uint32_t transportType);
    void ReportStatus(int status);
    // Logs LogPrefix() followed by the formatted text, as one line.
    void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    std::string LogPrefix() const;
    ipcam::ReplyHandler Bind(std::function<bool(const char*, unsigned)> handler);
    void AppendEncoderUpdate(std::string& url, int width, int height, int framerate, int standard) const;
    static bool ReplaceElement(std::unique_ptr<TiXmlElement>& slot, const TiXmlElement* element);
    void AdjustDigPtz();
    uint32_t NowMonotonic() const;
    // NowMonotonic as the device read it for the current phase of the loop
    // pass (see CPassClock), for a check of the time since start; read
    // afresh when that reading is older than start (start was taken later in
    // the phase), so that the elapsed time never wraps.
    uint32_t PassMonotonicSince(uint32_t start);
    int64_t NowWallMs() const;
    // Whether the session's step has work in this pass: one of its
    // descriptors is ready, one of its timers is due, or the session was
    // started, stopped or changed state since its last step (which also
    // lets go of what a closed connection left behind).
    bool SessionStepDue(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except);
    // The device's description shows this stream: see
    // CDevice::MarkDescriptionChanged.
    void MarkDescriptionChanged();

    std::unique_ptr<TiXmlElement> m_schedule;
    std::unique_ptr<TiXmlElement> m_osd;
    std::unique_ptr<TiXmlElement> m_digPtz;
    bool m_connected = false;
    bool m_open = false;
    bool m_added = false;
    bool m_enabled = true;
    // Audio in the stream's encoder configuration on the camera (what the
    // session sets up is its own Settings().audioEnabled).
    bool m_streamAudioEnabled = false;
    std::string m_token;
    CStreamConfig m_streamConfig;
    CRecordActions m_recordActions;
    std::string m_name;
    std::string m_playbackUrl;
    bool m_motion = false;
    bool m_motionPulse = false;
    CDevice* m_device;
    IContextInput* m_input;
    SEventSource m_source;
    int32_t m_preMotion = 1000;
    int32_t m_postMotion = 1000;
    std::vector<uint8_t> m_motionMask;
    int32_t m_streamNumber = 0;
    bool m_digPtzPending = false;
    std::unique_ptr<TiXmlElement> m_pendingPtz;
    uint32_t m_lastDataTime = 0;

    // Playback-URL back-off: when set, no new URL request before
    // m_uriRetryAt; the interval grows with the time since the first miss.
    bool m_uriBackoff = false;
    uint32_t m_uriFirstMiss = 0;
    uint32_t m_uriRetryAt = 0;
    // Connect held back while the process cannot get the stream's
    // descriptors.
    bool m_connectHeld = false;
    uint32_t m_connectRetryAt = 0;
    int m_descriptorRefusals = 0;

    bool m_tunnelFailed = false;
    // The last restart at once (a lost tunnel, an unusable reply): at most
    // one per kDataTimeoutMs; a camera that keeps failing waits for the
    // data time-out as any other stream.
    bool m_restartedAtOnce = false;
    uint32_t m_restartedAtOnceTime = 0;

    MonotonicClock m_monotonic;
    WallClockMs m_wallMs;
    CLivenessToken m_alive;
    // The sockets the session's last FdSet added to the loop's sets.
    SocketList m_descriptors;
    bool m_stepDue = true;
};
