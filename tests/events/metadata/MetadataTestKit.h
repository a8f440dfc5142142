#pragma once
// Test kit of the metadata side: a fixed metadata clock, an analytics
// processor over a rule set of device 1 whose events are recorded, and
// builders of the camera's event-stream documents.

#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataClock.h"
#include "foundation/util/TimeUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metadatatest
{

// 2023-11-14T22:13:20Z
constexpr int64_t kNowNs = 1700000000LL * 1000000000LL;
constexpr uint32_t kPluginId = 0x460000;

class RecordingObserver : public ipcam::IAnalyticEventObserver
{
public:
    void OnAnalyticEvent(const SAnalyticEvent& event) override { events.push_back(event); }
    std::vector<SAnalyticEvent> events;
};

// ISO 8601 text of a time the given seconds before kNowNs.
inline std::string Iso(int64_t secondsBeforeNow)
{
    return FormatTimeText(kNowNs - secondsBeforeNow * 1000000000LL);
}

// One NotificationMessage on one line (without its CR LF).
inline std::string Notification(const std::string& inner, const std::string& time = Iso(0))
{
    return "<NotificationMessage UTCTime=\"" + time + "\">" + inner + "</NotificationMessage>";
}
inline std::string MotionStart(int zone = 0)
{
    std::string zoneText = zone > 0 ? "<ZoneId Value=\"" + std::to_string(zone) + "\"/>" : "";
    return Notification("<Motion><ImageSourceId Value=\"1\"/>" + zoneText + "</Motion>");
}
inline std::string MotionEnd(int zone = 0)
{
    std::string zoneText = zone > 0 ? "<ZoneId Value=\"" + std::to_string(zone) + "\"/>" : "";
    return Notification("<MotionEnd>" + zoneText + "</MotionEnd>");
}
inline std::string Input(int number, const std::string& state)
{
    return Notification("<DIO><Input Value=\"" + std::to_string(number) + "\"><State Value=\"" + state +
                        "\"/></Input></DIO>");
}

class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMetadataClock([] { return kNowNs; }); }
    void TearDown() override { SetMetadataClock(nullptr); }

    // The input key of input 0 of device 1.
    SAnalyticInputKey Key(uint8_t input = 0) const { return SAnalyticInputKey(input, 1, 0x46, 0); }
    // The rules of input 0 after the engines' rules are built.
    std::vector<SAnalyticRule>& Rules(uint8_t input = 0) { return m_rules.GetInputRules(input, 0); }
    const SAnalyticRule* Rule(const std::string& name, uint8_t input = 0)
    {
        for (const SAnalyticRule& rule : Rules(input))
            if (rule.name == name)
                return &rule;
        return nullptr;
    }
    void Build(uint8_t input = 0) { m_processor.BuildInputRules(m_engineIds, Key(input)); }

    CAnalyticsConfiguration m_config{kPluginId, {}};
    CAnalyticRuleSet m_rules{&m_config, {}};
    RecordingObserver m_observer;
    kalo3::analytics::CAnalyticEventProcessor m_processor{&m_observer, &m_rules};
    std::vector<int> m_engineIds;
};

} // namespace metadatatest
