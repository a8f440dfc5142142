#pragma once
// Numbers shared by every payload handler: codec numbers, frame types, the
// capture-time value carried along with frames, and what the session knows
// about the unit it is about to hand over.

#include <cstdint>

// The handler's codec number; 0 means no codec.
enum ECodecId : uint32_t
{
    CodecNone = 0,
    CodecJpeg = 4,
    CodecMpeg4 = 6,
    CodecH264 = 7,
    CodecH265 = 8,
    CodecAudio = 9,
    CodecMetadata = 10,
};

// Frame type of a finished video frame.
enum EFrameType : uint8_t
{
    FrameTypeNone = 0,
    FrameTypeI = 1,
    FrameTypeP = 2,
    FrameTypeB = 3,
    FrameTypeS = 4,  // MPEG-4 S-VOP
};

// Capture time carried from the handler into each frame (no producer yet).
typedef uint64_t TCaptureTime;

// What the receive path knows about the next unit besides its bytes. The
// session sets it right before HandlePacket; it applies to that one call.
struct SPacketUnitInfo
{
    bool endOfFrame = false;  // RTP marker: last unit of its picture
    bool truncated = false;   // the unit did not fit the buffer and was cut
    bool hasUnitTime = false; // unitTimeUs is the unit's own media time
    int64_t unitTimeUs = 0;   // presentation time as received (same for all units of a picture)
};
