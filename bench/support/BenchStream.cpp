/*
 * Builds repeatable H.264 test pictures and wraps them for RTP. MakeGop joins parameter sets and
 * filler slices into frames; Packetise cuts a frame into RTP packets, and Interleave or ToWire
 * lays these end to end. ToWire also notes where each RTP header starts, so that Stamp can
 * renumber the same bytes for another round without building them again. Sizes and seeds alone
 * determine the content, so runs compare like with like.
 */
#include "support/BenchStream.h"

#include "support/Bitstream.h"

#include <algorithm>

namespace benchstream
{

using testsupport::BitWriter;

Bytes MakeSps(uint32_t width, uint32_t height)
{
    // Sizes are coded in whole 16-pixel macroblocks, rounded up: 1080 lines give 68 rows, which is
    // 1088 lines, and the cropping below takes off the surplus.
    const uint32_t mbWidth = (width + 15) / 16;
    const uint32_t mbHeight = (height + 15) / 16;
    BitWriter w;
    w.U(8, 66); // profile_idc baseline
    w.U(8, 0);  // constraint flags
    w.U(8, 40); // level 4.0
    w.UE(0);    // seq_parameter_set_id
    w.UE(4);    // log2_max_frame_num_minus4
    w.UE(2);    // pic_order_cnt_type
    w.UE(1);    // max_num_ref_frames
    w.U(1, 0);  // gaps_in_frame_num_value_allowed_flag
    w.UE(mbWidth - 1);
    w.UE(mbHeight - 1);
    w.U(1, 1); // frame_mbs_only_flag
    w.U(1, 1); // direct_8x8_inference_flag
    // Cropping counts in steps of two samples, since this profile is 4:2:0 and the stream has
    // frames only: (1088 - 1080) / 2 = 4. A width of 1920 is exactly 120 macroblocks and needs
    // none.
    const uint32_t cropBottom = (mbHeight * 16 - height) / 2;
    const uint32_t cropRight = (mbWidth * 16 - width) / 2;
    if (cropBottom != 0 || cropRight != 0)
    {
        w.U(1, 1);
        // The offsets go in the order left, right, top, bottom; left and top stay 0, so the
        // picture keeps its upper left corner.
        w.UE(0);
        w.UE(cropRight);
        w.UE(0);
        w.UE(cropBottom);
    }
    else
    {
        w.U(1, 0);
    }
    w.U(1, 0); // vui_parameters_present_flag
    return w.Nal({0x67});
}

Bytes MakePps()
{
    BitWriter w;
    w.UE(0);   // pic_parameter_set_id
    w.UE(0);   // seq_parameter_set_id
    w.U(1, 0); // entropy_coding_mode_flag
    w.U(1, 0); // bottom_field_pic_order_in_frame_present_flag
    w.UE(0);   // num_slice_groups_minus1
    w.UE(0);   // num_ref_idx_l0_default_active_minus1
    w.UE(0);   // num_ref_idx_l1_default_active_minus1
    w.U(1, 0); // weighted_pred_flag
    w.U(2, 0); // weighted_bipred_idc
    // This field and the next two are signed, but zero has the same one-bit code in signed and
    // unsigned Exp-Golomb, so UE serves. Another value would need the signed mapping.
    w.UE(0);   // pic_init_qp_minus26 (se 0)
    w.UE(0);   // pic_init_qs_minus26
    w.UE(0);   // chroma_qp_index_offset
    w.U(1, 1); // deblocking_filter_control_present_flag
    w.U(1, 0); // constrained_intra_pred_flag
    w.U(1, 0); // redundant_pic_cnt_present_flag
    return w.Nal({0x68});
}

// Only the first three slice header fields are meaningful; filler follows, so a parser that reads
// further gets noise. The size includes the NAL header byte, and a size below what the header
// takes leaves the unit at header length.
Bytes MakeSlice(bool idr, std::size_t size, uint32_t seed)
{
    BitWriter w;
    w.UE(0);            // first_mb_in_slice
    w.UE(idr ? 7 : 5);  // slice_type I or P (all slices of the picture)
    w.UE(0);            // pic_parameter_set_id
    Bytes unit = w.Nal({static_cast<uint8_t>(idr ? 0x65 : 0x41)});
    // Coded data: never a zero byte, so no start code can appear inside.
    uint32_t x = seed * 2654435761u + 1;
    // A xorshift generator gives the same bytes for the same seed. The remainder is 0 to 254, so
    // adding 1 yields 1 to 255.
    while (unit.size() < size)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        unit.push_back(static_cast<uint8_t>(1 + x % 255));
    }
    return unit;
}

std::vector<SFrame> MakeGop(const SStreamShape& shape)
{
    std::vector<SFrame> gop;
    const Bytes sps = MakeSps(shape.width, shape.height);
    const Bytes pps = MakePps();
    for (std::size_t i = 0; i < shape.frames; ++i)
    {
        SFrame frame;
        // Only the first frame is a key frame, so a GOP sent in a loop starts each round with its
        // parameter sets.
        frame.key = i == 0;
        if (frame.key)
        {
            frame.units.push_back(sps);
            frame.units.push_back(pps);
        }
        // Seeding with the frame's position gives the slices differing content that is the same in
        // every run.
        frame.units.push_back(MakeSlice(frame.key, frame.key ? shape.keyBytes : shape.otherBytes,
                                        static_cast<uint32_t>(i + 1)));
        // Counts NAL units alone, parameter sets included, without RTP headers or framing.
        for (const Bytes& u : frame.units)
            frame.mediaBytes += u.size();
        gop.push_back(frame);
    }
    return gop;
}

namespace
{

Bytes RtpHeader(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, bool marker, uint8_t payloadType)
{
    Bytes h;
    // Version 2 with no padding, extension or contributing sources, so the header is always 12
    // bytes. Stamp depends on this layout.
    h.push_back(0x80);
    h.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType));
    h.push_back(static_cast<uint8_t>(sequence >> 8));
    h.push_back(static_cast<uint8_t>(sequence));
    for (int i = 3; i >= 0; --i)
        h.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
    for (int i = 3; i >= 0; --i)
        h.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
    return h;
}

} // namespace

// The sequence is the caller's and moves on by one per packet, so successive frames join up; it
// wraps from 65535 to 0. maxPayload leaves out the 12-byte RTP header and must be above 2, or a
// fragment has no room for data.
std::vector<Bytes> Packetise(const SFrame& frame, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc,
                             std::size_t maxPayload, uint8_t payloadType)
{
    std::vector<Bytes> packets;
    for (std::size_t u = 0; u < frame.units.size(); ++u)
    {
        const Bytes& unit = frame.units[u];
        const bool lastUnit = u + 1 == frame.units.size();
        if (unit.size() <= maxPayload)
        {
            Bytes p = RtpHeader(sequence++, timestamp, ssrc, lastUnit, payloadType);
            p.insert(p.end(), unit.begin(), unit.end());
            packets.push_back(p);
            continue;
        }
        // Keeps the top three bits of the NAL header and puts type 28, FU-A, in place of its own:
        // 0x65 becomes 0x7C.
        const uint8_t indicator = static_cast<uint8_t>((unit[0] & 0xE0) | 28);
        // Two bytes of each payload go to the indicator and the FU header, so 1400 leaves 1398 for
        // data. A key slice of 120000 bytes makes 86 packets, the last with 1169 bytes.
        const std::size_t chunk = maxPayload - 2;
        // Starts at 1 because the NAL header byte is not sent as such; the receiver rebuilds it
        // from the indicator and the FU header.
        for (std::size_t at = 1; at < unit.size(); at += chunk)
        {
            const std::size_t n = std::min(chunk, unit.size() - at);
            const bool first = at == 1;
            const bool last = at + n == unit.size();
            Bytes p = RtpHeader(sequence++, timestamp, ssrc, last && lastUnit, payloadType);
            p.push_back(indicator);
            // Start bit, end bit and the original type: for 0x65 the first fragment has 0x85, the
            // middle ones 0x05 and the last 0x45. Start and end never meet in one packet, as a
            // unit that gets here needs at least two.
            p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (unit[0] & 0x1F)));
            p.insert(p.end(), unit.begin() + static_cast<std::ptrdiff_t>(at),
                     unit.begin() + static_cast<std::ptrdiff_t>(at + n));
            packets.push_back(p);
        }
    }
    return packets;
}

Bytes Interleave(const std::vector<Bytes>& packets, uint8_t channel)
{
    Bytes out;
    for (const Bytes& p : packets)
    {
        out.push_back('$');
        out.push_back(channel);
        // The length has 16 bits, high byte first, and does not count the 4-byte prefix: a full
        // packet of 1412 bytes gives 0x05 0x84. A packet must stay below 65536 bytes.
        out.push_back(static_cast<uint8_t>(p.size() >> 8));
        out.push_back(static_cast<uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

SWireFrame ToWire(const SFrame& frame, bool interleaved, std::size_t maxPayload)
{
    SWireFrame wire;
    // Sequence numbers from 0 and time 0 are provisional; Stamp writes the real ones before
    // sending.
    uint16_t sequence = 0;
    for (const Bytes& p : Packetise(frame, sequence, 0, 0x5a5a0001, maxPayload))
    {
        if (interleaved)
        {
            wire.bytes.push_back('$');
            wire.bytes.push_back(0);
            wire.bytes.push_back(static_cast<uint8_t>(p.size() >> 8));
            wire.bytes.push_back(static_cast<uint8_t>(p.size()));
        }
        // Taken after the prefix, so it points at the RTP header itself: 4 for the first
        // interleaved packet, 1420 for the next if the first is full. Offsets remain right when
        // bytes grows, where pointers would not.
        wire.headers.push_back(wire.bytes.size());
        wire.bytes.insert(wire.bytes.end(), p.begin(), p.end());
    }
    wire.mediaBytes = frame.mediaBytes;
    return wire;
}

void Stamp(SWireFrame& wire, uint16_t& sequence, uint32_t timestamp)
{
    for (std::size_t at : wire.headers)
    {
        // Overwrites bytes 2 to 7 of each header, sequence number then time, both big-endian.
        // Marker, payload type and SSRC stay as built, and all packets of the frame share one
        // time.
        uint8_t* h = wire.bytes.data() + at;
        h[2] = static_cast<uint8_t>(sequence >> 8);
        h[3] = static_cast<uint8_t>(sequence);
        ++sequence;
        for (int i = 0; i < 4; ++i)
            h[4 + i] = static_cast<uint8_t>(timestamp >> (8 * (3 - i)));
    }
}

std::string SpropParameterSets(const Bytes& sps, const Bytes& pps)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto b64 = [](const Bytes& b) {
        std::string s;
        // Base64: three bytes become four characters, and missing bytes at the end become padding.
        // The single byte 0x67 gives Zw==.
        for (std::size_t i = 0; i < b.size(); i += 3)
        {
            uint32_t v = static_cast<uint32_t>(b[i]) << 16;
            if (i + 1 < b.size())
                v |= static_cast<uint32_t>(b[i + 1]) << 8;
            if (i + 2 < b.size())
                v |= b[i + 2];
            s += abc[(v >> 18) & 63];
            s += abc[(v >> 12) & 63];
            s += i + 1 < b.size() ? abc[(v >> 6) & 63] : '=';
            s += i + 2 < b.size() ? abc[v & 63] : '=';
        }
        return s;
    };
    return b64(sps) + "," + b64(pps);
}

} // namespace benchstream
