// The RTSP session's handling of outside values: presentation times as the
// camera's RTP/RTCP make them (any 64-bit seconds and microseconds) and the
// reason texts of its answers.
// Invariants: a mapped time lies within the relearn distance of the local
// clock (or is the local clock), its microseconds are in range and it agrees
// with the returned value; a cleaned text is bounded and free of control
// characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/pt/PtTime.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

class CClock : public IClock
{
public:
    int64_t MonotonicUs() override { return mono; }
    int64_t WallUs() override { return wall; }
    int64_t mono = 1000000;
    int64_t wall = INT64_C(1700000000) * 1000000;
};

class CSession : public TessalyRtspCommandHandler
{
public:
    explicit CSession(IClock* clock) : TessalyRtspCommandHandler(1, 1, 0, nullptr, clock) {}
    int GetVideoWidth() override { return 0; }
    int GetVideoHeight() override { return 0; }
    void OnVideoFrame(uint32_t, uint32_t, uint32_t, uint8_t, ext::TimeVal) override {}
    void OnAudioFrame(uint32_t, uint32_t, ext::TimeVal) override {}
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
};

int64_t Read64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CClock clock;
    static CSession session(&clock);

    // Reason text: the whole input.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string clean = CleanPeerText(text);
    if (clean.size() > kRtspPeerTextMax)
        std::abort();
    for (char c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            std::abort();

    // Times: records of 8 bytes seconds, 8 bytes microseconds, 2 bytes clock step in ms.
    for (size_t at = 0; at + 18 <= size; at += 18)
    {
        ext::TimeVal t;
        t.tv_sec = Read64(data + at);
        t.tv_usec = Read64(data + at + 8);
        clock.wall += static_cast<int64_t>(data[at + 16] << 8 | data[at + 17]) * 1000;
        const int64_t now = pt::unixepoch + clock.wall / 1000;
        const int64_t result = session.MapPresentationTime(t);
        const int64_t distance = result > now ? result - now : now - result;
        if (distance > 60999)
            std::abort();
        if (t.tv_usec < 0 || t.tv_usec > 999999 || t.tv_sec * 1000 + t.tv_usec / 1000 != result - pt::unixepoch)
            std::abort();
    }
    return 0;
}
