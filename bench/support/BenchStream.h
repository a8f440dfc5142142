#pragma once
// A synthetic H.264 stream for the benchmarks, shaped like a camera's: SPS
// and PPS in band before every key frame, one slice per picture, a 1080p
// GOP of one I picture and P pictures at about 4 Mbit/s at 25 fps, sent as
// RTP with FU-A fragments of at most 1400 bytes, and the same packets in
// RTSP interleaved framing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace benchstream
{

typedef std::vector<uint8_t> Bytes;

struct SFrame
{
    std::vector<Bytes> units; // NAL units, header byte first, no start code
    bool key = false;
    std::size_t mediaBytes = 0; // sum of the unit sizes
};

struct SStreamShape
{
    uint32_t width = 1920;
    uint32_t height = 1080;
    std::size_t frames = 50;     // one GOP
    std::size_t keyBytes = 120000;
    std::size_t otherBytes = 18000;
};

// SPS (baseline, level 4.0, the shape's size) and PPS, both id 0.
Bytes MakeSps(uint32_t width, uint32_t height);
Bytes MakePps();
// One slice NAL unit of size bytes (first_mb_in_slice 0; IDR or P).
Bytes MakeSlice(bool idr, std::size_t size, uint32_t seed);
std::vector<SFrame> MakeGop(const SStreamShape& shape);

// RTP packets of one frame: single-unit packets for units that fit, FU-A
// fragments for the others; the marker on the frame's last packet.
std::vector<Bytes> Packetise(const SFrame& frame, uint16_t& sequence, uint32_t timestamp, uint32_t ssrc = 0x5a5a0001,
                             std::size_t maxPayload = 1400, uint8_t payloadType = 96);
// '$' channel length packet, for each packet.
Bytes Interleave(const std::vector<Bytes>& packets, uint8_t channel = 0);

// Packets as they go on the wire (one after the other, interleaved or not),
// with where each RTP header starts, so that a benchmark can send the same
// frames again under new sequence numbers and times.
struct SWireFrame
{
    Bytes bytes;
    std::vector<std::size_t> headers;
    std::size_t mediaBytes = 0;
};
SWireFrame ToWire(const SFrame& frame, bool interleaved, std::size_t maxPayload = 1400);
// Writes sequence numbers (counting on from sequence) and the time stamp.
void Stamp(SWireFrame& wire, uint16_t& sequence, uint32_t timestamp);
// The value of the SDP attribute sprop-parameter-sets for sps and pps.
std::string SpropParameterSets(const Bytes& sps, const Bytes& pps);

} // namespace benchstream
