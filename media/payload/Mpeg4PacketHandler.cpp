/*
 * Sorts each unit by the code of its first start code into frame, configuration or user data.
 * StoreConfig copies headers from the media buffer into m_config, which SetConfigFromHex can also
 * fill, and PrependConfig puts them in front of a later intra frame. Intra frames then go through
 * UpdateVideoFormat, which reads size and rate from their layer header. m_synced is set at an
 * intra frame that carries or was given its headers, and is not lowered here.
 */
#include "media/payload/Mpeg4PacketHandler.h"

#include <algorithm>
#include <cstring>

#include "foundation/util/StringUtil.h"
#include "media/payload/Mpeg4VolParser.h"

namespace
{

const uint8_t kVopStart = 0xB6;

bool IsVol(uint8_t code)
{
    return code >= 0x20 && code <= 0x2F;
}

bool IsIntraVop(uint8_t headerByte)
{
    return (headerByte >> 6) == 0;
}

} // namespace

Mpeg4PacketHandler::Mpeg4PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
    : VideoMediaSessionPacketHandler(mediaBuffer, CodecMpeg4)
{
}

uint32_t Mpeg4PacketHandler::EstimateBufferSize(uint32_t width, uint32_t height)
{
    return EstimateWithFactor(width, height, 0.375, 76800);
}

EFrameType Mpeg4PacketHandler::SliceTypeToFrameType(uint32_t value)
{
    // The top two bits give 0 to 3 and the frame types start at 1: header byte 0x56 has top bits
    // 01, so 1 + 1 = 2, FrameTypeP.
    return static_cast<EFrameType>(((value & 0xFF) >> 6) + 1);
}

void Mpeg4PacketHandler::SetConfigFromHex(const char* text, uint32_t length)
{
    m_config.clear();
    m_configSize = 0;
    if (text == nullptr)
        return;
    for (uint32_t i = 0; i + 1 < length; i += 2)
        m_config.push_back(static_cast<uint8_t>((HexDigitValue(text[i]) << 4) | HexDigitValue(text[i + 1])));
    m_configSize = static_cast<uint32_t>(m_config.size());
}

uint32_t Mpeg4PacketHandler::FindUserDataStart(uint32_t length)
{
    const uint8_t* data = m_mediaBuffer != nullptr ? m_mediaBuffer->GetData() : nullptr;
    if (data == nullptr || length < 4 || length > m_mediaBuffer->GetCapacity())
        return 0;
    // Runs backwards so that the last match wins; for length 10 the first position tried is 6. A
    // match returns at least 3, which leaves 0 free to mean none.
    for (uint32_t i = length - 4 + 1; i-- > 0;)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB2)
            return i + 3;
    return 0;
}

template <typename Test>
bool Mpeg4PacketHandler::FindStartCode(const uint8_t* data, uint32_t from, uint32_t to, Test test,
                                       uint32_t& position) const
{
    // Reads up to data[i + 3], so to may be at most length - 4; callers that go on to read the
    // header byte at position + 4 pass length - 5.
    for (uint32_t i = from; i <= to; ++i)
    {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && test(data[i + 3]))
        {
            position = i;
            return true;
        }
    }
    return false;
}

void Mpeg4PacketHandler::StoreConfig(uint32_t size)
{
    uint32_t granted = 0;
    const uint8_t* data = m_mediaBuffer->GetBuffer(size, granted);
    if (data == nullptr)
        return;
    m_config.assign(data, data + granted);
    m_configSize = granted;
}

bool Mpeg4PacketHandler::PrependConfig(uint32_t& length)
{
    if (m_configSize == 0)
        return false;
    const uint64_t needed = static_cast<uint64_t>(length) + m_configSize;
    if (needed > 0xFFFFFFFFu)
        return false;
    uint32_t granted = 0;
    uint8_t* data = m_mediaBuffer->GetBuffer(static_cast<uint32_t>(needed), granted);
    if (data == nullptr || granted != needed)
        return false;  // no room: the frame goes as it came
    // The frame moves first, with memmove because its old and new places can overlap; 20 header
    // bytes before a 1000-byte frame shift it to 20..1019, and length becomes 1020.
    std::memmove(data + m_configSize, data, length);
    std::memcpy(data, m_config.data(), m_configSize);
    length += m_configSize;
    return true;
}

uint32_t Mpeg4PacketHandler::HandlePacket(uint32_t length, uint64_t time)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    const uint8_t* data = m_mediaBuffer != nullptr ? m_mediaBuffer->GetData() : nullptr;
    if (data == nullptr || m_mediaBuffer->GetCapacity() < length)
        return 0;
    m_frameTime = time;
    m_lastCaptureTime = m_captureTime;
    m_userData = false;
    if (info.truncated)
        return 0;
    if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1)
        return 0;
    const uint8_t code = data[3];
    if (length == 4 && code != 0xB2)
        return 0;
    const uint32_t last = length >= 5 ? length - 5 : 0;  // last start position searched
    auto isVop = [](uint8_t c) { return c == kVopStart; };
    uint32_t pos = 0;

    if (code <= 0x1F)
    {
        if (!FindStartCode(data, 0, last, [](uint8_t c) { return c == kVopStart || c == 0x20; }, pos))
            return 0;
        if (data[pos + 3] == kVopStart)
        {
            m_frameType = SliceTypeToFrameType(data[pos + 4]);
            StoreConfig(pos);
            return 0;
        }
        if (!FindStartCode(data, 0, last, isVop, pos))
            return 0;
        m_frameType = SliceTypeToFrameType(data[pos + 4]);
        if (IsIntraVop(data[pos + 4]))
            m_synced = true;  // the frame carries its own VOL
    }
    else if (IsVol(code))
    {
        if (!FindStartCode(data, 0, last, isVop, pos))
            return 0;
        StoreConfig(pos);
        m_frameType = SliceTypeToFrameType(data[pos + 4]);
        if (IsIntraVop(data[pos + 4]))
        {
            PrependConfig(length);
            m_synced = true;
        }
    }
    else if (code == 0xB0)
    {
        // Only the first 1024 bytes are searched; with no VOP there, the unit is kept whole as
        // configuration and gives no frame.
        const uint32_t window = std::min<uint32_t>(length, 1024);
        if (window < 5 || !FindStartCode(data, 0, window - 5, isVop, pos))
        {
            StoreConfig(length);
            return 0;
        }
        m_frameType = SliceTypeToFrameType(data[pos + 4]);
        if (IsIntraVop(data[pos + 4]))
            m_synced = true;
    }
    else if (code == 0xB2)
    {
        CopyUserData(data, length);
        return 0;
    }
    else if (code == 0xB3)
    {
        // The search starts behind the unit's own start code, so last must reach 4, which takes 9
        // bytes (9 - 5 = 4).
        if (length < 9 || !FindStartCode(data, 4, last, isVop, pos))
            return 0;
        if (m_configSize == 0 || !IsIntraVop(data[pos + 4]))
            return 0;
        if (!PrependConfig(length))
            return 0;
        m_frameType = FrameTypeI;
        m_synced = true;
    }
    else if (code == kVopStart)
    {
        m_frameType = SliceTypeToFrameType(data[4]);
        // Without stored headers the frame is still returned, but m_synced stays as it was, and
        // the frame intake hands frames on only while it is set.
        if (IsIntraVop(data[4]) && PrependConfig(length))
            m_synced = true;
    }
    else
    {
        return 0;
    }

    if (length == 0)
        return 0;
    // The buffer is asked for its data again because PrependConfig may have called GetBuffer since
    // data was taken; length by now includes the headers.
    if (m_frameType == FrameTypeI)
        UpdateVideoFormat(m_mediaBuffer->GetData(), length);
    return length;
}

void Mpeg4PacketHandler::UpdateVideoFormat(const uint8_t* data, uint32_t length)
{
    uint32_t vol = 0;
    uint32_t next = 0;
    // The first test keeps length - 5 from wrapping. The layer header ends at the next start code
    // of any kind, so the parser is not given bytes of the VOP.
    if (length - 4 > 3 && FindStartCode(data, 0, length - 5, IsVol, vol) && vol + 4 <= length - 5 &&
        FindStartCode(data, vol + 4, length - 5, [](uint8_t) { return true; }, next))
    {
        Mpeg4VolParser parser;
        parser.Parse(data + vol, next - vol);
        UpdateFormatValue(m_width, static_cast<int32_t>(parser.m_width));
        UpdateFormatValue(m_height, static_cast<int32_t>(parser.m_height));
        // The division drops the fraction: 30000 / 1001 stores 29. Without a fixed rate the
        // earlier value stays.
        if (parser.m_timeIncrementResolution != 0 && parser.m_fixedVopTimeIncrement != 0)
            UpdateFormatValue(m_frameRate,
                              static_cast<int32_t>(parser.m_timeIncrementResolution / parser.m_fixedVopTimeIncrement));
        return;
    }
    UpdateFormatValue(m_width, 640);
    UpdateFormatValue(m_height, 480);
    UpdateFormatValue(m_frameRate, 30);
}
