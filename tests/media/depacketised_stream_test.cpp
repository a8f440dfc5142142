// Recorded streams sent through our own RTP depacketisers (single NAL unit
// packets and fragments, marker on each picture's last packet) into the
// handlers: what the receive path delivers must become decodable frames.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "MediaTestSupport.h"
#include "media/live/RtpDepacketiser.h"
#include "media/payload/H264PacketHandler.h"
#include "media/payload/H265PacketHandler.h"

using namespace mediatest;

namespace
{

// Covers the whole RTP payload with its headers. An H.264 fragment carries 2 header bytes and up
// to 1198 of data, an H.265 one 3 and up to 1197.
const uint32_t kMaxPayload = 1200;

struct SPacket
{
    Bytes payload;
    bool marker = false;
    uint32_t timestamp = 0;
};

// NAL units into RTP payloads: whole when small, fragmented otherwise.
void Packetise(const Bytes& nal, bool h265, uint32_t timestamp, std::vector<SPacket>& out)
{
    const uint32_t header = h265 ? 2 : 1;
    if (nal.size() <= kMaxPayload)
    {
        out.push_back(SPacket{nal, false, timestamp});
        return;
    }
    // The real unit type travels in the fragment header, because the type field of the outer
    // header is taken by the fragmentation type, 28 or 49.
    const uint8_t type = h265 ? static_cast<uint8_t>((nal[0] >> 1) & 63) : static_cast<uint8_t>(nal[0] & 31);
    // The unit's own header is not sent as data; the receiver rebuilds it from the outer and
    // fragment headers. An H.264 unit of 2500 bytes thus leaves 2499, sent as 1198, 1198 and 103.
    std::size_t pos = header;
    while (pos < nal.size())
    {
        const std::size_t chunk = std::min<std::size_t>(kMaxPayload - header - 1, nal.size() - pos);
        SPacket p;
        p.timestamp = timestamp;
        if (h265)
        {
            // 0x81 keeps the two bits of the first byte that lie outside the six-bit type field;
            // 49 goes between them.
            p.payload = {static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1]};
        }
        else
        {
            p.payload = {static_cast<uint8_t>((nal[0] & 0xE0) | 28)};
        }
        uint8_t fu = type;
        // 0x80 marks the first fragment and 0x40 the last. A unit above the limit needs at least
        // two fragments, so both are never set together.
        if (pos == header)
            fu |= 0x80;
        if (pos + chunk == nal.size())
            fu |= 0x40;
        p.payload.push_back(fu);
        p.payload.insert(p.payload.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                         nal.begin() + static_cast<std::ptrdiff_t>(pos + chunk));
        out.push_back(p);
        pos += chunk;
    }
}

std::vector<SPacket> PacketiseStream(const Bytes& stream, bool h265)
{
    const std::vector<Bytes> nals = SplitAnnexB(stream);
    // Slice units are types 1 to 5 in H.264 and 0 to 21 in H.265.
    auto isVcl = [h265](const Bytes& n) {
        const uint32_t t = h265 ? (n[0] >> 1) & 63 : n[0] & 31;
        return h265 ? t <= 21 : (t >= 1 && t <= 5);
    };
    // Looks at the first bit after the unit header. In H.264 that bit is 1 just when the first
    // macroblock number is 0, in H.265 it is the first-slice flag. It means this only for slices,
    // so the caller tests isVcl first; the unit must hold a byte behind its header.
    auto startsPicture = [h265](const Bytes& n) { return h265 ? (n[2] & 0x80) != 0 : (n[1] & 0x80) != 0; };
    std::vector<SPacket> packets;
    uint32_t timestamp = 90000;
    bool pictureOpen = false;
    for (std::size_t i = 0; i < nals.size(); ++i)
    {
        const Bytes& n = nals[i];
        // Non-VCL units after a picture belong to the next one.
        if ((!isVcl(n) || startsPicture(n)) && pictureOpen)
        {
            // The end of a picture shows only when the next one begins, so the marker is set
            // afterwards on the last packet made. An open picture means there is such a packet.
            packets.back().marker = true;
            // 3600 ticks of the 90 kHz clock are 40 ms, or 25 pictures a second.
            timestamp += 3600;
            pictureOpen = false;
        }
        Packetise(n, h265, timestamp, packets);
        // Parameter sets ahead of a slice do not open a picture, so they share the timestamp of
        // the picture they precede.
        pictureOpen = pictureOpen || isVcl(n);
    }
    if (!packets.empty())
        packets.back().marker = true;
    return packets;
}

struct SCase
{
    const char* file;
    bool h265;
    int frames;
};

class DepacketisedStream : public ::testing::TestWithParam<SCase>
{
};

TEST_P(DepacketisedStream, DecodesAfterOurRtpLayer)
{
    const SCase& c = GetParam();
    const Bytes stream = ReadFile(FixturePath(c.file));
    ASSERT_FALSE(stream.empty());
    transport::SRtpDepacketiserConfig config;
    config.mediumName = "video";
    config.codecName = c.h265 ? "H265" : "H264";
    config.clockRate = 90000;
    std::unique_ptr<transport::IRtpDepacketiser> depacketiser = transport::CreateRtpDepacketiser(config);
    transport::CRtpUnitQueue queue;
    uint16_t sequence = 1;
    std::vector<SFeedUnit> units;
    for (const SPacket& p : PacketiseStream(stream, c.h265))
    {
        transport::SRtpPayload payload;
        payload.data = p.payload.data();
        payload.size = static_cast<uint32_t>(p.payload.size());
        payload.marker = p.marker;
        payload.sequence = sequence++;
        payload.timestamp = p.timestamp;
        ASSERT_TRUE(depacketiser->Push(payload, queue));
        // A packet may complete no unit, as with a middle fragment, or several, so the queue is
        // drained after each push. The front unit is a reference into the queue; its bytes are
        // copied before Pop.
        while (!queue.Empty())
        {
            const transport::SRtpUnit& unit = queue.Front();
            SFeedUnit u;
            u.bytes = unit.bytes;
            u.setInfo = true;
            u.info.endOfFrame = (unit.flags & transport::kRtpUnitEndOfFrame) != 0;
            u.info.hasUnitTime = true;
            // Ticks of 90 kHz to microseconds: times 1000000 / 90000, which is 100 / 9.
            // Multiplying first in 64 bits keeps the precision; 3600 ticks give 40000.
            u.info.unitTimeUs = static_cast<int64_t>(unit.rtpTimestamp) * 100 / 9;
            // The same clock in milliseconds: the first picture, at 90000 ticks, gets 1000.
            u.time = unit.rtpTimestamp / 90;
            units.push_back(u);
            queue.Pop();
        }
    }
    MediaBuffer buffer = MakeVideoBuffer();
    std::unique_ptr<VideoMediaSessionPacketHandler> handler;
    if (c.h265)
        handler.reset(new ipcam::H265PacketHandler(&buffer));
    else
        handler.reset(new H264PacketHandler(&buffer));
    const std::vector<SDelivered> out = FeedUnits(*handler, buffer, units);
    ASSERT_EQ(static_cast<int>(out.size()), c.frames);
    EXPECT_EQ(out[0].type, FrameTypeI);
    Bytes joined;
    for (const SDelivered& d : out)
        joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
    // The skip comes after the checks on frame count and first type, so these hold also where the
    // tools are not installed.
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    // The process id keeps test runs at the same time from writing each other's file.
    const std::string path = "/tmp/c3_payload_rtp_" + std::to_string(getpid()) + "_" + c.file;
    ASSERT_TRUE(WriteFile(path, joined));
    const SProbe probe = Probe(path, c.h265 ? "hevc" : "h264");
    std::remove(path.c_str());
    EXPECT_TRUE(probe.clean);
    EXPECT_EQ(probe.width, handler->GetWidth());
    EXPECT_EQ(probe.height, handler->GetHeight());
    EXPECT_EQ(probe.frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DepacketisedStream,
                         ::testing::Values(SCase{"h264_320x240.h264", false, 30},
                                           SCase{"h264_1920x1080_b.h264", false, 5},
                                           SCase{"h265_320x240.h265", true, 19}),
                         FixtureCaseName());

} // namespace
