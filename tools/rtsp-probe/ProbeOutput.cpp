/*
 * Writes delivered media frames to one video and one audio file, and a line for each frame to a
 * CSV. Open creates the CSV; the media files are created when their first frame arrives, because
 * the codec decides their suffix. AAC frames get an ADTS header built from the stored config, so
 * that config has to be set before the first of them. The destructor closes whatever was opened.
 */
#include "ProbeOutput.h"

#include <cinttypes>

namespace
{

const char* VideoSuffix(uint32_t codecId)
{
    switch (codecId)
    {
    case 7:
        return "h264";
    case 8:
        return "h265";
    case 4:
        return "mjpeg";
    case 6:
        return "m4v";
    default:
        return "video";
    }
}

const char* AudioSuffix(const std::string& name)
{
    if (name == "MPEG4-GENERIC")
        return "aac";
    if (name == "G726-32")
        return "g726";
    return "mulaw";  // PCMU, PCMA and L16 are delivered as mu-law
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HexToBytes(const std::string& hex, std::vector<uint8_t>& out)
{
    out.clear();
    if (hex.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        // On a bad digit, out keeps the bytes decoded so far, so callers must check the result
        // before using it.
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool BuildAdtsHeader(const std::vector<uint8_t>& config, uint32_t payloadLength, uint8_t header[7])
{
    if (config.size() < 2)
        return false;
    // The fields straddle byte borders. Config 12 10 (hex) gives object type 2, frequency index 4
    // and 2 channels.
    const uint32_t objectType = config[0] >> 3;
    const uint32_t frequencyIndex = ((config[0] & 0x07u) << 1) | (config[1] >> 7);
    const uint32_t channels = (config[1] >> 3) & 0x0Fu;
    // ADTS stores the object type minus one in two bits and the channels in three, so larger
    // values cannot be written.
    if (objectType < 1 || objectType > 4 || frequencyIndex > 12 || channels > 7)
        return false;
    const uint32_t frameLength = payloadLength + 7;
    // The length field has 13 bits and counts the header too, which limits the payload to 8184
    // bytes.
    if (frameLength > 0x1FFF)
        return false;
    header[0] = 0xFF;
    header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    // With config 12 10 and a 100-byte payload the frame length is 107, and the header becomes FF
    // F1 50 80 0D 7F FC.
    header[2] = static_cast<uint8_t>(((objectType - 1) << 6) | (frequencyIndex << 2) | (channels >> 2));
    header[3] = static_cast<uint8_t>(((channels & 3u) << 6) | (frameLength >> 11));
    header[4] = static_cast<uint8_t>(frameLength >> 3);
    header[5] = static_cast<uint8_t>(((frameLength & 7u) << 5) | 0x1F);
    header[6] = 0xFC;
    return true;
}

CProbeOutput::~CProbeOutput()
{
    for (FILE* f : {m_csv, m_video, m_audio})
        if (f != nullptr)
            std::fclose(f);
}

FILE* CProbeOutput::OpenFile(const std::string& name, std::string& path)
{
    path = m_directory + "/" + name;
    return std::fopen(path.c_str(), "wb");
}

bool CProbeOutput::Open()
{
    std::string path;
    m_csv = OpenFile("frames.csv", path);
    if (m_csv == nullptr)
        return false;
    std::fprintf(m_csv, "kind,codec,frame_type,seconds,milliseconds,length\n");
    return true;
}

void CProbeOutput::Row(const char* kind, uint32_t codecId, uint32_t frameType, int64_t seconds,
                       int64_t milliseconds, uint32_t length)
{
    if (m_csv != nullptr)
        std::fprintf(m_csv, "%s,%u,%u,%" PRId64 ",%" PRId64 ",%u\n", kind, codecId, frameType, seconds, milliseconds,
                     length);
}

void CProbeOutput::Video(const uint8_t* data, uint32_t length, uint32_t codecId, uint32_t frameType,
                         int64_t seconds, int64_t milliseconds)
{
    // The first frame's codec fixes the suffix; later frames go to the same file whatever their
    // codec. If opening fails, the next frame tries again.
    if (m_video == nullptr)
        m_video = OpenFile(std::string("video.") + VideoSuffix(codecId), m_videoPath);
    if (m_video != nullptr && data != nullptr)
        std::fwrite(data, 1, length, m_video);
    // Counted and listed even when nothing could be written, so the totals reflect frames
    // delivered, not frames stored.
    ++m_videoFrames;
    Row("video", codecId, frameType, seconds, milliseconds, length);
}

void CProbeOutput::Audio(const uint8_t* data, uint32_t length, uint32_t codecId, const std::string& name,
                         int64_t seconds, int64_t milliseconds)
{
    if (m_audio == nullptr)
        m_audio = OpenFile(std::string("audio.") + AudioSuffix(name), m_audioPath);
    if (m_audio != nullptr && data != nullptr)
    {
        if (name == "MPEG4-GENERIC")
        {
            // Behind a 4-byte AU-header section (one 16-bit header).
            uint8_t adts[7];
            // A 104-byte frame yields a 100-byte payload starting at offset 4. Without a usable
            // config, or with no bytes after the AU header, the file gets nothing but the frame is
            // still counted.
            if (length > 4 && BuildAdtsHeader(m_aacConfig, length - 4, adts))
            {
                std::fwrite(adts, 1, sizeof(adts), m_audio);
                std::fwrite(data + 4, 1, length - 4, m_audio);
            }
        }
        else
        {
            std::fwrite(data, 1, length, m_audio);
        }
    }
    ++m_audioFrames;
    // Audio has no frame type, so that column is 0.
    Row("audio", codecId, 0, seconds, milliseconds, length);
}
