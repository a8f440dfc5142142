/*
 * Walks the NAL units in front of the first slice and decodes each SPS into a set of fields, from
 * which the cropped picture size is computed on request. ParseAccessUnit finds the units and hands
 * ParseSps a reader placed after the header byte; GetWidth and GetHeight then work from the last
 * SPS that was accepted. The frame rate is kept apart from those fields, since it comes from the
 * optional VUI. Two free functions read just the id of an SPS or PPS, which H264PacketHandler uses
 * as a storage index.
 */
#include "media/payload/H264SpsParser.h"

namespace
{

const uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigZag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Each entry is coded as a difference from the one before, starting from 8. Once a next value of 0
// turns up, no more bits are read and the last value fills the rest of the list. A 0 at the very
// first entry also sets useDefault, and the list is then filled with 8.
void ReadScalingList(BitReader& reader, uint8_t* list, uint32_t size, const uint8_t* scan, uint8_t& useDefault)
{
    int32_t lastScale = 8;
    int32_t nextScale = 8;
    useDefault = 0;
    for (uint32_t j = 0; j < size; ++j)
    {
        if (nextScale != 0)
        {
            const int64_t delta = reader.ReadSE();
            // In C++ the remainder of a negative number is negative, so 256 is added and the
            // remainder taken again: 8 with a delta of -10 gives -2, which becomes 254. The 64-bit
            // delta keeps the sum from overflowing.
            nextScale = static_cast<int32_t>(((lastScale + delta) % 256 + 256) % 256);
            useDefault = (j == 0 && nextScale == 0) ? 1 : 0;
        }
        const int32_t value = nextScale == 0 ? lastScale : nextScale;
        list[scan[j]] = static_cast<uint8_t>(value);
        lastScale = value;
    }
}

} // namespace

bool H264ProfileHasChromaInfo(uint32_t profileIdc)
{
    switch (profileIdc)
    {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

bool H264SpsParser::ParseSps(BitReader& reader)
{
    // Decoding goes into a local copy, so an early return leaves m_fields with the previous SPS.
    SH264SpsFields f;
    f.frame_mbs_only_flag = 0;
    f.profile_idc = reader.ReadBits(8);
    f.constraint_set_flags = reader.ReadBits(8);
    f.level_idc = reader.ReadBits(8);
    f.seq_parameter_set_id = reader.ReadUE();
    if (f.seq_parameter_set_id > kH264MaxSpsId)
        return false;
    // For other profiles these fields are absent from the bitstream, and chroma_format_idc keeps
    // its default of 1 (4:2:0).
    if (H264ProfileHasChromaInfo(f.profile_idc))
    {
        f.chroma_format_idc = reader.ReadUE();
        if (f.chroma_format_idc > 3)
            return false;
        if (f.chroma_format_idc == 3)
            f.separate_colour_plane_flag = reader.ReadBit();
        f.bit_depth_luma_minus8 = reader.ReadUE();
        f.bit_depth_chroma_minus8 = reader.ReadUE();
        f.qpprime_y_zero_transform_bypass_flag = reader.ReadBit();
        f.seq_scaling_matrix_present_flag = reader.ReadBit();
        if (f.seq_scaling_matrix_present_flag)
        {
            // Six 4x4 lists come first, then two 8x8 lists, or six for 4:4:4. The highest index is
            // 11, which lands in the last 8x8 slot, 11 - 6 = 5.
            const uint32_t lists = f.chroma_format_idc == 3 ? 12 : 8;
            for (uint32_t i = 0; i < lists; ++i)
            {
                f.seq_scaling_list_present_flag[i] = static_cast<uint8_t>(reader.ReadBit());
                if (!f.seq_scaling_list_present_flag[i])
                    continue;
                if (i < 6)
                    ReadScalingList(reader, f.scaling_list_4x4[i], 16, kZigZag4x4, f.use_default_scaling_matrix[i]);
                else
                    ReadScalingList(reader, f.scaling_list_8x8[i - 6], 64, kZigZag8x8,
                                    f.use_default_scaling_matrix[i]);
            }
        }
    }
    f.log2_max_frame_num_minus4 = reader.ReadUE();
    f.pic_order_cnt_type = reader.ReadUE();
    if (f.pic_order_cnt_type == 0)
    {
        f.log2_max_pic_order_cnt_lsb_minus4 = reader.ReadUE();
    }
    else if (f.pic_order_cnt_type == 1)
    {
        f.delta_pic_order_always_zero_flag = reader.ReadBit();
        f.offset_for_non_ref_pic = reader.ReadSE();
        f.offset_for_top_to_bottom_field = reader.ReadSE();
        f.num_ref_frames_in_pic_order_cnt_cycle = reader.ReadUE();
        // The count comes from the stream and drives the loop below, so it is bounded first.
        // Entries past the sixteenth must still be read, or the fields after them would be taken
        // from the wrong bits.
        if (f.num_ref_frames_in_pic_order_cnt_cycle > kH264MaxRefFramesInPocCycle)
            return false;
        for (uint32_t i = 0; i < f.num_ref_frames_in_pic_order_cnt_cycle; ++i)
        {
            const int32_t offset = reader.ReadSE();
            if (i < 16)
                f.offset_for_ref_frame[i] = offset;  // the rest is read and dropped
        }
    }
    f.max_num_ref_frames = reader.ReadUE();
    f.gaps_in_frame_num_value_allowed_flag = reader.ReadBit();
    f.pic_width_in_mbs_minus1 = reader.ReadUE();
    f.pic_height_in_map_units_minus1 = reader.ReadUE();
    f.frame_mbs_only_flag = reader.ReadBit();
    if (!f.frame_mbs_only_flag)
        f.mb_adaptive_frame_field_flag = reader.ReadBit();
    f.direct_8x8_inference_flag = reader.ReadBit();
    f.frame_cropping_flag = reader.ReadBit();
    if (f.frame_cropping_flag)
    {
        f.frame_crop_left_offset = reader.ReadUE();
        f.frame_crop_right_offset = reader.ReadUE();
        f.frame_crop_top_offset = reader.ReadUE();
        f.frame_crop_bottom_offset = reader.ReadUE();
    }
    // A unit that ends before its picture size is not an SPS we can use.
    if (reader.IsOverrun())
        return false;
    f.vui_parameters_present_flag = reader.ReadBit();
    // From here on the SPS counts as accepted: the VUI adds only the frame rate, so a VUI cut
    // short still returns true.
    m_fields = f;
    m_spsSeen = true;
    if (!f.vui_parameters_present_flag)
        return true;

    if (reader.ReadBit())  // aspect_ratio_info_present_flag
    {
        // The value 255 (Extended_SAR) means that an explicit width and height of 16 bits each
        // follow. The VUI fields up to the timing information are read just to reach it.
        if (reader.ReadBits(8) == 255)
            reader.SkipBits(32);  // sar_width, sar_height
    }
    if (reader.ReadBit())  // overscan_info_present_flag
        reader.ReadBit();
    if (reader.ReadBit())  // video_signal_type_present_flag
    {
        reader.SkipBits(4);  // video_format, video_full_range_flag
        if (reader.ReadBit())
            reader.SkipBits(24);
    }
    if (reader.ReadBit())  // chroma_loc_info_present_flag
    {
        reader.ReadUE();
        reader.ReadUE();
    }
    if (reader.ReadBit())  // timing_info_present_flag
    {
        const uint32_t numUnitsInTick = reader.ReadBits(32);
        const uint32_t timeScale = reader.ReadBits(32);
        const uint32_t fixedFrameRate = reader.ReadBit();
        // Incomplete timing values are not used; the rate members stay as they were.
        if (reader.IsOverrun())
            return true;
        // H264PacketHandler uses m_frameRate only when this is set and takes 30 otherwise, so a
        // rate not marked as fixed is stored but not reported there.
        m_frameRateKnown = fixedFrameRate != 0;
        if (numUnitsInTick != 0)
        {
            // A tick is one field, hence two per frame: a time scale of 50 with 1 unit gives 25.
            // The division rounds down, so 60000 / (2 * 1001) gives 29, and a result of 0 is
            // raised to 1.
            const uint64_t rate = static_cast<uint64_t>(timeScale) / (2u * static_cast<uint64_t>(numUnitsInTick));
            m_frameRate = rate == 0 ? 1u : static_cast<uint32_t>(rate);
        }
    }
    return true;
}

void H264SpsParser::ParseAccessUnit(const uint8_t* data, uint32_t length)
{
    uint32_t remaining = length;
    const uint8_t* unit = FindNextNalUnit(data, remaining);
    while (unit != nullptr && remaining > 0)
    {
        BitReader reader(unit, remaining);
        // Skips forbidden_zero_bit and nal_ref_idc; the 5-bit type then leaves the reader right
        // after the header byte, where ParseSps has to start.
        reader.SkipBits(3);
        const uint32_t type = reader.ReadBits(5);
        // Slice data ends the search, as the parameter sets for the picture stand in front of it.
        if (type == 1 || type == 5)
            return;
        if (type == 7)
        {
            // The reader runs on to the next start code; an SPS never
            // needs the bytes after its own end.
            ParseSps(reader);
        }
        unit = FindNextNalUnit(unit, remaining);
    }
}

// Crop offsets count chroma samples, so with 4:2:0 or 4:2:2 one unit is two luma columns.
// Separately coded colour planes are treated like monochrome, with a unit of one.
uint32_t H264SpsParser::GetWidth() const
{
    const SH264SpsFields& f = m_fields;
    const uint32_t chromaArrayType = f.separate_colour_plane_flag ? 0 : f.chroma_format_idc;
    const uint64_t cropUnitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const uint64_t width = (static_cast<uint64_t>(f.pic_width_in_mbs_minus1) + 1) * 16;
    const uint64_t crop = cropUnitX * (static_cast<uint64_t>(f.frame_crop_left_offset) + f.frame_crop_right_offset);
    // Testing the crop first keeps the unsigned subtraction from wrapping. The upper limit lets
    // H264PacketHandler cast the result to int32_t.
    return (crop >= width || width - crop > 0x7FFFFFFFu) ? 0 : static_cast<uint32_t>(width - crop);
}

// When frame_mbs_only_flag is 0, map units and crop units both count double. In 4:2:0 frame
// coding, 68 map units give 1088 lines and a bottom crop of 4 removes 8, leaving 1080; with field
// coding, 34 units and a crop of 2 give the same.
uint32_t H264SpsParser::GetHeight() const
{
    const SH264SpsFields& f = m_fields;
    const uint32_t chromaArrayType = f.separate_colour_plane_flag ? 0 : f.chroma_format_idc;
    const uint64_t fieldFactor = f.frame_mbs_only_flag ? 1 : 2;
    const uint64_t subHeightC = chromaArrayType == 1 ? 2 : 1;
    const uint64_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeightC) * fieldFactor;
    const uint64_t height = (static_cast<uint64_t>(f.pic_height_in_map_units_minus1) + 1) * 16 * fieldFactor;
    const uint64_t crop = cropUnitY * (static_cast<uint64_t>(f.frame_crop_top_offset) + f.frame_crop_bottom_offset);
    return (crop >= height || height - crop > 0x7FFFFFFFu) ? 0 : static_cast<uint32_t>(height - crop);
}

bool H264ReadSpsId(const uint8_t* unit, uint32_t length, uint32_t& id)
{
    if (unit == nullptr || length < 2)
        return false;
    BitReader reader(unit + 1, length - 1);
    // Steps over the profile, constraint and level bytes that precede the id.
    reader.SkipBits(24);
    id = reader.ReadUE();
    // The id becomes a vector index in H264PacketHandler, so this limit also bounds that vector to
    // 32 slots. The output is written even on failure and is valid only with a true result.
    return !reader.IsOverrun() && id <= kH264MaxSpsId;
}

bool H264ReadPpsId(const uint8_t* unit, uint32_t length, uint32_t& id)
{
    if (unit == nullptr || length < 2)
        return false;
    BitReader reader(unit + 1, length - 1);
    // In a PPS the id is the first field after the header, so nothing is skipped.
    id = reader.ReadUE();
    return !reader.IsOverrun() && id <= kH264MaxPpsId;
}
