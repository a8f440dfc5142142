#pragma once
// Shared by the metadata fuzz targets: an analytics processor preloaded with
// rules of every kind (an object-tracking engine with object classes, face
// rules, image alarms, motion zones, the continuous-metadata rule) whose
// events are checked as they come: rule numbers 0..15, boxes within
// 0..10000, finite numbers, bounded lists.

#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataClock.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace metadatafuzz
{

inline void Check(bool condition)
{
    if (!condition)
        abort();
}

class CheckingObserver : public ipcam::IAnalyticEventObserver
{
public:
    void OnAnalyticEvent(const SAnalyticEvent& event) override
    {
        ++events;
        Check(event.ruleId <= 15);
        Check(event.state <= 1);
        Check(event.lists.size() <= kalo3::analytics::CAnalyticEventProcessor::kMaxObjectsPerEvent);
        for (const EventAttributeList& list : event.lists)
            for (const SEventAttribute& a : list)
            {
                if (const auto* box = boost::any_cast<ipcam::SGenericRectangle<int>>(&a.value))
                {
                    for (int v : {box->x1, box->y1, box->x2, box->y2})
                        Check(v >= 0 && v <= 10000);
                }
                else if (const double* d = boost::any_cast<double>(&a.value))
                {
                    Check(std::isfinite(*d));
                }
            }
    }
    unsigned events = 0;
};

struct SPreloadedProcessor
{
    SPreloadedProcessor() : rules(&config, {}), processor(&observer, &rules)
    {
        using namespace kalo3::analytics;
        SetMetadataClock([] { return 1700000000LL * 1000000000LL; });
        ClassificationElement classes;
        classes.parameters = {{"car", 0}, {"person", 0}};
        processor.AddClassification(4, 3, std::move(classes));
        processor.AddEngineRules(4, {CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Lobby"),
                                     CameraRuleParameters(EngineObjectTrackingV2, RuleLinger, "5", "Hall")});
        processor.AddEngineRules(1, {CameraRuleParameters(EngineFaceDetectionV1, RuleFaceDetection, "facedetection", ""),
                                     CameraRuleParameters(EngineFaceDetectionV1, RuleFaceTemperature, "facetemp", ""),
                                     CameraRuleParameters(EngineFaceDetectionV1, RuleFaceMaskOff, "facemask", "")});
        processor.AddEngineRules(0, {CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection", "outoffocus"),
                                     CameraRuleParameters(EngineImageAlarms, RuleTamper, "TamperDetection", "Tamper")});
        std::vector<CameraRuleParameters> zones;
        for (int n = 1; n <= 3; ++n)
            zones.emplace_back(EngineObjectTrackingV1, RuleMotion, "Zone_" + std::to_string(n),
                               "Zone_" + std::to_string(n));
        processor.SetMotionZoneRules(zones, Key());
        processor.BuildInputRules({1, 4}, Key());
        // Event metadata on for every rule, so that attribute lists are made.
        for (SAnalyticRule& rule : rules.GetInputRules(0, 0))
            rule.enableEventMeta = true;
    }

    static SAnalyticInputKey Key() { return SAnalyticInputKey(0, 1, 0x46, 0); }

    CAnalyticsConfiguration config{0x460000, {}};
    CAnalyticRuleSet rules;
    CheckingObserver observer;
    kalo3::analytics::CAnalyticEventProcessor processor;
};

// One processor for the whole run: rebuilding it per input would cost more
// than the parse.
inline SPreloadedProcessor& Processor()
{
    static SPreloadedProcessor* processor = new SPreloadedProcessor;
    return *processor;
}

// Splits data into pieces whose sizes come from the first bytes.
inline std::vector<std::pair<const char*, unsigned>> Chunks(const uint8_t* data, size_t size, size_t header)
{
    std::vector<std::pair<const char*, unsigned>> chunks;
    if (size <= header)
        return chunks;
    const char* text = reinterpret_cast<const char*>(data + header);
    size_t left = size - header;
    size_t i = 0;
    while (left > 0)
    {
        size_t piece = header > 1 ? 1 + data[1 + (i++ % (header - 1))] * 7 : left;
        if (piece > left)
            piece = left;
        chunks.emplace_back(text, static_cast<unsigned>(piece));
        text += piece;
        left -= piece;
    }
    return chunks;
}

} // namespace metadatafuzz
