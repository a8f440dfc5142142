#pragma once
// The camera analytics protocol of one camera device: it reads which
// analytics engines run on the camera, which of their rules are enabled and
// whether the camera offers the image alarms OutOfFocus (blur) and Tamper,
// turns that into camera rule records handed to the device engine by engine,
// and asks the camera to put those engines' alerts and the image alarms into
// the event metadata stream. Loop thread only.
//
// Every read is numbered: replies and failures of an earlier read that
// arrive after a new read started are ignored. An object-tracking engine's
// rule document that is refused, is not XML or fails kReadAttempts times
// counts as an empty rule list for that engine, so the rule set still
// completes; a configuration read that fails so, or whose reply holds more
// than the reply bounds allow (kMaxAnalyticsReplyBytes,
// kMaxAnalyticsReplyLines), counts as a camera without analytics.

#include "events/analytics/AnalyticsResponse.h"
#include "events/analytics/CameraRules.h"
#include "events/analytics/MetadataStreamConfig.h"
#include "foundation/http/BasicDevice.h"
#include "foundation/http/IHttpCommandQueue.h"
#include "foundation/util/LivenessToken.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalo3
{
namespace analytics
{

class CAnalyticsProtocolDevice
{
public:
    // Sends of one read (configuration or rule document) before the protocol
    // gives it up.
    static constexpr int kReadAttempts = 3;

    // Neither is owned; both are the owning device, which outlives this.
    CAnalyticsProtocolDevice(kalo3::BasicDevice* device, ipcam::IHttpCommandQueue* commands);

    CAnalyticsProtocolDevice(const CAnalyticsProtocolDevice&) = delete;
    CAnalyticsProtocolDevice& operator=(const CAnalyticsProtocolDevice&) = delete;

    // Keeps both; the selected image source becomes the filter's.
    void SetStreamSelection(const SEngineSourceFilter& filter, const SMetadataStreamConfig& config);
    // Starts the whole read; rules is called once per engine (engine 0: the
    // image-alarm rules), classifications once per object-tracking rule with
    // classification parameters.
    void ReadAlarmsAndAnalytics(const RulesCallback& rules, const ClassificationCallback& classifications);

    void SetEngineRulesReceived(int engineId, bool value);
    bool AllEngineRulesReceived() const;
    void ResetEngineRulesReceived(bool value);
    bool HasImageAlarms() const;
    // -1 when the alarm is not enabled, else its status.
    int GetBlurAlarmState() const;
    int GetTamperAlarmState() const;
    // 0 first when the camera has an enabled image alarm, then every engine.
    std::vector<int> GetEngineIds() const;
    // False below 1; else whether an engine with the id is listed.
    bool IsEngineEnabled(int engineId) const;

    const SAnalyticsResponse& GetResponse() const { return m_response; }
    int GetSelectedImageSource() const { return m_selectedImageSource; }
    const SMetadataStreamConfig& GetStreamConfig() const { return m_streamConfig; }

private:
    struct SRead;
    typedef std::shared_ptr<const SRead> ReadPtr;

    bool GetAnalyticsConfig(const char* data, unsigned length, const ReadPtr& read);
    void EnableMetadataAlarms(const SRead& read);
    bool ReadAllEngineRules(const ReadPtr& read);
    bool ReadEngineRules(const SAnalyticsEngineInfo& engine, const ReadPtr& read);
    void ReadRulesForAnalyticsEngine(int engineId, EngineIds kind, const ReadPtr& read);
    bool OnEngineRulesReply(const char* data, unsigned length, int engineId, EngineIds kind, const ReadPtr& read);
    // Queues a read of this ReadAlarmsAndAnalytics through the command queue
    // (the device's plain queue without one); once the camera refused it or
    // kReadAttempts sends failed, giveUp runs (what and outcome: the
    // log line's subject and consequence).
    void QueueRead(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                   const ReadPtr& read, const std::string& what, const std::string& outcome,
                   const std::function<void()>& giveUp);
    ipcam::OverrideResult OnReadError(bool& retry, unsigned short code, const ReadPtr& read, int& failures,
                                      const std::string& what, const std::string& outcome,
                                      const std::function<void()>& giveUp);
    void EnableMetadataStreamForAnalyticsEngine(int engineId);
    bool OnEnableMetadataStreamReply(const char* data, unsigned length, int engineId);
    bool OnEnableMetadataAlarmsReply(const char* data, unsigned length, const char* requestName);
    void CheckReplyForError(const char* data, unsigned length, const char* requestName);
    bool IsCurrent(const SRead& read) const;
    bool Deliver(const SRead& read, int engineId, std::vector<CameraRuleParameters> rules);
    void Log(LogLevel level, const std::string& text);
    CameraRuleParameters ImageAlarmRule(RuleTypes type) const;
    // Binds a reply handler to this object while it lives.
    template <typename F> ipcam::ReplyHandler Bind(F f);

    kalo3::BasicDevice* m_device;
    ipcam::IHttpCommandQueue* m_commands;
    SAnalyticsResponse m_response;
    int32_t m_selectedImageSource = 1;
    SEngineSourceFilter m_filter;
    SMetadataStreamConfig m_streamConfig;
    uint32_t m_generation = 0;
    CLivenessToken m_alive;
};

} // namespace analytics
} // namespace kalo3
