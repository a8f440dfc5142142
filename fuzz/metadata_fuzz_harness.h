#pragma once
// Shared by the metadata fuzz targets: an analytics processor preloaded with
// rules of every kind (an object-tracking engine with object classes, face
// rules, image alarms, motion zones, the continuous-metadata rule) whose
// events are checked as they come: rule numbers 0..15, boxes within
// 0..10000, finite numbers, bounded lists.

#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataCarryOverBuffer.h"
#include "events/metadata/MetadataClock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The carry-over store holds nothing but the newest bytes fed, in order.
inline void CheckKeptTail(const MetadataCarryOverBuffer& buffer, const std::string& fed)
{
    const size_t n = buffer.Size();
    Check(n <= fed.size());
    Check(std::equal(buffer.Begin(), buffer.End(), fed.end() - static_cast<std::ptrdiff_t>(n)));
}

// The chunks through a store of its own, its front dropped where the input
// says: every search through its index answers as a plain search of the same
// range does (literals cut by a chunk's end, whole tag names, runs of line
// ends).
inline void CheckStoreIndex(const std::vector<std::pair<const char*, unsigned>>& chunks, const uint8_t* data,
                            size_t size)
{
    static const char kCrLf[] = "\r\n";
    static const char kTag[] = "<Frame";
    static const char kDeclaration[] = "<?xml";
    static const char kFollowers[] = " >/\t\r\n";
    static const SIndexedLiteral kLiterals[] = {
        {kCrLf, nullptr}, {kTag, nullptr}, {kTag, kFollowers}, {kDeclaration, nullptr}};
    if (size == 0)
        return;
    MetadataCarryOverBuffer store;
    size_t pick = 0;
    auto next = [&]() { return static_cast<size_t>(data[pick++ % size]) * 2654435761u; };
    for (const auto& chunk : chunks)
    {
        store.Append(chunk.first, chunk.second, kLiterals, 4);
        const char* base = store.Begin();
        const size_t n = store.Size();
        for (int k = 0; k < 6; ++k)
        {
            const size_t from = next() % (n + 1);
            const size_t to = from + next() % (n - from + 1);
            const char* b = base + from;
            const char* e = base + to;
            for (const char* literal : {kCrLf, kTag, kDeclaration})
                Check(store.Find(b, e, literal) == FindText(b, e, literal));
            const char* tag = nullptr;
            for (const char* at = FindText(b, e, kTag); at != nullptr && tag == nullptr; at = FindText(at + 1, e, kTag))
                if (at + 6 == e || (at[6] != '\0' && std::strchr(kFollowers, at[6]) != nullptr))
                    tag = at;
            Check(store.FindTag(b, e, kTag, kFollowers) == tag);
            Check(store.LineEndsOnly(b, e) == IsLineEndsOnly(b, e));
        }
        store.KeepFrom(base + next() % (n + 1));
    }
}

} // namespace metadatafuzz
