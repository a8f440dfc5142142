/*
 * Turns received media records into per-stream counters and, once SetMediaDir has succeeded, into
 * one raw file per stream. Add does the work: it finds the stream by kind and source, updates its
 * counters, then appends the frame bytes. Rates, names and summaries are computed from those
 * counters on demand. Frames added before the directory is set are counted but not written.
 * Nothing here locks, so no other call on a table may overlap with Add.
 */
#include "Streams.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace c3host
{

// Zero is a real codec value here (H.265), so it cannot double as "not set".
const char* CodecName(RecordKind kind, uint32_t bits)
{
    if (kind == RecordKind::Audio)
        return bits == 0x80 ? "audio" : "audio(?)";
    switch (bits)
    {
    case 0x8: return "JPEG";
    case 0x20: return "MPEG-4";
    case 0x40: return "H.264";
    case 0x0: return "H.265";
    default: return "video(?)";
    }
}

const char* CodecExtension(RecordKind kind, uint32_t bits)
{
    if (kind == RecordKind::Audio)
        return "audio";
    switch (bits)
    {
    case 0x8: return "mjpeg";
    case 0x20: return "m4v";
    case 0x40: return "h264";
    case 0x0: return "h265";
    default: return "video";
    }
}

// The length tests come before the reads, so empty or short data gives false without touching d.
bool StartsWithStartCode(const uint8_t* d, std::size_t n)
{
    if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1)
        return true;
    return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

namespace
{
bool IsAnnexBCodec(RecordKind kind, uint32_t bits)
{
    return kind == RecordKind::Video && (bits == 0x40 || bits == 0x0);
}
} // namespace

double SStreamStats::Rate() const
{
    if (frames < 2 || lastMs <= firstMs)
        return 0.0;
    // n frames span n - 1 intervals: 26 frames received from 1000 to 2000 ms give 25 * 1000 / 1000
    // = 25 per second.
    return static_cast<double>(frames - 1) * 1000.0 / static_cast<double>(lastMs - firstMs);
}

double SStreamStats::StampRate() const
{
    if (frames < 2 || lastStampMs <= firstStampMs)
        return 0.0;
    return static_cast<double>(frames - 1) * 1000.0 / static_cast<double>(lastStampMs - firstStampMs);
}

std::string SStreamStats::Name() const
{
    char buf[96];
    std::snprintf(buf, sizeof(buf), "device %u sub %u stream %u %s %s", HostAddressDevice(source),
                  HostAddressSubAddress(source), HostAddressStream(source), KindName(kind),
                  CodecName(kind, codecBits));
    return buf;
}

std::string SStreamStats::Summary() const
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%s [0x%08x]: %llu frames, %llu key, %.2f/s received, %.2f/s by time stamp, %llu bytes, "
                  "last time %u.%03u",
                  Name().c_str(), source, static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(keyFrames), Rate(), StampRate(), static_cast<unsigned long long>(bytes),
                  lastSeconds, static_cast<unsigned>(lastMilliseconds));
    std::string s = buf;
    if (notAnnexB)
        s += ", " + std::to_string(notAnnexB) + " without start code";
    if (firstMs >= 0)
        s += ", first at " + std::to_string(firstMs) + " ms";
    return s;
}

CStreamTable::~CStreamTable()
{
    for (auto& f : m_files)
        if (f.second)
            std::fclose(f.second);
}

bool CStreamTable::SetMediaDir(const std::string& dir)
{
    // mkdir creates only the last path component. A path that already exists passes here, and the
    // stat below rejects it unless it is a directory; m_mediaDir changes only on success.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    m_mediaDir = dir;
    return true;
}

std::string CStreamTable::MediaPath(const SStreamStats& s) const
{
    char buf[96];
    std::snprintf(buf, sizeof(buf), "/dev%u-sub%u-stream%u-%s.%s", HostAddressDevice(s.source),
                  HostAddressSubAddress(s.source), HostAddressStream(s.source), KindName(s.kind),
                  CodecExtension(s.kind, s.codecBits));
    return m_mediaDir + buf;
}

void CStreamTable::Add(const SReceivedRecord& r)
{
    if (r.kind != RecordKind::Video && r.kind != RecordKind::Audio)
        return;
    const StreamKey key(static_cast<int>(r.kind), r.source);
    SStreamStats& s = m_streams[key];
    const uint32_t bits = r.format & 0xFFFFFFu;
    // The first frame fixes the codec bits, and with them the file extension, so this must run
    // before frames is incremented.
    if (s.frames == 0)
    {
        s.kind = r.kind;
        s.source = r.source;
        s.codecBits = bits;
        s.firstMs = r.receivedMs;
    }
    // Widened before multiplying: 1700000000 s * 1000 does not fit in 32 bits.
    const int64_t stamp = static_cast<int64_t>(r.seconds) * 1000 + r.milliseconds;
    if (s.frames == 0)
        s.firstStampMs = stamp;
    s.lastStampMs = stamp;
    ++s.frames;
    if (r.kind == RecordKind::Video && r.frameType == 1)
        ++s.keyFrames;
    s.bytes += r.data.size();
    s.lastMs = r.receivedMs;
    s.lastSeconds = r.seconds;
    s.lastMilliseconds = r.milliseconds;
    const bool annexB = IsAnnexBCodec(r.kind, bits);
    const bool startCode = StartsWithStartCode(r.data.data(), r.data.size());
    if (annexB && !startCode)
        ++s.notAnnexB;

    if (m_mediaDir.empty())
        return;
    // A new key starts as a null slot. If the open fails it stays null, so the next frame tries
    // again and the destructor has to skip it. Mode "wb" discards an older file of the same name.
    std::FILE*& f = m_files[key];
    if (f == nullptr)
    {
        f = std::fopen(MediaPath(s).c_str(), "wb");
        if (f == nullptr)
            return;
    }
    // Adds the missing prefix so that frames stay separable in the file: 26 01 00 is written as 00
    // 00 00 01 26 01 00. The bytes counter leaves the prefix out.
    if (annexB && !startCode)
    {
        static const uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::fwrite(kStartCode, 1, sizeof(kStartCode), f);
    }
    std::fwrite(r.data.data(), 1, r.data.size(), f);
    std::fflush(f);
}

uint64_t CStreamTable::FramesFor(uint32_t source) const
{
    uint64_t n = 0;
    for (const auto& s : m_streams)
        if (s.second.source == source)
            n += s.second.frames;
    return n;
}

uint64_t CStreamTable::TotalFrames() const
{
    uint64_t n = 0;
    for (const auto& s : m_streams)
        n += s.second.frames;
    return n;
}

} // namespace c3host
