#pragma once
// Writes the units of one received track to a file that ffprobe/ffmpeg read:
//   H264, H265   Annex B byte stream: the SDP's parameter sets first, then
//                every NAL unit with a start code, from the first key unit
//   JPEG         the JFIF images one after another (MJPEG)
//   MP4V-ES      the SDP's config bytes, then the frames from the first
//                one carrying a VOL header or an I-VOP
//   MPEG4-GENERIC  ADTS frames built from the SDP's AudioSpecificConfig
//   PCMU, PCMA, L16, G726-32 and others: the payload bytes as they came
// A video frame is counted at each unit with the end-of-frame flag (the
// RTP marker); audio counts every unit.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CProbeWriter
{
public:
    CProbeWriter(const std::string& codec, const std::string& path);
    ~CProbeWriter();
    CProbeWriter(const CProbeWriter&) = delete;
    CProbeWriter& operator=(const CProbeWriter&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    // Parameter sets / configuration from the SDP (fmtp keys lower case).
    void SetSprop(const std::string& key, const std::string& value);
    void SetConfigHex(const std::string& hex);
    // One delivered unit; endOfFrame from the unit's flags.
    void Write(const uint8_t* data, uint32_t size, bool endOfFrame);

    uint32_t Frames() const { return m_frames; }
    uint32_t Units() const { return m_units; }
    uint64_t Bytes() const { return m_bytes; }
    bool Started() const { return m_started; }

private:
    void Put(const uint8_t* data, std::size_t size);
    void PutNal(const std::vector<uint8_t>& nal);
    bool IsKeyStart(const uint8_t* data, uint32_t size) const;

    std::string m_codec;
    FILE* m_file = nullptr;
    std::vector<std::vector<uint8_t>> m_parameterSets; // in SDP order
    std::vector<uint8_t> m_config;
    bool m_started = false;
    uint32_t m_frames = 0;
    uint32_t m_units = 0;
    uint64_t m_bytes = 0;
};
