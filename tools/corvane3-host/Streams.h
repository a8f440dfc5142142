#pragma once
// Per-stream frame statistics and, optionally, the frame bytes of every
// stream in a file of its own (H.264/H.265 as an Annex B byte stream).

#include "RecordCheck.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace c3host
{

// Codec name from the codec bits of a media format word.
const char* CodecName(RecordKind kind, uint32_t codecBits);
// File extension (without dot) for a stream's media file.
const char* CodecExtension(RecordKind kind, uint32_t codecBits);
// True when the bytes begin with 00 00 01 or 00 00 00 01.
bool StartsWithStartCode(const uint8_t* data, std::size_t length);

struct SStreamStats
{
    RecordKind kind = RecordKind::Video;
    uint32_t source = 0;
    uint32_t codecBits = 0;
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
    uint64_t notAnnexB = 0; // H.264/H.265 frames that lacked a start code
    int64_t firstMs = -1;   // host receive times
    int64_t lastMs = -1;
    int64_t firstStampMs = 0; // module time stamps of the first and last frame
    int64_t lastStampMs = 0;
    uint32_t lastSeconds = 0;
    uint16_t lastMilliseconds = 0;

    // Frames per second over the receive span (0 with fewer than 2 frames).
    double Rate() const;
    // Frames per second by the module's time stamps (0 when they do not advance).
    double StampRate() const;
    std::string Name() const;
    std::string Summary() const;
};

class CStreamTable
{
public:
    CStreamTable() = default;
    ~CStreamTable();
    CStreamTable(const CStreamTable&) = delete;
    CStreamTable& operator=(const CStreamTable&) = delete;

    // Frame bytes go to files in this directory (created when missing).
    bool SetMediaDir(const std::string& dir);

    // Counts a sound media record (and writes its bytes when a media
    // directory is set).
    void Add(const SReceivedRecord& record);

    // Frames counted for one source address (either kind).
    uint64_t FramesFor(uint32_t source) const;
    uint64_t TotalFrames() const;

    typedef std::pair<int, uint32_t> StreamKey; // (kind, source)
    const std::map<StreamKey, SStreamStats>& Streams() const { return m_streams; }
    std::string MediaPath(const SStreamStats& stats) const;

private:
    std::string m_mediaDir;
    std::map<StreamKey, SStreamStats> m_streams;
    std::map<StreamKey, std::FILE*> m_files;
};

} // namespace c3host
