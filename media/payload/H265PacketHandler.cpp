#include "media/payload/H265PacketHandler.h"

#include "media/live/Base64.h"

#include <algorithm>

namespace ipcam
{

namespace
{

// True when the slot changed.
bool StoreSlot(std::vector<std::vector<uint8_t>>& slots, uint32_t id, const uint8_t* unit, uint32_t length)
{
    if (slots.size() < id + 1)
        slots.resize(id + 1);
    if (slots[id].size() == length && std::equal(unit, unit + length, slots[id].begin()))
        return false;
    slots[id].assign(unit, unit + length);
    return true;
}

// True when a slot holds exactly these bytes. A camera repeats its
// parameter sets before every key frame: such a repeat changes nothing, and
// is recognised without parsing it again.
bool HoldsUnit(const std::vector<std::vector<uint8_t>>& slots, const uint8_t* unit, uint32_t length)
{
    for (const std::vector<uint8_t>& slot : slots)
        if (slot.size() == length && std::equal(unit, unit + length, slot.begin()))
            return true;
    return false;
}

void AppendSlots(QV::IMediaFrame& frame, const std::vector<std::vector<uint8_t>>& slots)
{
    for (const std::vector<uint8_t>& unit : slots)
        if (!unit.empty())
            frame.Append(unit.data(), static_cast<uint32_t>(unit.size()), 0);
}

} // namespace

H265PacketHandler::H265PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
    : AccessUnitPacketHandler(mediaBuffer, CodecH265)
{
}

uint32_t H265PacketHandler::EstimateBufferSize(uint32_t width, uint32_t height)
{
    return EstimateWithFactor(width, height, 0.2, 0x40000);
}

EFrameType H265PacketHandler::SliceTypeToFrameType(uint32_t sliceType)
{
    return MapSliceType(1, sliceType);
}

EFrameType H265PacketHandler::MapSliceType(uint32_t nalUnitType, uint32_t sliceType)
{
    // Only an IRAP picture is a place to start decoding; an intra picture
    // among trailing pictures is not.
    if (nalUnitType >= 16 && nalUnitType <= 23)
        return FrameTypeI;
    switch (sliceType)
    {
    case 0: return FrameTypeB;
    case 1: case 2: return FrameTypeP;
    default: return FrameTypeNone;
    }
}

uint32_t H265PacketHandler::HandlePacket(uint32_t length, uint64_t time)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    m_userData = false;
    const uint8_t* data = TakeUnitData(length);
    if (data == nullptr || length < 2)
        return 0;
    if (info.truncated)
    {
        DropCurrentFrame();
        return 0;
    }
    const uint32_t type = (data[0] >> 1) & 63;
    if (type > 39)
        return 0;
    if (type <= 9 || (type >= 16 && type <= 21))
    {
        if (length < 3)
            return 0;
        if ((data[2] & 0x80) == 0)
        {
            m_sliceHeader.first_slice_segment_in_pic_flag = 0;
            return ProcessSliceNal(data, FrameTypeP, false, length, time, info);
        }
        if (!m_parser.ParseSliceSegmentHeader(data + 2, length - 2, type, m_sliceHeader))
        {
            // A picture we cannot start: the one before it is finished,
            // the segments of this one find no frame and are dropped.
            return DeliverFrame();
        }
        return ProcessSliceNal(data, MapSliceType(type, m_sliceHeader.slice_type), true, length, time, info);
    }
    switch (type)
    {
    case 32: StoreVps(data, length); break;
    case 33: StoreSps(data, length); break;
    case 34: StorePps(data, length); break;
    case 39: CopyUserData(data, length); return 0;
    default: break;
    }
    // The marker may sit on a unit after the last slice (suffix SEI, filler).
    return info.endOfFrame ? DeliverFrame() : 0;
}

void H265PacketHandler::StoreVps(const uint8_t* unit, uint32_t length)
{
    if (unit == nullptr || length < 3 || ((unit[0] >> 1) & 63) != 32)
        return;
    if (HoldsUnit(m_vps, unit, length))
        return;
    const uint32_t id = unit[2] >> 4;
    // Kept only when it reads as a VPS; the latest bytes of each id win.
    H265ParameterSetParser probe;
    if (probe.ParseVps(unit, length) < 0)
        return;
    if (!StoreSlot(m_vps, id, unit, length))
        return;
    m_parser.ParseVps(unit, length);
    if (m_parser.m_frameRateKnown)
        UpdateFormatValue(m_frameRate, static_cast<int32_t>(m_parser.m_frameRate));
}

void H265PacketHandler::StoreSps(const uint8_t* unit, uint32_t length)
{
    if (unit == nullptr || HoldsUnit(m_sps, unit, length))
        return;
    H265ParameterSetParser probe;
    const int32_t id = probe.ParseSps(unit, length);
    if (id < 0)
        return;
    if (!StoreSlot(m_sps, static_cast<uint32_t>(id), unit, length))
        return;
    m_parser.ParseSps(unit, length);
    UpdateFormatValue(m_width, static_cast<int32_t>(m_parser.GetWidth(static_cast<uint32_t>(id))));
    UpdateFormatValue(m_height, static_cast<int32_t>(m_parser.GetHeight(static_cast<uint32_t>(id))));
    UpdateFormatValue(m_frameRate, static_cast<int32_t>(m_parser.m_frameRate));
}

void H265PacketHandler::StorePps(const uint8_t* unit, uint32_t length)
{
    if (unit == nullptr || HoldsUnit(m_pps, unit, length))
        return;
    H265ParameterSetParser probe;
    const int32_t id = probe.ParsePps(unit, length);
    if (id < 0)
        return;
    if (StoreSlot(m_pps, static_cast<uint32_t>(id), unit, length))
        m_parser.ParsePps(unit, length);
}

void H265PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t length)
{
    if (unit == nullptr || length < 2)
        return;
    switch ((unit[0] >> 1) & 63)
    {
    case 32: StoreVps(unit, length); break;
    case 33: StoreSps(unit, length); break;
    case 34: StorePps(unit, length); break;
    default: break;
    }
}

void H265PacketHandler::AddSpropParameterSets(const char* text, uint32_t length)
{
    if (text == nullptr)
        return;
    uint32_t start = 0;
    for (uint32_t i = 0; i <= length; ++i)
    {
        if (i < length && text[i] != ',')
            continue;
        if (i > start)
        {
            std::vector<uint8_t> unit;
            if (base64Decode(text + start, i - start, unit, true) && !unit.empty())
                StoreParameterSet(unit.data(), static_cast<uint32_t>(unit.size()));
        }
        start = i + 1;
    }
}

void H265PacketHandler::InsertParameterSets(QV::IMediaFrame& frame)
{
    // Each kind on its own when known: a stream without a VPS still gets
    // its SPS and PPS.
    AppendSlots(frame, m_vps);
    AppendSlots(frame, m_sps);
    AppendSlots(frame, m_pps);
}

} // namespace ipcam
