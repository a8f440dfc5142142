#include "media/payload/H264PacketHandler.h"

#include "media/live/SPropParameterSets.h"

namespace
{

void StoreById(std::vector<std::vector<uint8_t>>& slots, uint32_t id, const uint8_t* unit, uint32_t length)
{
    if (slots.size() < id + 1)
        slots.resize(id + 1);
    slots[id].assign(unit, unit + length);
}

} // namespace

H264PacketHandler::H264PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
    : AccessUnitPacketHandler(mediaBuffer, CodecH264)
{
}

uint32_t H264PacketHandler::EstimateBufferSize(uint32_t width, uint32_t height)
{
    return EstimateWithFactor(width, height, 0.225, 0x40000);
}

EFrameType H264PacketHandler::SliceTypeToFrameType(uint32_t sliceType)
{
    static const EFrameType kTable[5] = {FrameTypeP, FrameTypeB, FrameTypeI, FrameTypeP, FrameTypeI};
    return kTable[sliceType % 5];
}

EFrameType H264PacketHandler::MapSliceType(uint32_t sliceType)
{
    switch (sliceType)
    {
    case 0: case 3: return FrameTypeP;
    case 1: return FrameTypeB;
    case 2: case 4: return FrameTypeI;
    default: return FrameTypeNone;
    }
}

uint32_t H264PacketHandler::HandlePacket(uint32_t length, uint64_t time)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    m_userData = false;
    const uint8_t* data = TakeUnitData(length);
    if (data == nullptr || length == 0)
        return 0;
    if (info.truncated)
    {
        // The unit lost its tail: the picture it belongs to cannot decode.
        DropCurrentFrame();
        return 0;
    }

    const uint8_t b0 = data[0];
    if (b0 == 0x00)
    {
        // A byte-stream unit is a frame by itself: it goes to the media
        // buffer as it is.
        if (data != m_mediaBuffer->GetData())
        {
            if (CopyToMediaBuffer(data, length) != length)
                return 0;
            data = m_mediaBuffer->GetData();
        }
        return HandleByteStream(data, length, time);
    }

    const uint32_t type = b0 & 0x1F;
    switch (type)
    {
    case 1: case 2: case 5:
    {
        BitReader reader(data + 1, length - 1);
        const uint32_t firstMb = reader.ReadUE();
        const uint32_t sliceType = reader.ReadUE();
        if (reader.IsOverrun())
            return 0;
        const uint32_t s = sliceType >= 5 && sliceType <= 9 ? sliceType - 5 : (sliceType <= 4 ? sliceType : 0);
        return ProcessSliceNal(data, MapSliceType(s), firstMb == 0, length, time, info);
    }
    case 3: case 4:
        // Data partitions B and C continue the picture of their partition A.
        return ProcessSliceNal(data, FrameTypeP, false, length, time, info);
    case 6:
        CopyUserData(data, length);
        return 0;
    case 7:
        StoreSps(data, length);
        break;
    case 8:
        AddPps(data, length);
        break;
    default:
        break;
    }
    // The marker may sit on a unit after the last slice (filler, delimiter).
    return info.endOfFrame ? DeliverFrame() : 0;
}

uint32_t H264PacketHandler::HandleByteStream(const uint8_t* data, uint32_t length, uint64_t time)
{
    if (length < 4 || data[1] != 0 || data[2] != 0 || data[3] != 1)
        return 0;
    uint32_t remaining = length;
    const uint8_t* unit = FindNextNalUnit(data, remaining);
    while (unit != nullptr && remaining > 0)
    {
        const uint32_t type = unit[0] & 0x1F;
        if (type == 1 || type == 5)
        {
            BitReader reader(unit + 1, remaining - 1);
            reader.ReadUE();
            const uint32_t sliceType = reader.ReadUE();
            const EFrameType frameType = type == 5 ? FrameTypeI : SliceTypeToFrameType(sliceType);
            // Nothing but a key frame leaves before the first key frame
            // has: not a picture before it, nor one that overtakes the key
            // picture still being built from single units.
            if (frameType != FrameTypeI && !m_keyHandedOver)
                return 0;
            m_frameType = frameType;
            m_frameTime = time;
            m_lastCaptureTime = m_captureTime;
            if (m_frameType == FrameTypeI)
            {
                m_synced = true;
                m_keyHandedOver = true;
                UpdateVideoFormat(data, length);  // its parameter sets stand in front
            }
            return length;
        }
        unit = FindNextNalUnit(unit, remaining);
    }
    return 0;
}

void H264PacketHandler::StoreSps(const uint8_t* unit, uint32_t length)
{
    uint32_t id = 0;
    if (H264ReadSpsId(unit, length, id))
        StoreById(m_sps, id, unit, length);
}

void H264PacketHandler::AddPps(const uint8_t* unit, uint32_t length)
{
    uint32_t id = 0;
    if (H264ReadPpsId(unit, length, id))
        StoreById(m_pps, id, unit, length);
}

void H264PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t length)
{
    if (unit == nullptr || length == 0)
        return;
    const uint32_t type = unit[0] & 0x1F;
    if (type == 7)
        StoreSps(unit, length);
    else if (type == 8)
        AddPps(unit, length);
}

void H264PacketHandler::SetSpropParameterSets(const char* text, uint32_t length)
{
    m_sdpParameterSets.clear();
    std::vector<SPropRecord> records;
    if (!parseSPropParameterSets(text, length, records))
        return;
    for (const SPropRecord& record : records)
    {
        if (record.bytes.empty())
            continue;
        StoreParameterSet(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()));
        m_sdpParameterSets.push_back(record.bytes);
    }
}

void H264PacketHandler::InsertParameterSets(QV::IMediaFrame& frame)
{
    // Every known set, latest of each id, in front of every key frame: a
    // camera that sends its PPS once still gives decodable key frames.
    for (const std::vector<uint8_t>& sps : m_sps)
        if (!sps.empty())
            frame.Append(sps.data(), static_cast<uint32_t>(sps.size()), 0);
    for (const std::vector<uint8_t>& pps : m_pps)
        if (!pps.empty())
            frame.Append(pps.data(), static_cast<uint32_t>(pps.size()), 0);
}

void H264PacketHandler::OnKeyFrameStarted(QV::IMediaFrame& frame)
{
    UpdateVideoFormat(frame.GetData(), frame.GetLength());
}

void H264PacketHandler::UpdateVideoFormat(const uint8_t* data, uint32_t length)
{
    m_spsParser.ParseAccessUnit(data, length);
    UpdateFormatValue(m_width, static_cast<int32_t>(m_spsParser.GetWidth()));
    UpdateFormatValue(m_height, static_cast<int32_t>(m_spsParser.GetHeight()));
    UpdateFormatValue(m_frameRate, m_spsParser.m_frameRateKnown ? static_cast<int32_t>(m_spsParser.m_frameRate) : 30);
}
