#pragma once
// The analytics event processor of one camera device. It keeps the host's
// analytic rules of each video input in step with what the camera reports
// (engine rules, object classes, motion zones, image alarms) and turns the
// analytics parts of the camera's metadata documents into analytic events
// addressed to those rules. Host rules: AnalyticHostRules.cpp; events:
// AnalyticEvents.cpp. Loop thread only.
//
// Identity of a host rule made from a camera rule: its DeviceUniqueName
// ("<engine id> - <camera rule Id>", "0 - BlurDetection", "0 - Zone_2",
// "0 - continuous"), its Name ("Lobby - Crowd", "Face Temperature",
// "Zone_2 - Motion", "AnalyticsMetadata") and its Kind ("H" the
// continuous-metadata rule, "M" a motion zone, "T" an image alarm).

#include "events/analytics/AnalyticRules.h"
#include "events/analytics/CameraRules.h"
#include "events/analytics/IAnalyticEventObserver.h"
#include "events/metadata/MetadataObjectReaders.h"
#include "foundation/util/EventTypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tinyxml2
{
class XMLElement;
}

namespace kalo3
{
namespace analytics
{

class CAnalyticEventProcessor
{
public:
    // Bounds on what the camera can make the processor keep.
    static constexpr size_t kMaxEngines = 16;
    static constexpr size_t kMaxRulesPerEngine = 64;
    static constexpr size_t kMaxClassifications = 256;
    // Objects of one event (one attribute list each).
    static constexpr size_t kMaxObjectsPerEvent = 64;

    // Neither is owned; the rule set must outlive the processor.
    CAnalyticEventProcessor(ipcam::IAnalyticEventObserver* observer, CAnalyticRuleSet* rules);

    CAnalyticEventProcessor(const CAnalyticEventProcessor&) = delete;
    CAnalyticEventProcessor& operator=(const CAnalyticEventProcessor&) = delete;

    // ---- camera rules (5.120)
    // Replaces the engine's rules (at most kMaxRulesPerEngine; a new engine
    // beyond kMaxEngines is dropped) and sets their metadata field groups.
    void AddEngineRules(int engineId, std::vector<CameraRuleParameters>&& rules);
    void AddClassification(int engineId, int ruleId, ClassificationElement&& element);
    // Reconciles the host rules of the key's input (context 0) with every
    // stored camera rule; engines not listed (0 excepted) are forgotten.
    void BuildInputRules(const std::vector<int>& engineIds, SAnalyticInputKey key);
    // The motion-zone rules (Kind "M") of the key's input become those of
    // the zones; an empty list changes nothing.
    void SetMotionZoneRules(const std::vector<CameraRuleParameters>& zones, SAnalyticInputKey key);
    void RemoveMotionZoneRules(SAnalyticInputKey key, int reserved);
    // The image-source mapping back to (0, 1, empty); with a count of 0 it
    // takes no part in anything.
    void ResetImageSourceMapping();

    bool HasClassification(int engineId, int ruleId) const;
    // False for a null label or an unknown (engine, rule); true when an
    // objectClass parameter is the label or "any"; otherwise true exactly
    // when the label is empty.
    bool MatchesObjectClass(int engineId, int ruleId, const char* label) const;
    // rule -1: every entry of the engine.
    void RemoveClassifications(int engineId, int ruleId);

    const std::map<int, std::vector<CameraRuleParameters>>& GetEngineRules() const { return m_engineRules; }
    size_t GetClassificationCount() const { return m_classifications.size(); }

    // ---- events (5.121)
    // ObjectAlert rules, then the face alarm, then the image alarms of one
    // NotificationMessage.
    void ProcessNotificationAnalytics(const tinyxml2::XMLElement* root, int64_t time, SAnalyticInputKey key);
    // state 1 start, 0 end.
    void ProcessMotionZone(int zone, int64_t time, int state, SAnalyticInputKey key, const std::string& imageSource);
    void ProcessMetadataFrame(const tinyxml2::XMLElement* frame, const SMetadataStreamDescription& description,
                              int64_t time, SAnalyticInputKey key);
    // state: the detector's status (0 or more), -1 when it is not enabled.
    void ReportBlurAlarm(int state, SAnalyticInputKey key, int imageSource);
    void ReportTamperAlarm(int state, SAnalyticInputKey key, int imageSource);

    // ---- lookups on the rules of (input, context 0); the empty key (0)
    // when nothing matches.
    SAnalyticInputKey FindHostRuleKey(int engineId, const char* cameraRuleId, uint8_t input);
    SAnalyticInputKey FindFaceRuleKey(int engineId, int faceRuleKind, uint8_t input);
    SAnalyticInputKey FindContinuousRuleKey(uint8_t input);
    bool IsEventMetaEnabled(SAnalyticInputKey key);

private:
    void Send(SAnalyticInputKey key, uint32_t state, int64_t time, std::vector<EventAttributeList> lists);
    void ProcessObjectAlert(const tinyxml2::XMLElement* root, const tinyxml2::XMLElement* alert, int engineId,
                            uint8_t input);
    void ProcessFaceAlarm(const tinyxml2::XMLElement* root, SAnalyticInputKey key);
    void ProcessImageAlarms(const tinyxml2::XMLElement* root, SAnalyticInputKey key, int64_t time);
    void SendImageAlarm(const char* ruleId, uint32_t state, int64_t time, uint8_t input);
    std::vector<SAnalyticRule>& InputRules(uint8_t input);

    ipcam::IAnalyticEventObserver* m_observer;
    // Ordered by engine id: the order in which new rules are added (and so
    // the rule numbers they get) does not depend on a hash.
    std::map<int, std::vector<CameraRuleParameters>> m_engineRules;
    std::map<std::pair<int, int>, ClassificationElement> m_classifications;
    CAnalyticRuleSet* m_ruleSet;
    int m_imageSourceCount = 0;
    int m_defaultImageSource = 1;
    std::map<int, int> m_engineMap;
};

// {Name, DeviceUniqueName} of a camera rule of an engine.
std::pair<std::string, std::string> MakeRuleEventName(int engineId, const CameraRuleParameters& rule);
// Whether a rule is a camera-engine rule that gets the default overlay and
// event metadata.
bool UsesDefaultOsd(const std::string& name, const std::string& uniqueName);
// The fields a new rule's groups give, in the order of the field table.
void BuildEventMetadataFields(std::vector<SEventMetadataField>& fields, const SMetadataFieldGroups& groups);
// Completes an existing rule's fields from its groups; a second call adds
// nothing.
void UpdateEventMetadataFields(std::vector<SEventMetadataField>& fields, const SMetadataFieldGroups& groups);
// Normalises the host's rule lists: image-alarm and motion-zone kinds and
// unique names, the default overlay of camera-engine rules.
void FixDeviceRuleList(std::vector<SAnalyticInputRules>& lists);

} // namespace analytics
} // namespace kalo3
