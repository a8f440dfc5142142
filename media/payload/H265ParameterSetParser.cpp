/*
 * Reads bit by bit through H.265 parameter sets and slice starts, keeping the fields that later
 * steps need and stepping over the rest, since no field can be found without passing those before
 * it. ParseVps, ParseSps and ParsePps build a local record and store it by id after their last
 * check, so a refused unit leaves the earlier record and the frame rate untouched.
 * ParseSliceSegmentHeader then follows slice to PPS to SPS, so those sets must have been parsed
 * first. Frame rate and chroma subsampling are kept once per parser, not per id, and the latest
 * set to supply them wins.
 */
#include "media/payload/H265ParameterSetParser.h"

namespace
{

// Gaps below a new id are filled with default records whose present flag is false: storing id 3
// first makes four entries, of which 0 to 2 count as absent. The resize can move the storage, so
// record pointers obtained earlier must not be kept across a parse.
template <typename Record>
void StoreRecord(std::vector<Record>& records, uint32_t id, const Record& record)
{
    // id + 1 cannot wrap because callers pass small ids: four bits for a VPS, range-checked values
    // for an SPS or PPS.
    if (records.size() < id + 1)
        records.resize(id + 1);
    records[id] = record;
}

// Reads and checks the two-byte NAL header.
bool StartUnit(BitReader& reader, const uint8_t* unit, uint32_t length, uint32_t expectedType)
{
    // Three bytes are the two-byte header plus at least one byte of payload.
    if (unit == nullptr || length < 3)
        return false;
    reader.Init(unit, length);
    reader.ReadBit();
    // The type sits in bits 1 to 6 of the first byte: 0x42 is 0 100001 0, which gives 33, an SPS.
    const uint32_t type = reader.ReadBits(6);
    // Layer id (6 bits) and temporal id (3 bits) complete the 16 header bits, leaving the reader
    // on the first payload bit.
    reader.SkipBits(9);
    return type == expectedType;
}

} // namespace

void H265ParameterSetParser::TakeFrameRate(uint32_t numUnitsInTick, uint32_t timeScale)
{
    // A zero tick count would divide by zero; the rate held so far stays in force.
    if (numUnitsInTick == 0)
        return;
    // Whole frames per second, rounded down: 30000 / 1001 gives 29. A rate below one frame per
    // second is reported as 1, so users of the value never get 0 from here.
    const uint64_t rate = static_cast<uint64_t>(timeScale) / numUnitsInTick;
    m_frameRateKnown = true;
    m_frameRate = rate == 0 ? 1u : static_cast<uint32_t>(rate);
}

bool H265ParameterSetParser::ParseProfileTierLevel(BitReader& reader, bool profilePresentFlag,
                                                   uint32_t maxNumSubLayersMinus1)
{
    // The field is three bits wide, so 7 can arrive, but the standard allows at most 6.
    if (maxNumSubLayersMinus1 > 6)
        return false;
    // These widths add up to 88 bits of general profile data, none of which is kept.
    if (profilePresentFlag)
        reader.SkipBits(2 + 1 + 5 + 32 + 4 + 43 + 1);
    reader.SkipBits(8);  // general_level_idc
    uint8_t profilePresent[8] = {};
    uint8_t levelPresent[8] = {};
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i)
    {
        profilePresent[i] = static_cast<uint8_t>(reader.ReadBit());
        levelPresent[i] = static_cast<uint8_t>(reader.ReadBit());
    }
    // Flags and padding together fill 16 bits whenever sub-layers exist: with 2 sub-layers, 4 flag
    // bits are followed by 12 padding bits. With none, neither is in the stream.
    if (maxNumSubLayersMinus1 > 0)
        reader.SkipBits(2 * (8 - maxNumSubLayersMinus1));
    // The flags for all sub-layers come before the data of the first one, which is why they are
    // collected in arrays and used in this second pass.
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i)
    {
        if (profilePresent[i])
            reader.SkipBits(2 + 1 + 5 + 32 + 4 + 43 + 1);
        if (levelPresent[i])
            reader.SkipBits(8);
    }
    return !reader.IsOverrun();
}

int32_t H265ParameterSetParser::ParseVps(const uint8_t* unit, uint32_t length)
{
    BitReader reader;
    if (!StartUnit(reader, unit, length, 32))
        return -1;
    H265VpsRecord vps;
    vps.present = true;
    vps.vps_video_parameter_set_id = reader.ReadBits(4);
    reader.SkipBits(2);  // base-layer flags
    reader.SkipBits(6);  // vps_max_layers_minus1
    vps.vps_max_sub_layers_minus1 = reader.ReadBits(3);
    reader.SkipBits(1 + 16);
    if (!ParseProfileTierLevel(reader, true, vps.vps_max_sub_layers_minus1))
        return -1;
    const uint32_t orderingInfo = reader.ReadBit();
    // With the flag set there is one triple per sub-layer, otherwise a single triple for the
    // highest one. For a maximum of 2 that means three rounds or one.
    for (uint32_t i = orderingInfo ? 0 : vps.vps_max_sub_layers_minus1; i <= vps.vps_max_sub_layers_minus1; ++i)
    {
        reader.ReadUE();
        reader.ReadUE();
        reader.ReadUE();
    }
    const uint32_t maxLayerId = reader.ReadBits(6);
    const uint32_t numLayerSetsMinus1 = reader.ReadUE();
    // Checked before the loop below, which would otherwise run for as long as a damaged count
    // says.
    if (numLayerSetsMinus1 > 1023 || reader.IsOverrun())
        return -1;
    // Starts at 1 because layer set 0 is implied and has no flags in the stream. Each other set
    // has one flag per layer id from 0 to maxLayerId.
    for (uint32_t i = 1; i <= numLayerSetsMinus1; ++i)
        reader.SkipBits(maxLayerId + 1);  // layer_id_included_flag
    vps.vps_timing_info_present_flag = reader.ReadBit();
    if (reader.IsOverrun())
        return -1;
    if (vps.vps_timing_info_present_flag)
    {
        vps.vps_num_units_in_tick = reader.ReadBits(32);
        vps.vps_time_scale = reader.ReadBits(32);
        if (reader.ReadBit())
            reader.ReadUE();
        if (reader.IsOverrun())
            return -1;
        TakeFrameRate(vps.vps_num_units_in_tick, vps.vps_time_scale);
    }
    StoreRecord(m_vps, vps.vps_video_parameter_set_id, vps);
    return static_cast<int32_t>(vps.vps_video_parameter_set_id);
}

bool H265ParameterSetParser::ParseScalingListData(BitReader& reader)
{
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId)
    {
        // The 32x32 size has only matrices 0 and 3 in the stream, hence the step of 3.
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1)
        {
            // A clear flag means the list is copied from a reference list, so just the delta
            // follows and there are no coefficients to pass.
            if (!reader.ReadBit())
            {
                reader.ReadUE();  // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for sizeId 0 and 64 for the others, as larger matrices are
            // sent subsampled. Those larger ones (sizeId above 1) also carry a separate DC value
            // first.
            const uint32_t coefNum = (1u << (4 + (sizeId << 1))) < 64 ? (1u << (4 + (sizeId << 1))) : 64;
            if (sizeId > 1)
                reader.ReadSE();
            for (uint32_t i = 0; i < coefNum; ++i)
                reader.ReadSE();
            if (reader.IsOverrun())
                return false;
        }
    }
    return !reader.IsOverrun();
}

// Nothing of the sets is kept, but their length must be followed exactly because the long-term
// pictures and the VUI come after them. The number of entries per set is remembered since a
// predicted set's length depends on the set before it.
bool H265ParameterSetParser::ParseShortTermRefPicSets(BitReader& reader, uint32_t count)
{
    uint32_t numDeltaPocs[65] = {};
    for (uint32_t idx = 0; idx < count; ++idx)
    {
        const uint32_t interPrediction = idx != 0 ? reader.ReadBit() : 0;
        if (interPrediction)
        {
            reader.ReadBit();  // delta_rps_sign
            reader.ReadUE();   // abs_delta_rps_minus1
            const uint32_t refIdx = idx - 1;  // delta_idx_minus1 is only in slice headers
            uint32_t n = 0;
            // A predicted set has one entry more than its reference set. If the reference holds 2,
            // three entries are read; flag patterns 1, 01 and 00 count as kept, kept and dropped,
            // so this set holds 2.
            for (uint32_t j = 0; j <= numDeltaPocs[refIdx]; ++j)
            {
                const uint32_t used = reader.ReadBit();
                const uint32_t useDelta = used ? 1 : reader.ReadBit();
                if (used || useDelta)
                    ++n;
            }
            numDeltaPocs[idx] = n;
        }
        else
        {
            const uint32_t negative = reader.ReadUE();
            const uint32_t positive = reader.ReadUE();
            // Limits the loop below and keeps the sum at 32 or less.
            if (negative > 16 || positive > 16)
                return false;
            for (uint32_t i = 0; i < negative + positive; ++i)
            {
                reader.ReadUE();  // delta_poc_sX_minus1
                reader.ReadBit(); // used_by_curr_pic_sX_flag
            }
            numDeltaPocs[idx] = negative + positive;
        }
        // Prediction can add one entry to a full set of 32. Refusing 33 here bounds the loop of
        // the next set that refers to this one.
        if (numDeltaPocs[idx] > 32 || reader.IsOverrun())
            return false;
    }
    return true;
}

bool H265ParameterSetParser::ParseVui(BitReader& reader, H265SpsRecord& sps)
{
    if (reader.ReadBit())  // aspect_ratio_info_present_flag
    {
        // Value 255 means the aspect ratio is written out as two 16-bit numbers; other values are
        // table indexes with nothing following.
        if (reader.ReadBits(8) == 255)
            reader.SkipBits(32);
    }
    if (reader.ReadBit())  // overscan_info_present_flag
        reader.ReadBit();
    if (reader.ReadBit())  // video_signal_type_present_flag
    {
        reader.SkipBits(4);
        if (reader.ReadBit())
            reader.SkipBits(24);
    }
    if (reader.ReadBit())  // chroma_loc_info_present_flag
    {
        reader.ReadUE();
        reader.ReadUE();
    }
    reader.SkipBits(3);    // neutral_chroma_indication, field_seq, frame_field_info_present
    if (reader.ReadBit())  // default_display_window_flag
    {
        for (int i = 0; i < 4; ++i)
            reader.ReadUE();
    }
    if (reader.ReadBit())  // vui_timing_info_present_flag
    {
        sps.vui_num_units_in_tick = reader.ReadBits(32);
        sps.vui_time_scale = reader.ReadBits(32);
        if (reader.ReadBit())
            reader.ReadUE();
        // Checked before the rate is taken, so that numbers read past the end of the unit never
        // replace a good frame rate.
        if (reader.IsOverrun())
            return false;
        TakeFrameRate(sps.vui_num_units_in_tick, sps.vui_time_scale);
    }
    return !reader.IsOverrun();
}

int32_t H265ParameterSetParser::ParseSps(const uint8_t* unit, uint32_t length)
{
    BitReader reader;
    if (!StartUnit(reader, unit, length, 33))
        return -1;
    H265SpsRecord sps;
    sps.present = true;
    sps.sps_video_parameter_set_id = reader.ReadBits(4);
    sps.sps_max_sub_layers_minus1 = reader.ReadBits(3);
    reader.ReadBit();
    if (!ParseProfileTierLevel(reader, true, sps.sps_max_sub_layers_minus1))
        return -1;
    sps.sps_seq_parameter_set_id = reader.ReadUE();
    sps.chroma_format_idc = reader.ReadUE();
    // The id becomes an index in StoreRecord, so it must be bounded before anything is stored.
    if (sps.sps_seq_parameter_set_id > kH265MaxSpsId || sps.chroma_format_idc > 3)
        return -1;
    if (sps.chroma_format_idc == 3)
        sps.separate_colour_plane_flag = reader.ReadBit();
    sps.pic_width_in_luma_samples = reader.ReadUE();
    sps.pic_height_in_luma_samples = reader.ReadUE();
    // Zero would give a picture without blocks. The upper limit keeps width * height within 32
    // bits: 65535 * 65535 is 4294836225.
    if (sps.pic_width_in_luma_samples == 0 || sps.pic_width_in_luma_samples > 65535 ||
        sps.pic_height_in_luma_samples == 0 || sps.pic_height_in_luma_samples > 65535)
        return -1;
    // The window offsets are only recorded. The width and height getters and the sizes computed
    // below use the coded dimensions, without cropping.
    if (reader.ReadBit())  // conformance_window_flag
    {
        sps.conf_win_left_offset = reader.ReadUE();
        sps.conf_win_right_offset = reader.ReadUE();
        sps.conf_win_top_offset = reader.ReadUE();
        sps.conf_win_bottom_offset = reader.ReadUE();
    }
    reader.ReadUE();  // bit_depth_luma_minus8
    reader.ReadUE();  // bit_depth_chroma_minus8
    sps.log2_max_pic_order_cnt_lsb_minus4 = reader.ReadUE();
    if (sps.log2_max_pic_order_cnt_lsb_minus4 > 12)
        return -1;
    const uint32_t orderingInfo = reader.ReadBit();
    for (uint32_t i = orderingInfo ? 0 : sps.sps_max_sub_layers_minus1; i <= sps.sps_max_sub_layers_minus1; ++i)
    {
        reader.ReadUE();
        reader.ReadUE();
        reader.ReadUE();
    }
    sps.log2_min_luma_coding_block_size_minus3 = reader.ReadUE();
    sps.log2_diff_max_min_luma_coding_block_size = reader.ReadUE();
    // With the sum held to 3, the largest coding block is at most 1 << 6, or 64 samples, and the
    // shifts below stay in range.
    if (sps.log2_min_luma_coding_block_size_minus3 > 3 ||
        sps.log2_min_luma_coding_block_size_minus3 + sps.log2_diff_max_min_luma_coding_block_size > 3)
        return -1;
    for (int i = 0; i < 4; ++i)
        reader.ReadUE();  // transform block sizes, hierarchy depths
    if (reader.IsOverrun())
        return -1;
    if (reader.ReadBit())  // scaling_list_enabled_flag
    {
        if (reader.ReadBit() && !ParseScalingListData(reader))
            return -1;
    }
    reader.SkipBits(2);    // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (reader.ReadBit())  // pcm_enabled_flag
    {
        reader.SkipBits(8);
        reader.ReadUE();
        reader.ReadUE();
        reader.ReadBit();
    }
    sps.num_short_term_ref_pic_sets = reader.ReadUE();
    if (sps.num_short_term_ref_pic_sets > 64 || !ParseShortTermRefPicSets(reader, sps.num_short_term_ref_pic_sets))
        return -1;
    if (reader.ReadBit())  // long_term_ref_pics_present_flag
    {
        const uint32_t count = reader.ReadUE();
        if (count > 32)
            return -1;
        // Each entry is an order count value as wide as the slice's own, plus one used flag: a
        // stored 4 means 8 + 1 = 9 bits.
        for (uint32_t i = 0; i < count; ++i)
            reader.SkipBits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4 + 1);
    }
    reader.SkipBits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    sps.vui_parameters_present_flag = reader.ReadBit();
    if (reader.IsOverrun())
        return -1;
    // The result is ignored on purpose; the fields needed for the sizes have already been read and
    // checked.
    if (sps.vui_parameters_present_flag)
        ParseVui(reader, sps);  // a cut VUI keeps the picture size

    // Separately coded planes are each treated as full-size luma, so chroma is not subsampled.
    // Otherwise 4:2:0 halves both directions and 4:2:2 the width alone.
    if (sps.separate_colour_plane_flag)
    {
        m_subWidthC = 1;
        m_subHeightC = 1;
    }
    else
    {
        m_subWidthC = (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
        m_subHeightC = sps.chroma_format_idc == 1 ? 2 : 1;
    }
    H265PictureSizes& s = sps.sizes;
    const uint32_t width = sps.pic_width_in_luma_samples;
    const uint32_t height = sps.pic_height_in_luma_samples;
    s.MinCbLog2SizeY = sps.log2_min_luma_coding_block_size_minus3 + 3;
    s.CtbLog2SizeY = s.MinCbLog2SizeY + sps.log2_diff_max_min_luma_coding_block_size;
    s.MinCbSizeY = 1u << s.MinCbLog2SizeY;
    s.CtbSizeY = 1u << s.CtbLog2SizeY;
    s.PicWidthInMinCbsY = width >> s.MinCbLog2SizeY;
    // Partial tree blocks at the right and bottom edges count as whole ones: 1920x1080 with
    // 64-sample blocks is 30 by 17, or 510. The slice address width depends on this total.
    s.PicWidthInCtbsY = (width + s.CtbSizeY - 1) / s.CtbSizeY;
    s.PicHeightInMinCbsY = height >> s.MinCbLog2SizeY;
    s.PicHeightInCtbsY = (height + s.CtbSizeY - 1) / s.CtbSizeY;
    s.PicSizeInMinCbsY = s.PicWidthInMinCbsY * s.PicHeightInMinCbsY;
    s.PicSizeInCtbsY = s.PicWidthInCtbsY * s.PicHeightInCtbsY;
    s.PicSizeInSamplesY = width * height;
    s.PicWidthInSamplesC = width / m_subWidthC;
    s.PicHeightInSamplesC = height / m_subHeightC;

    StoreRecord(m_sps, sps.sps_seq_parameter_set_id, sps);
    return static_cast<int32_t>(sps.sps_seq_parameter_set_id);
}

int32_t H265ParameterSetParser::ParsePps(const uint8_t* unit, uint32_t length)
{
    BitReader reader;
    if (!StartUnit(reader, unit, length, 34))
        return -1;
    const uint32_t ppsId = reader.ReadUE();
    const uint32_t spsId = reader.ReadUE();
    // Tested on the full 32-bit values, before the casts to uint8_t below could turn 256 into a
    // valid-looking 0. The SPS need not be held yet, as it is looked up when a slice is read.
    if (ppsId > kH265MaxPpsId || spsId > kH265MaxSpsId)
        return -1;
    H265PpsRecord pps;
    pps.present = true;
    pps.pps_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    pps.pps_seq_parameter_set_id = static_cast<uint8_t>(spsId);
    pps.dependent_slice_segments_enabled_flag = static_cast<uint8_t>(reader.ReadBit());
    pps.output_flag_present_flag = static_cast<uint8_t>(reader.ReadBit());
    pps.num_extra_slice_header_bits = static_cast<uint8_t>(reader.ReadBits(3));
    if (reader.IsOverrun())
        return -1;
    StoreRecord(m_pps, ppsId, pps);
    return static_cast<int32_t>(ppsId);
}

bool H265ParameterSetParser::ParseSliceSegmentHeader(const uint8_t* data, uint32_t length, uint32_t nalUnitType,
                                                     H265SliceHeader& header) const
{
    if (data == nullptr || length == 0)
        return false;
    BitReader reader(data, length);
    H265SliceHeader h;
    h.first_slice_segment_in_pic_flag = static_cast<uint8_t>(reader.ReadBit());
    // Types 16 to 23 are the IRAP range, and only their slices carry this flag. A wrong
    // nalUnitType would shift every field after it by one bit.
    if (nalUnitType >= 16 && nalUnitType <= 23)
        h.no_output_of_prior_pics_flag = static_cast<uint8_t>(reader.ReadBit());
    const uint32_t ppsId = reader.ReadUE();
    // The PPS decides which fields follow, so reading cannot go on without it.
    const H265PpsRecord* pps = ppsId <= kH265MaxPpsId ? GetPps(ppsId) : nullptr;
    if (pps == nullptr)
        return false;
    h.slice_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    if (!h.first_slice_segment_in_pic_flag)
    {
        const H265SpsRecord* sps = GetSps(pps->pps_seq_parameter_set_id);
        if (sps == nullptr)
            return false;
        if (pps->dependent_slice_segments_enabled_flag)
            h.dependent_slice_segment_flag = static_cast<uint8_t>(reader.ReadBit());
        // The address takes just enough bits to number every tree block: 9 bits for 510 blocks. An
        // SPS that does not match the stream would misplace all later fields.
        h.slice_segment_address = reader.ReadBits(CeilLog2(sps->sizes.PicSizeInCtbsY));
    }
    if (!h.dependent_slice_segment_flag)
        reader.SkipBits(pps->num_extra_slice_header_bits);
    h.slice_type = reader.ReadUE();
    if (reader.IsOverrun() || h.slice_type > 2)
        return false;
    header = h;
    return true;
}

bool H265ParameterSetParser::HasAnyPps() const
{
    for (const H265PpsRecord& pps : m_pps)
        if (pps.present)
            return true;
    return false;
}

// Skips the empty records that fill gaps between ids. The pointer is valid until the next SPS is
// stored.
const H265SpsRecord* H265ParameterSetParser::FirstSps() const
{
    for (const H265SpsRecord& sps : m_sps)
        if (sps.present)
            return &sps;
    return nullptr;
}

uint32_t H265ParameterSetParser::GetWidth() const
{
    const H265SpsRecord* sps = FirstSps();
    return sps != nullptr ? sps->pic_width_in_luma_samples : 0;
}

uint32_t H265ParameterSetParser::GetHeight() const
{
    const H265SpsRecord* sps = FirstSps();
    return sps != nullptr ? sps->pic_height_in_luma_samples : 0;
}

uint32_t H265ParameterSetParser::GetWidth(uint32_t spsId) const
{
    const H265SpsRecord* sps = GetSps(spsId);
    return sps != nullptr ? sps->pic_width_in_luma_samples : 0;
}

uint32_t H265ParameterSetParser::GetHeight(uint32_t spsId) const
{
    const H265SpsRecord* sps = GetSps(spsId);
    return sps != nullptr ? sps->pic_height_in_luma_samples : 0;
}
