#pragma once
// JPEG RTP payload format (RFC 2435). Fragments of one frame (same RTP
// timestamp, contiguous fragment offsets, ending with the marker) are joined
// and a complete JFIF image is rebuilt in front of the scan data: SOI, APP0
// "JFIF", the quantisation tables (computed from Q 1..99, or taken in band for
// Q 128..255 and kept per Q for frames that leave them out), SOF0, the
// standard Huffman tables, DRI for the restart-marker types 64..127, SOS;
// EOI is added when the scan data does not end with one. Types 0/64 (4:2:2)
// and 1/65 (4:2:0) are supported; other types and frames with a missing
// fragment are dropped.

#include <array>
#include <cstdint>
#include <vector>

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpFragmentAssembly.h"

namespace transport
{

// Most bytes the rebuilt headers add to one frame's payload bytes.
constexpr uint32_t kJpegHeaderMaxBytes = 1024;

class CJpegDepacketiser : public IRtpDepacketiser
{
public:
    CJpegDepacketiser();

    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override;
    void Reset() override;

    // The 64-entry tables (zig-zag order) for Q 1..99, luma then chroma.
    static void MakeQuantTables(int q, uint8_t* luma, uint8_t* chroma);

private:
    struct SFrameInfo
    {
        uint8_t type = 0;
        uint8_t q = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t restartInterval = 0;
        std::vector<uint8_t> tables; // quantisation table data, 64 or 128 bytes each
        uint8_t precision = 0;       // bit n set: table n has 16-bit entries
    };

    bool Finish(CRtpUnitQueue& out, bool marker);
    void BuildHeaders(std::vector<uint8_t>& unit) const;

    CRtpFragmentAssembly m_scan;
    SFrameInfo m_frame;
    // In-band tables seen so far, per Q 128..254 (index q - 128).
    struct SKeptTables
    {
        std::vector<uint8_t> tables;
        uint8_t precision = 0;
    };
    std::array<SKeptTables, 127> m_kept;
};

} // namespace transport
