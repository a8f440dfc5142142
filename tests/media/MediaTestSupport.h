#pragma once
// Helpers of the payload tests: a bit writer for hand-made parameter sets,
// Annex B splitting of recorded streams, and a driver that feeds units to a
// handler the way the receive path does.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/payload/MediaBuffer.h"
#include "support/Bitstream.h"
#include "media/payload/MediaSessionPacketHandler.h"

namespace mediatest
{

typedef std::vector<uint8_t> Bytes;

using testsupport::BitWriter;

inline std::string FixturePath(const std::string& name)
{
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/fixtures/" + name;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using testsupport::SplitAnnexB;

// Annex B form of units: each after a four-byte start code.
inline Bytes Frame(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units)
    {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Base64 of bytes, written out here so that sprop texts do not come from the
// code under test.
inline std::string B64(const Bytes& b)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < b.size(); i += 3)
    {
        uint32_t v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        s += abc[(v >> 18) & 63];
        s += abc[(v >> 12) & 63];
        s += i + 1 < b.size() ? abc[(v >> 6) & 63] : '=';
        s += i + 2 < b.size() ? abc[v & 63] : '=';
    }
    return s;
}

// Parameterised test names from a case's fixture file (its `file` member):
// "h264_320x240.h264" becomes "h264_320x240_h264".
struct FixtureCaseName
{
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        std::string name = info.param.file;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    }
};

// The session's video buffer.
inline MediaBuffer MakeVideoBuffer()
{
    return MediaBuffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
}

struct SDelivered
{
    Bytes bytes;
    EFrameType type = FrameTypeNone;
    uint64_t time = 0;
};

struct SFeedUnit
{
    Bytes bytes;
    uint64_t time = 0;
    SPacketUnitInfo info;
    bool setInfo = false;
};

// Puts each unit at the start of the buffer and calls the handler, as the
// receive path does; collects what a synced handler hands over.
inline std::vector<SDelivered> FeedUnits(VideoMediaSessionPacketHandler& handler, QVRTSP::IMediaBuffer& buffer,
                                         const std::vector<SFeedUnit>& units)
{
    std::vector<SDelivered> out;
    for (const SFeedUnit& unit : units)
    {
        uint32_t granted = 0;
        uint8_t* p = buffer.GetBuffer(static_cast<uint32_t>(unit.bytes.size()), granted);
        if (p == nullptr)
            continue;
        std::copy(unit.bytes.begin(), unit.bytes.begin() + granted, p);
        if (unit.setInfo)
            handler.SetUnitInfo(unit.info);
        const uint32_t n = handler.HandlePacket(granted, unit.time);
        if (n > 0 && handler.GetCodecId() != 0 && handler.IsSynced())
        {
            SDelivered d;
            d.bytes.assign(buffer.GetData(), buffer.GetData() + n);
            d.type = handler.GetFrameType();
            d.time = handler.GetTimestamp();
            out.push_back(d);
        }
    }
    return out;
}

inline bool HaveTool(const char* tool)
{
    const std::string command = std::string(tool) + " -version >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// ffprobe's width,height,frame count of a file and whether it decoded
// without error messages.
struct SProbe
{
    int width = 0;
    int height = 0;
    int frames = 0;
    bool clean = false;
};

inline SProbe Probe(const std::string& path, const std::string& format)
{
    SProbe probe;
    const std::string command = "ffprobe -v error -f " + format +
                                " -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames"
                                " -of csv=p=0 " + path + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return probe;
    char line[512];
    std::string all;
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
        all += line;
    pclose(pipe);
    probe.clean = std::sscanf(all.c_str(), "%d,%d,%d", &probe.width, &probe.height, &probe.frames) == 3 &&
                  all.find('\n') == all.size() - 1;
    const std::string decode = "ffmpeg -v error -xerror -f " + format + " -i " + path + " -f null - 2>&1";
    pipe = popen(decode.c_str(), "r");
    if (pipe != nullptr)
    {
        std::string errors;
        while (std::fgets(line, sizeof(line), pipe) != nullptr)
            errors += line;
        const int rc = pclose(pipe);
        probe.clean = probe.clean && errors.empty() && rc == 0;
    }
    return probe;
}

} // namespace mediatest
