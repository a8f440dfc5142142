// De-interleaver: every piece handed on lies inside the input, pieces and
// the rest cover the input in order, and splitting the input anywhere gives
// the same pieces. Every RTSP text it hands on is read by the head scanner
// as exactly that long, and the response parser either reads it with the
// same body length or refuses it with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/live/RtspMessage.h"
#include "media/live/Transport.h"

using namespace transport;

namespace
{
struct SPiece
{
    char kind;
    int channel;
    std::string bytes;
    bool operator==(const SPiece& o) const { return kind == o.kind && channel == o.channel && bytes == o.bytes; }
};

const uint8_t* Run(const uint8_t* b, const uint8_t* e, std::vector<SPiece>& out, bool& overflow)
{
    auto inside = [b, e](const uint8_t* p, uint32_t n) {
        if (p < b || p + n > e)
            abort();
    };
    return RtpDeInterleave(
        b, e,
        [&](const uint8_t* p, uint32_t n) {
            inside(p, n);
            if (n == 0 || n > kMaxRtspMessageBytes)
                abort();
            const SRtspHead head = ScanRtspHead(p, n);
            if (head.state != SRtspHead::kComplete || head.MessageLength() != n)
                abort();
            SRtspResponse response;
            std::string error;
            if (ParseRtspResponse(p, n, response, &error))
            {
                if (head.headLength + response.body.size() != n)
                    abort();
            }
            else if (error.empty())
                abort();
            out.push_back({'T', -1, std::string(reinterpret_cast<const char*>(p), n)});
        },
        [&](uint8_t ch, const uint8_t* p, uint32_t n) {
            inside(p, n);
            if ((ch & 1) == 0)
                abort();
            out.push_back({'C', ch, std::string(reinterpret_cast<const char*>(p), n)});
        },
        [&](uint8_t ch, const uint8_t* p, uint32_t n) {
            inside(p, n);
            if (ch & 1)
                abort();
            out.push_back({'P', ch, std::string(reinterpret_cast<const char*>(p), n)});
        },
        &overflow);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t split = data[0] % size;
    const uint8_t* b = data + 1;
    const uint8_t* e = data + size;
    std::vector<SPiece> whole;
    bool overflow = false;
    const uint8_t* rest = Run(b, e, whole, overflow);
    if (rest < b || rest > e)
        abort();
    if (overflow)
        return 0;
    // The same bytes in two pieces.
    std::vector<SPiece> parts;
    std::string buffer(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
    const std::size_t cut = split < buffer.size() ? split : buffer.size();
    std::string first = buffer.substr(0, cut);
    const uint8_t* fb = reinterpret_cast<const uint8_t*>(first.data());
    bool o1 = false, o2 = false;
    const uint8_t* r1 = Run(fb, fb + first.size(), parts, o1);
    std::string second = first.substr(static_cast<std::size_t>(r1 - fb)) + buffer.substr(cut);
    const uint8_t* sb = reinterpret_cast<const uint8_t*>(second.data());
    const uint8_t* r2 = Run(sb, sb + second.size(), parts, o2);
    if (o1 || o2)
        return 0;
    if (!(parts == whole))
        abort();
    if (static_cast<std::size_t>(sb + second.size() - r2) != static_cast<std::size_t>(e - rest))
        abort();
    return 0;
}
