#pragma once
// The continuous (analytics) metadata stream: MetadataDescription documents
// that describe one input stream of the camera (engine, image source, stream
// id, view port), and Frame documents listing the objects of one video frame
// of a described stream, each on one line ending in CR LF and usually after
// an XML declaration. Descriptions are kept in the owner's list; every frame
// of a described stream goes with its description to the analytics
// processor. The carry-over bytes are joined in front of every chunk and
// only the unfinished last line is kept, so no frame is lost at a chunk
// boundary and none is delivered twice.

#include "events/analytics/AnalyticRules.h"
#include "events/metadata/MetadataCarryOverBuffer.h"
#include "events/metadata/MetadataEventState.h"
#include "events/metadata/MetadataObjectReaders.h"

#include <cstdint>
#include <string>
#include <vector>

struct SContinuousMetadataState
{
    SContinuousMetadataState(uint32_t deviceNumber, kalo3::analytics::CAnalyticEventProcessor* analytics)
        : m_deviceNumber(deviceNumber), m_analytics(analytics)
    {
    }

    int64_t m_maxLatencySeconds = 0;
    uint32_t m_deviceNumber;
    kalo3::analytics::CAnalyticEventProcessor* m_analytics;
    int m_result = MetadataParseDone;
    // The text holds an XML declaration: a description may still come.
    bool m_prologueSeen = false;
    // The carry-over store the text lies in (searches go through its index);
    // null for text given directly.
    MetadataCarryOverBuffer* m_text = nullptr;
    const char* m_descriptionConsumedTo = nullptr;
    const char* m_frameConsumedTo = nullptr;
    const char* m_end = nullptr;
    // Frames handed to the processor (with a description).
    unsigned m_framesRead = 0;
};

// Input streams one camera may describe; a further one is refused (2).
constexpr std::size_t kMaxStreamDescriptions = 32;

int ParseContinuousMetadata(SContinuousMetadataState& state, const char* data, unsigned length,
                            MetadataCarryOverBuffer& buffer, std::vector<SMetadataStreamDescription>& descriptions,
                            SAnalyticInputKey inputKey);
// The description on the line at begin; returns the next line's start, or
// end when the rest is kept.
const char* ParseMetadataDescriptionLine(SContinuousMetadataState& state, const char* begin, const char* end,
                                         std::vector<SMetadataStreamDescription>& descriptions);
// The frame on the line at begin; returns the next line's start, or end
// when the rest is kept.
const char* ParseMetadataFrameLine(SContinuousMetadataState& state, const char* begin, const char* end,
                                   std::vector<SMetadataStreamDescription>& descriptions, SAnalyticInputKey inputKey);
