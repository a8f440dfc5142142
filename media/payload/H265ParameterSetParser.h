#pragma once
// Reads H.265 video, sequence and picture parameter sets (as far as the
// picture size, frame rate and slice header reading need) and the start of
// slice segment headers. One record per parameter-set id; every count and id
// is checked against the standard's range and a unit outside it is refused.

#include <cstdint>
#include <vector>

#include "media/payload/BitReader.h"

constexpr uint32_t kH265MaxVpsId = 15;
constexpr uint32_t kH265MaxSpsId = 15;
constexpr uint32_t kH265MaxPpsId = 63;

struct H265PictureSizes
{
    uint32_t MinCbLog2SizeY = 0;
    uint32_t CtbLog2SizeY = 0;
    uint32_t MinCbSizeY = 0;
    uint32_t CtbSizeY = 0;
    uint32_t PicWidthInMinCbsY = 0;
    uint32_t PicWidthInCtbsY = 0;
    uint32_t PicHeightInMinCbsY = 0;
    uint32_t PicHeightInCtbsY = 0;
    uint32_t PicSizeInMinCbsY = 0;
    uint32_t PicSizeInCtbsY = 0;
    uint32_t PicSizeInSamplesY = 0;
    uint32_t PicWidthInSamplesC = 0;
    uint32_t PicHeightInSamplesC = 0;
};

struct H265VpsRecord
{
    bool present = false;
    uint32_t vps_video_parameter_set_id = 0;
    uint32_t vps_max_sub_layers_minus1 = 0;
    uint32_t vps_timing_info_present_flag = 0;
    uint32_t vps_num_units_in_tick = 0;
    uint32_t vps_time_scale = 0;
};

struct H265SpsRecord
{
    bool present = false;
    uint32_t sps_video_parameter_set_id = 0;
    uint32_t sps_max_sub_layers_minus1 = 0;
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    uint32_t num_short_term_ref_pic_sets = 0;
    uint32_t vui_parameters_present_flag = 0;
    uint32_t vui_num_units_in_tick = 0;
    uint32_t vui_time_scale = 0;
    H265PictureSizes sizes;
};

struct H265PpsRecord
{
    bool present = false;
    uint8_t pps_pic_parameter_set_id = 0;
    uint8_t pps_seq_parameter_set_id = 0;
    uint8_t dependent_slice_segments_enabled_flag = 0;
    uint8_t output_flag_present_flag = 0;
    uint8_t num_extra_slice_header_bits = 0;
};

struct H265SliceHeader
{
    uint8_t first_slice_segment_in_pic_flag = 0;
    uint8_t no_output_of_prior_pics_flag = 0;
    uint8_t slice_pic_parameter_set_id = 0;
    uint8_t dependent_slice_segment_flag = 0;
    uint32_t slice_segment_address = 0;
    uint32_t slice_type = 0;
};

class H265ParameterSetParser
{
public:
    // Each takes a whole NAL unit (two-byte header first) and returns its id,
    // or -1 when the unit is refused (wrong type, out of range, cut short).
    int32_t ParseVps(const uint8_t* unit, uint32_t length);
    int32_t ParseSps(const uint8_t* unit, uint32_t length);
    int32_t ParsePps(const uint8_t* unit, uint32_t length);
    // bytes after the NAL header; fills header only on success. False when
    // the slice's PPS (or that PPS's SPS) is unknown or the header is cut.
    bool ParseSliceSegmentHeader(const uint8_t* data, uint32_t length, uint32_t nalUnitType,
                                 H265SliceHeader& header) const;

    bool HasVps(uint32_t id) const { return id < m_vps.size() && m_vps[id].present; }
    bool HasSps(uint32_t id) const { return id < m_sps.size() && m_sps[id].present; }
    bool HasPps(uint32_t id) const { return id < m_pps.size() && m_pps[id].present; }
    bool HasAnyPps() const;
    const H265SpsRecord* GetSps(uint32_t id) const { return HasSps(id) ? &m_sps[id] : nullptr; }
    const H265PpsRecord* GetPps(uint32_t id) const { return HasPps(id) ? &m_pps[id] : nullptr; }

    // pic_width/height_in_luma_samples of the SPS of that id (the lowest id
    // held without one); 0 when none is held.
    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    uint32_t GetWidth(uint32_t spsId) const;
    uint32_t GetHeight(uint32_t spsId) const;
    uint8_t GetSubWidthC() const { return m_subWidthC; }
    uint8_t GetSubHeightC() const { return m_subHeightC; }

    uint32_t m_frameRate = 30;
    bool m_frameRateKnown = false;

private:
    bool ParseProfileTierLevel(BitReader& reader, bool profilePresentFlag, uint32_t maxNumSubLayersMinus1);
    bool ParseScalingListData(BitReader& reader);
    bool ParseShortTermRefPicSets(BitReader& reader, uint32_t count);
    bool ParseVui(BitReader& reader, H265SpsRecord& sps);
    void TakeFrameRate(uint32_t numUnitsInTick, uint32_t timeScale);
    const H265SpsRecord* FirstSps() const;

    std::vector<H265VpsRecord> m_vps;
    std::vector<H265SpsRecord> m_sps;
    std::vector<H265PpsRecord> m_pps;
    uint8_t m_subWidthC = 1;
    uint8_t m_subHeightC = 1;
};
