#pragma once
// Helpers shared by the RTSP/RTP layer tests: a settable clock, an RTP
// packet builder, a recording depacketiser and a capture of log lines.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/util/Log.h"
#include "media/live/RtpDepacketiser.h"
#include "media/live/UsageEnvironment.h"

namespace livetest
{

class CFakeClock : public IClock
{
public:
    int64_t MonotonicUs() override { return mono; }
    int64_t WallUs() override { return wall; }
    // Moves both clocks together. A test that needs the wall clock to jump on its own sets the
    // field directly.
    void Advance(int64_t us)
    {
        mono += us;
        wall += us;
    }
    int64_t mono = 1000000;
    int64_t wall = 1700000000LL * 1000000;
};

struct SRtpSpec
{
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0x11223344;
    uint8_t pt = 96;
    bool marker = false;
    std::vector<uint8_t> payload{0xAA};
    uint8_t csrcCount = 0;
    uint16_t extWords = 0;  // header extension of this many 32-bit words
    uint8_t padding = 0;    // padding bytes (last one holds the count)
};

// Appends the parts in wire order: fixed header, CSRC list, extension, payload, padding. csrcCount
// should stay at 15 or below, as four bits of it reach the header while the loop writes every
// entry.
inline std::vector<uint8_t> BuildRtp(const SRtpSpec& s)
{
    std::vector<uint8_t> p;
    // Version 2 sits in the top two bits. With padding and an extension but no CSRC the byte is
    // 0x80 | 0x20 | 0x10 = 0xB0.
    p.push_back(static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | (s.extWords ? 0x10 : 0) | (s.csrcCount & 0xF)));
    p.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | (s.pt & 0x7F)));
    p.push_back(static_cast<uint8_t>(s.seq >> 8));
    p.push_back(static_cast<uint8_t>(s.seq));
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<uint8_t>(s.ts >> (8 * i)));
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<uint8_t>(s.ssrc >> (8 * i)));
    for (int c = 0; c < s.csrcCount; ++c)
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<uint8_t>(0xC0 + c));
    if (s.extWords)
    {
        p.push_back(0xBE);
        p.push_back(0xDE);
        // The length field counts 32-bit words, so extWords 2 is followed by 8 bytes.
        p.push_back(static_cast<uint8_t>(s.extWords >> 8));
        p.push_back(static_cast<uint8_t>(s.extWords));
        for (int i = 0; i < s.extWords * 4; ++i)
            p.push_back(0xE0);
    }
    p.insert(p.end(), s.payload.begin(), s.payload.end());
    if (s.padding)
    {
        // The count includes its own byte: padding 4 gives 0, 0, 0, 4.
        for (int i = 1; i < s.padding; ++i)
            p.push_back(0);
        p.push_back(s.padding);
    }
    return p;
}

// What the recording depacketiser saw.
struct SDepacketiserLog
{
    std::vector<uint16_t> sequences;
    std::vector<bool> lossBefore;
    std::vector<std::vector<uint8_t>> payloads;
    int resets = 0;
};

// One payload per unit; records every call.
class CRecordingDepacketiser : public transport::IRtpDepacketiser
{
public:
    explicit CRecordingDepacketiser(std::shared_ptr<SDepacketiserLog> log) : m_log(std::move(log)) {}
    bool Push(const transport::SRtpPayload& p, transport::CRtpUnitQueue& out) override
    {
        m_log->sequences.push_back(p.sequence);
        m_log->lossBefore.push_back(p.lossBefore);
        // Copies the bytes, so the log stays valid after the packet buffer is gone.
        m_log->payloads.emplace_back(p.data, p.data + p.size);
        return out.Push(p.data, p.size, p.timestamp,
                        (p.marker ? transport::kRtpUnitEndOfFrame : 0u) |
                            (p.lossBefore ? transport::kRtpUnitAfterLoss : 0u));
    }
    void Reset() override { ++m_log->resets; }

private:
    // Shared with the test, which can still read the log after the depacketiser is destroyed.
    std::shared_ptr<SDepacketiserLog> m_log;
};

// Takes the log lines while it lives.
class CLogLines : public ILogSink
{
public:
    CLogLines() { SetLogSink(this); }
    // Sets the sink to null and not to an earlier one, so two captures must not overlap.
    ~CLogLines() override { SetLogSink(nullptr); }
    // The text is taken by its length, not up to a terminator.
    void WriteLog(int, const char* text, std::size_t length) override { lines.emplace_back(text, length); }
    std::vector<std::string> lines;
};

}  // namespace livetest
