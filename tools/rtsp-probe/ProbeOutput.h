#pragma once
// What rtsp-probe writes: the frames the session delivers, as files that
// ffprobe reads, and one line per frame in frames.csv.
//
//   video.h264 / video.h265   the byte stream as delivered (start codes,
//                             parameter sets in front of key frames)
//   video.mjpeg               the JPEG images one after another
//   video.m4v                 the MPEG-4 Visual frames as delivered
//   audio.mulaw               G.711 mu-law (PCMU as received; PCMA and L16
//                             arrive converted to mu-law by their handlers)
//   audio.g726                G.726-32 code words, most significant first
//   audio.aac                 ADTS frames: each delivered access unit (behind
//                             its AU-header section) gets an ADTS header made
//                             from the SDP's AudioSpecificConfig
//   frames.csv                kind,codec,frame_type,seconds,milliseconds,length

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The ADTS header of one AAC frame of payloadLength bytes, from the
// AudioSpecificConfig bytes; false when the config is not one ADTS can carry.
bool BuildAdtsHeader(const std::vector<uint8_t>& config, uint32_t payloadLength, uint8_t header[7]);
// Hex text to bytes; false on an odd length or a non-hex digit.
bool HexToBytes(const std::string& hex, std::vector<uint8_t>& out);

class CProbeOutput
{
public:
    explicit CProbeOutput(const std::string& directory) : m_directory(directory) {}
    ~CProbeOutput();
    CProbeOutput(const CProbeOutput&) = delete;
    CProbeOutput& operator=(const CProbeOutput&) = delete;

    bool Open();
    void SetAacConfig(const std::vector<uint8_t>& config) { m_aacConfig = config; }

    // codecId: the session's codec number; name: the handler's codec name.
    void Video(const uint8_t* data, uint32_t length, uint32_t codecId, uint32_t frameType, int64_t seconds,
               int64_t milliseconds);
    void Audio(const uint8_t* data, uint32_t length, uint32_t codecId, const std::string& name, int64_t seconds,
               int64_t milliseconds);

    uint32_t VideoFrames() const { return m_videoFrames; }
    uint32_t AudioFrames() const { return m_audioFrames; }
    const std::string& VideoPath() const { return m_videoPath; }
    const std::string& AudioPath() const { return m_audioPath; }

private:
    FILE* OpenFile(const std::string& name, std::string& path);
    void Row(const char* kind, uint32_t codecId, uint32_t frameType, int64_t seconds, int64_t milliseconds,
             uint32_t length);

    std::string m_directory;
    FILE* m_csv = nullptr;
    FILE* m_video = nullptr;
    FILE* m_audio = nullptr;
    std::string m_videoPath;
    std::string m_audioPath;
    std::vector<uint8_t> m_aacConfig;
    uint32_t m_videoFrames = 0;
    uint32_t m_audioFrames = 0;
};
