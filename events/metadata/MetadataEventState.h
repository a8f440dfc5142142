#pragma once
// What one received chunk of the camera's event stream says: the motion
// state with its mask and image source, the digital-input states, whether a
// heartbeat came, the age of the oldest message and the parse result. Built
// afresh per chunk and discarded once the handler chain has seen it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class MetadataCarryOverBuffer;

namespace kalo3
{
namespace analytics
{
class CAnalyticEventProcessor;
}
} // namespace kalo3

enum MetadataMotionState
{
    MetadataMotionNone = 0,
    MetadataMotionStart = 1,
    MetadataMotionEnd = 2
};

// Values of the input-state map: 1 and 2 the contact's electrical state
// (notification documents), 3 and 4 alarm on / off relative to the input's
// normal state (alarm text), 0 anything else.
enum MetadataInputStateValue
{
    MetadataInputUnknown = 0,
    MetadataInputOpen = 1,
    MetadataInputClosed = 2,
    MetadataInputOn = 3,
    MetadataInputOff = 4
};

enum MetadataParseResult
{
    MetadataParseDone = 0,
    MetadataParseOld = 1,            // a message was older than 120 s
    MetadataParseUnusable = 2,       // empty input or a document that is not usable
    MetadataParseBadMask = 3,        // a motion mask did not read
    MetadataParseIncomplete = 4,     // a tail was kept, or a line held no known document
    MetadataParseWaitDescription = 5,
    MetadataParseNoDescription = 6,
    MetadataParseOverflow = 7        // the carry-over store overflowed
};

struct SMotionMaskBytes
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

struct SMetadataEventState
{
    // Distinct camera inputs one chunk may report.
    static constexpr std::size_t kMaxInputStates = 64;

    SMetadataEventState(uint32_t deviceNumber, kalo3::analytics::CAnalyticEventProcessor* analytics)
        : m_deviceNumber(deviceNumber), m_analytics(analytics)
    {
    }

    SMotionMaskBytes m_motionMask;
    int m_motionState = MetadataMotionNone;
    bool m_motionStarted = false;
    std::string m_imageSourceId;
    int64_t m_maxLatencySeconds = 0;
    bool m_heartbeat = false;
    // Camera input number (from 1) to MetadataInputStateValue.
    std::map<int, int> m_inputStates;
    uint32_t m_deviceNumber;
    kalo3::analytics::CAnalyticEventProcessor* m_analytics;
    int m_result = MetadataParseDone;
    // The carry-over store the text lies in (searches go through its index);
    // null for text given directly.
    const MetadataCarryOverBuffer* m_text = nullptr;
    const char* m_consumedTo = nullptr;
    const char* m_end = nullptr;
};
