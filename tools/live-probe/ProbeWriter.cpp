/*
 * Turns the delivered units of one track into a playable file. Write drops units until IsKeyStart
 * accepts one, then emits the stored SDP data once, and from there frames each unit by codec
 * through Put. SetSprop and SetConfigHex therefore have to run before the first accepted unit,
 * because parameter sets stored later never reach the file.
 */
#include "ProbeWriter.h"

#include "media/live/SPropParameterSets.h"

namespace
{
const uint8_t kStartCode[4] = {0, 0, 0, 1};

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
} // namespace

CProbeWriter::CProbeWriter(const std::string& codec, const std::string& path) : m_codec(codec)
{
    m_file = std::fopen(path.c_str(), "wb");
}

CProbeWriter::~CProbeWriter()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

// The key is ignored, so sets from several calls pile up in call order. Empty ones are skipped,
// since PutNal would write a bare start code for them.
void CProbeWriter::SetSprop(const std::string& key, const std::string& value)
{
    (void)key;
    for (SPropRecord& r : parseSPropParameterSets(value))
    {
        if (!r.bytes.empty())
            m_parameterSets.push_back(std::move(r.bytes));
    }
}

// Replaces any earlier config. One bad digit empties it entirely, and an odd last digit is
// ignored: "1210" gives 0x12, 0x10.
void CProbeWriter::SetConfigHex(const std::string& hex)
{
    m_config.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
        {
            m_config.clear();
            return;
        }
        m_config.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
}

void CProbeWriter::Put(const uint8_t* data, std::size_t size)
{
    if (m_file != nullptr && size > 0)
    {
        std::fwrite(data, 1, size, m_file);
        m_bytes += size;
    }
}

void CProbeWriter::PutNal(const std::vector<uint8_t>& nal)
{
    Put(kStartCode, sizeof(kStartCode));
    Put(nal.data(), nal.size());
}

// Reads data[0] unchecked, so size must be at least 1, which Write ensures.
bool CProbeWriter::IsKeyStart(const uint8_t* data, uint32_t size) const
{
    if (m_codec == "H264")
    {
        // The low five bits hold the NAL type: 0x65 gives 5 (IDR slice), 0x67 gives 7 (SPS).
        const uint8_t type = data[0] & 0x1F;
        return type == 5 || type == 7;
    }
    if (m_codec == "H265")
    {
        // The type sits above the lowest bit: 0x40 gives 32 (VPS), 0x26 gives 19 (IDR).
        const uint8_t type = (data[0] >> 1) & 0x3F;
        return (type >= 16 && type <= 21) || type == 32;
    }
    if (m_codec == "MP4V-ES")
    {
        // A VOS/VO/VOL header, or an I-VOP (vop_coding_type 0).
        for (uint32_t i = 0; i + 4 < size; ++i)
        {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            {
                const uint8_t code = data[i + 3];
                if (code == 0xB0 || code <= 0x2F)
                    return true;
                // An I-VOP can start the file only if the config bytes are there to supply the
                // headers it lacks. The first VOP found decides.
                if (code == 0xB6)
                    return (data[i + 4] >> 6) == 0 && !m_config.empty();
            }
        }
        return false;
    }
    return true;
}

void CProbeWriter::Write(const uint8_t* data, uint32_t size, bool endOfFrame)
{
    if (data == nullptr || size == 0)
        return;
    // Counted before the start check, so Units includes dropped units while Frames does not.
    ++m_units;
    const bool video = m_codec == "H264" || m_codec == "H265" || m_codec == "JPEG" || m_codec == "MP4V-ES";
    if (!m_started)
    {
        if (!IsKeyStart(data, size))
            return;
        m_started = true;
        if (m_codec == "H264" || m_codec == "H265")
        {
            for (const std::vector<uint8_t>& ps : m_parameterSets)
                PutNal(ps);
        }
        else if (m_codec == "MP4V-ES")
        {
            Put(m_config.data(), m_config.size());
        }
    }
    if (m_codec == "H264" || m_codec == "H265")
    {
        Put(kStartCode, sizeof(kStartCode));
        Put(data, size);
    }
    else if (m_codec == "MPEG4-GENERIC")
    {
        // ADTS header from the AudioSpecificConfig: object type (5 bits),
        // frequency index (4), channel configuration (4).
        if (m_config.size() < 2 || size > 8191 - 7)
            return;
        // Config 0x12 0x10 gives object type 2, frequency index 4 and 2 channels; a 200-byte unit
        // then gets length 207 and the header FF F1 50 80 19 FF FC.
        const uint8_t objectType = m_config[0] >> 3;
        const uint8_t frequency = static_cast<uint8_t>(((m_config[0] & 7) << 1) | (m_config[1] >> 7));
        const uint8_t channels = (m_config[1] >> 3) & 0x0F;
        const uint32_t length = size + 7;
        const uint8_t adts[7] = {0xFF, 0xF1,
                                 static_cast<uint8_t>(((objectType - 1) << 6) | (frequency << 2) | (channels >> 2)),
                                 static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                                 static_cast<uint8_t>((length >> 3) & 0xFF),
                                 static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
        Put(adts, sizeof(adts));
        Put(data, size);
    }
    else
    {
        Put(data, size);
    }
    if (!video || endOfFrame)
        ++m_frames;
}
