#pragma once
// Stream 0 of a video input. Besides being a stream context like any other,
// it holds what belongs to the input as a whole: the image adjustments,
// privacy zones and ZoneCodec regions of interest, the motion-detection
// configuration, mirror/rotation and WDR/exposure, the stream's audio input
// with the camera's speaker, and the input's analytics key and continuous
// metadata settings. It reads all of them from the camera at every start of
// stream 0 and turns the host's edits into camera updates.
//
// The implementation is split by topic: PrimaryContext.cpp (class, start-up,
// host XML composition, log limiter, address words), PrimaryContextImage.cpp,
// PrimaryContextPrivacy.cpp (privacy zones and ROI), PrimaryContextMotion.cpp,
// PrimaryContextAudio.cpp and PrimaryContextMetadata.cpp (the event stream
// and the continuous metadata stream).

#include "control/imaging/MirrorRotationSettings.h"
#include "foundation/util/DescriptorSet.h"
#include "control/imaging/MotionSettings.h"
#include "control/imaging/RegionWindow.h"
#include "control/imaging/WDRSettings.h"
#include "device/AudioOut.h"
#include "device/Context.h"
#include "device/InputMetadata.h"
#include "events/analytics/AnalyticRules.h"
#include "events/metadata/ContinuousMetadataParser.h"
#include "events/metadata/MetadataCarryOverBuffer.h"
#include "foundation/http/IChannelObserver.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/http/MetadataChannel.h"
#include "foundation/util/ExplainOptions.h"
#include "foundation/util/KaloResponse.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One image adjustment: host range (always 0..100), camera range, and the
// value in host units.
struct SImageSetting : SExplainRangeScale
{
};

// Which parse results of a metadata stream are worth a log line: the first
// of codes 1-4 and 6 after a reset, then only after the code paused for
// longer than its quiet period (whole minutes; 5 for code 4, 30 for the
// others); always 5; 7 (the carry-over store overflowed, which a camera can
// bring about on every chunk) the first after a reset, then at most one
// line per 5 minutes, counting the lines held back in between; 8 once;
// never anything else. The pauses are measured on the monotonic clock, so a
// wall-clock step (NTP) neither silences nor floods the log.
class MetadataLogLimiter
{
public:
    static constexpr int32_t kOverflowMinutes = 5;

    bool ShouldLog(int code);
    // Lines of code 7 held back between its previous line and the one
    // ShouldLog let through last (0 for every other code).
    uint64_t HeldBack(int code) const;
    void Reset();

    // Clock seam: monotonic milliseconds (empty: the system's monotonic
    // clock).
    void SetClock(std::function<int64_t()> monotonicMs) { m_monotonicMs = std::move(monotonicMs); }

private:
    struct SQuiet
    {
        int32_t minutes;
        // Time of the code's last occurrence; none since the last reset.
        boost::optional<int64_t> lastMs;
    };
    int64_t Now() const;

    bool m_once = true;
    SQuiet m_code3{30, boost::none};
    SQuiet m_code1{30, boost::none};
    SQuiet m_code4{5, boost::none};
    SQuiet m_code6{30, boost::none};
    SQuiet m_code2{30, boost::none};
    // Code 7: when its last line was let through (none since the reset),
    // the lines held back since, and those held back before that line. The
    // count outlives a reset, so the next line still reports it.
    boost::optional<int64_t> m_overflowLoggedMs;
    uint64_t m_overflowHeld = 0;
    uint64_t m_overflowHeldBefore = 0;
    std::function<int64_t()> m_monotonicMs;
};

// What a motion update builder needs of the stream: the host's channel
// element, the image size (width, height) and whether the image is turned,
// and the stream's log prefix for the lines the builders write.
struct SMotionUpdateContext
{
    const TiXmlElement* channel = nullptr;
    const uint16_t* imageSize = nullptr;
    bool rotated = false;
    std::string logPrefix;
};

struct SMetadataEventState;
struct SContinuousMetadataState;

// One motion-zone analytics rule: one per mask region, named "Zone_" and the
// region number.
struct SMotionZoneRule
{
    int32_t type = 2;
    int32_t kind = 12;
    std::string name;
    std::string friendlyName;
    int32_t value = 5;
    bool enabled = true;
    std::vector<bool> flags = std::vector<bool>(5, false);
};
SMotionZoneRule MakeMotionZoneRule(int region);

// What the motion-zone rules go to: the device's analytics event processor.
class IMotionZoneRuleSink
{
public:
    virtual void SetMotionZoneRules(const SAnalyticInputKey& key, const std::vector<SMotionZoneRule>& rules) = 0;
    virtual void RemoveMotionZoneRules(const SAnalyticInputKey& key, int reserved) = 0;

protected:
    ~IMotionZoneRuleSink() {}
};

// The observer of a primary context's event stream: everything goes to the
// device's observer, and the context hears of each answer with a success
// status to the stream's request (its every open and reopen).
class CEventStreamObserver : public ipcam::IChannelObserver
{
public:
    CEventStreamObserver(ipcam::IChannelObserver* device, std::function<void()> onOpened)
        : m_device(device), m_onOpened(std::move(onOpened))
    {
    }
    void OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char* body,
                        unsigned len) override;
    void OnResponseHeaders(std::vector<std::string> lines, const std::string& url, int reserved) override;
    void OnChannelAlive(int scheme, const std::string& url) override;
    void OnChannelClosed() override;
    void OnChannelLog(const char* text) override;
    void SetChannelText(const std::string& text) override;

private:
    ipcam::IChannelObserver* m_device;
    std::function<void()> m_onOpened;
};

class PrimaryContext : public Context, public IPrimaryContextOps
{
public:
    PrimaryContext(CDevice* device, IContextInput* input, int inputNumber, int contextNumber,
                   MetadataEventHandler* parent);
    ~PrimaryContext() override;

    // ---- Context overrides
    int Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) override;
    // The stream's data time-out, then the metadata supervision.
    void CheckDataTimeout(int64_t seconds, uint16_t milliseconds) override;
    void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal timestamp) override;
    void BuildContextXml(TiXmlElement* encoder) override;
    void BuildChannelXml(TiXmlElement* channel) override;
    void BuildInputXml(TiXmlElement* input) override;
    bool ApplyInputXml(const TiXmlElement* input, bool fromFile, bool firstTime) override;
    bool ApplyChannelXml(const TiXmlElement* channel, bool fromFile) override;
    bool ApplyAudioChannelXml(const TiXmlElement* element, bool fromFile) override;
    bool IsRotated() const override;
    void StartStream() override;
    void Close(bool full) override;
    bool IsPrimary() const override { return true; }
    TiXmlElement* BuildAudioXml(bool hasAudioInput) override;
    bool ApplyAudioXml(const TiXmlElement* element) override;
    // Called with every parsed chunk of the continuous metadata stream.
    virtual void OnContinuousMetadataResult(const SContinuousMetadataState&) {}

    // MetadataEventHandler: nothing travels up through this slot.
    void ForwardToParent(const SMetadataEventState&) override {}

    // ---- IPrimaryContextOps
    void SetContinuousMetadataConfig(const SContinuousMetadataConfig& config) override;
    void StartMetadata(bool https) override;
    void CloseMetadata() override;
    bool OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress) override;
    void GetPrivacyMasks() override { GetPrivacyMasks(false); }

    // ---- metadata streams (PrimaryContextMetadata.cpp)
    // Supervision, from the data time-out check on every tick.
    void RestartMetadata();
    bool IsMetadataStale() const;
    bool IsHeartbeatLate();
    // The channels' data handlers (always false: the channel ignores it).
    bool OnMetadataData(const char* data, unsigned length);
    bool OnContinuousMetadataData(const char* data, unsigned length);
    // Clock seam of both streams' log limiters (monotonic milliseconds).
    void SetMetadataLogClock(const std::function<int64_t()>& monotonicMs)
    {
        m_metadataLogLimiter.SetClock(monotonicMs);
        m_continuousLogLimiter.SetClock(monotonicMs);
    }
    const std::string& MetadataUrl() const { return m_metadataUrl; }
    const std::string& MetadataStreamId() const { return m_metadataStreamId; }
    bool IsHeartbeatEnabled() const { return m_heartbeatEnabled; }
    bool HasMetadataStream() const { return m_metadataStream != nullptr; }
    bool HasContinuousStream() const { return m_continuousStream != nullptr; }
    const std::vector<SMetadataStreamDescription>& GetStreamDescriptions() const { return m_descriptions; }
    // Milliseconds a stream the camera ended waits before it is reopened.
    static constexpr uint32_t kReopenAfterEndMs = 1000;
    // A heartbeat gap beyond this is late (121 s, not 120).
    static constexpr uint32_t kHeartbeatLateMs = 120999;
    // An input's restart request waits this long after an open.
    static constexpr uint32_t kStaleAfterOpenMs = 15000;

    // ---- shared helpers
    // "Kalo/element.cgi?action=" + "update&" or "read&group=" + text.
    static std::string BuildElementUrl(const std::string& text, bool update);

    // ---- audio addresses (sub-address input + 16 from the camera, + 17 to it)
    uint32_t GetAudioInAddress() const;
    uint32_t GetAudioOutAddress() const;
    void SetAudioFrameLength(uint32_t length);

    // ---- image settings
    void GetImageSettings(bool notify);
    bool OnImageSettings(const char* data, unsigned length, bool notify);
    static bool ReadImageSetting(const std::string& key, const KaloResponseMap& values, SImageSetting& setting);
    void SetImageSettings(const boost::optional<int32_t>& brightness, const boost::optional<int32_t>& contrast,
                          const boost::optional<int32_t>& saturation, const boost::optional<int32_t>& sharpness);
    bool OnSetImageSettingsReply(const char* data, unsigned length);
    // The linear maps between the two scales of a setting whose four range
    // ends are set, in 64-bit arithmetic with division truncating toward
    // zero; the value is first held to its own range.
    static int32_t ImageCameraToHost(const SImageSetting& setting, int64_t camera);
    static int32_t ImageHostToCamera(const SImageSetting& setting, int64_t host);

    // ---- privacy zones and ROI
    void GetPrivacyMasks(bool notUsed);
    bool OnPrivacyMasks(const char* data, unsigned length);
    void ParsePrivacyZones(const KaloResponseMap& values, int32_t hostMaxX, int32_t hostMaxY, int32_t cameraMaxX,
                           int32_t cameraMaxY);
    static std::string BuildPrivacyZoneUpdate(bool disableEmpty, int zone, float left, float top, float right,
                                              float bottom);
    void SetPrivacyMask(int zone, float left, float top, float right, float bottom);
    bool OnSetPrivacyMaskReply(const char* data, unsigned length);
    void GetROISettings();
    bool OnROISettings(const char* data, unsigned length);
    void SetROI(int region, bool enabled, const std::string& name, int priority, float left, float top,
                float right, float bottom);
    bool OnROIChangeReply(const char* data, unsigned length);
    bool ApplyROIXml(const TiXmlElement* channel);
    bool ApplyROIRegion(const TiXmlElement* roi, int region);

    // ---- motion
    void GetMotionConfig(bool notify);
    bool OnMotionConfig(const char* data, unsigned length, bool notify);
    void ConfigureDefaultMotion(const SCameraMotionConfig& config);
    bool OnMotionChangeReply(const char* data, unsigned length, bool reloadAfter, bool ignore403);
    void ConfigureMotionZoneEvents();
    static std::vector<std::string> BuildMotionMaskUpdates(const SMotionUpdateContext& context,
                                                           SMotionMaskSettings& settings);
    static std::vector<std::string> BuildMotionWindowUpdates(const SMotionUpdateContext& context,
                                                             SMotionWindowSettings& settings);
    static std::string BuildDefaultMotionWindowUpdate(const uint16_t imageSize[2]);
    static std::string BuildDefaultMotionMaskUpdate(bool globalSwitch, const std::vector<SCameraMotionMask>& regions);
    static std::vector<int> CollectWindowSensitivities(const SMotionWindowSettings& settings);
    static std::vector<int> CollectMaskSensitivities(const SMotionMaskSettings& settings);
    static void ConfigureMotionZoneRules(IMotionZoneRuleSink* processor, const SAnalyticInputKey& key,
                                         const SMotionMaskSettings& settings);
    // The device's analytics event processor as the motion-zone rules see it
    // (null: none; the device has no analytics event processor yet).
    void SetMotionZoneRuleSink(IMotionZoneRuleSink* sink) { m_motionZoneSink = sink; }

    // ---- audio
    void GetAudioSettings(bool afterSet);
    bool OnAudioSettings(const char* data, unsigned length, bool afterSet);
    void SetAudioSettings();
    bool OnSetAudioSettingsReply(const char* data, unsigned length);
    void GetAudioOutSettings();
    bool OnAudioOutSettings(const char* data, unsigned length);
    bool OnUpdateAudioOutReply(const char* data, unsigned length);
    void SetAudioEnabled(bool enable);

    // ---- state read by the input, the device and tests
    const SImageSetting* GetImageSettingRecords() const { return m_imageSettings; }
    const std::map<int, SWindow>& GetPrivacyMaskMap() const { return m_privacyMasks; }
    const SRegionWindowList& GetROIRegions() const { return m_roiRegions; }
    int GetROIPriority() const { return m_roiPriority; }
    const MotionSettings& GetMotionSettings() const { return m_motionSettings; }
    const SContinuousMetadataConfig& GetContinuousConfig() const { return m_continuousConfig; }
    const SAnalyticInputKey& GetAnalyticInputKey() const { return m_analyticInputKey; }
    // A new key re-applies the motion-zone rules already read.
    void SetAnalyticInputKey(const SAnalyticInputKey& key);
    bool IsAudioAvailable() const { return m_audioAvailable; }
    uint32_t GetAudioFrameLength() const { return m_audioFrameLength; }
    AudioOut& GetAudioOut() { return m_audioOut; }
    kalo3::MirrorRotationSettings& GetRotation() { return m_rotation; }
    kalo3::wdr::WDRSettings& GetWDR() { return m_wdr; }

    // Image adjustments in the order brightness, contrast, saturation,
    // sharpness.
    static constexpr int kImageSettingCount = 4;

private:
    // Queues a request of this context through the device (at the back, or
    // right after the request in progress); the reply handler is cut off
    // once this context is gone.
    void QueueBack(const char* name, const std::string& url, std::function<bool(const char*, unsigned)> handler);
    void QueueNext(const char* name, const std::string& url, std::function<bool(const char*, unsigned)> handler);
    // Reads the reply to an update and logs its first error line, if any, as
    // "<log prefix><refusal>: <line>" (warning). True when the camera refused.
    bool LogRefusal(const char* data, unsigned length, const char* refusal);
    void ApplyImageXml(const TiXmlElement* input, bool fromFile, bool& changed);
    void BuildImageXml(TiXmlElement* input) const;
    void ApplyPrivacyXml(const TiXmlElement* input, bool fromFile);
    void BuildPrivacyXml(TiXmlElement* input) const;
    bool ApplyMotionXml(const TiXmlElement* channel, bool fromFile);
    void BuildROIXml(TiXmlElement* channel) const;
    // The speaker's host element, its switch's reply going to this context.
    bool ApplySpeakerXml(const TiXmlElement* element);

    // ---- metadata chain and streams (PrimaryContextMetadata.cpp)
    void SetStreamMetadata(bool useHttps);
    bool SetStreamMetadataRsp(const char* data, unsigned length);
    void GetMetadataStreamId();
    bool GetMetadataStreamIdRsp(const char* data, unsigned length);
    void CheckHeartbeatSupport();
    bool CheckHeartbeatSupportRsp(const char* data, unsigned length);
    void SetHeartbeatSupport();
    bool SetHeartbeatSupportRsp(const char* data, unsigned length);
    void GetMetadataStreamUrl();
    bool GetMetadataStreamUrlRsp(const char* data, unsigned length);
    void SetStreamMetadataDIO(bool enable);
    void SetCameraContinuousMetadata(bool useHttps);
    bool SetContinuousMetadataRsp(const char* data, unsigned length);
    void GetContinuousMetadataUrl();
    void RestartMetadataAlerts();
    void RestartContinuousAlerts();
    // The camera answered the event stream's request: the inputs' states
    // are read again, for a change that came before the stream.
    void OnEventStreamOpened();
    void ResetMetadataBuffer();
    // A camera URL of a metadata stream made fit for the device: host and
    // missing port from the device, scheme https in HTTPS mode. False when
    // the text is no http(s) address; urlPort gets the URL's own port (0:
    // none).
    bool MakeStreamUrl(const std::string& cameraUrl, bool forceHttps, std::string& out, uint16_t& urlPort) const;
    // A new metadata channel to the camera, verified by the device's pin.
    ipcam::IHttpChannel* CreateStreamChannel() const;
    // Repeats a failed step on the device's retry schedule (level 75).
    enum EMetadataRetry
    {
        RetryMetadataUrl = 0,
        RetryContinuous = 1
    };
    void ScheduleMetadataRetry(EMetadataRetry which, const char* what);
    void CancelMetadataTasks();
    void LogParseResult(MetadataLogLimiter& limiter, const char* stream, int result, int64_t latency);
    int MetadataMode() const;

    uint32_t m_audioFrameLength = 80;
    std::unique_ptr<TiXmlElement> m_audioSchedule;
    std::string m_audioInputName;
    AudioOut m_audioOut;
    SImageSetting m_imageSettings[kImageSettingCount];
    SAnalyticInputKey m_analyticInputKey;
    SContinuousMetadataConfig m_continuousConfig;
    MetadataLogLimiter m_metadataLogLimiter;
    MetadataLogLimiter m_continuousLogLimiter;
    std::map<int, SWindow> m_privacyMasks;
    bool m_audioAvailable = false;
    bool m_audioFrameLengthChanged = false;
    kalo3::MirrorRotationSettings m_rotation;
    kalo3::wdr::WDRSettings m_wdr;
    int m_roiPriority = 0;
    SRegionWindowList m_roiRegions;
    MotionSettings m_motionSettings;
    // The default motion configuration was sent since the last stream start:
    // a camera that still reports motion off is then taken as it is.
    bool m_defaultMotionSent = false;
    uint32_t m_metadataOpenTime = 0;
    IMotionZoneRuleSink* m_motionZoneSink = nullptr;
    // The camera's motion configuration has been read (the zone rules can be
    // made from it once the analytics key is known).
    bool m_motionRead = false;

    // Event stream: its observer, the channel (kind "CurlContinuous") and
    // the long-lived GET on it, destroyed GET first; the carry-over of
    // unfinished documents.
    CEventStreamObserver m_eventStreamObserver;
    std::unique_ptr<ipcam::IHttpChannel> m_metadataChannel;
    std::unique_ptr<ipcam::CMetadataHttpChannel> m_metadataStream;
    std::unique_ptr<MetadataCarryOverBuffer> m_metadataBuffer;
    // Continuous (analytics) metadata stream.
    std::unique_ptr<ipcam::IHttpChannel> m_continuousChannel;
    std::unique_ptr<ipcam::CMetadataHttpChannel> m_continuousStream;
    std::unique_ptr<MetadataCarryOverBuffer> m_continuousBuffer;
    std::string m_metadataUrl;
    // "Stream.Metadata." and the camera's id.
    std::string m_metadataStreamId;
    bool m_heartbeatEnabled = false;
    // Monotonic milliseconds of the last heartbeat (or open).
    uint32_t m_lastHeartbeat = 0;
    std::vector<SMetadataStreamDescription> m_descriptions;
    bool m_metadataHttps = false;
    // StartMetadata came before the context knew its camera stream.
    bool m_metadataWaiting = false;
    // Pending retry tasks (-1: none) and when each step first failed.
    int m_retryTask[2] = {-1, -1};
    bool m_retrying[2] = {false, false};
    uint32_t m_firstFailure[2] = {0, 0};
    int m_reopenTask = -1;
};
