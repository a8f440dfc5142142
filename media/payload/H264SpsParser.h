#pragma once
// Reads H.264 sequence parameter sets (seq_parameter_set_data and the VUI up
// to its timing information) for the picture size and frame rate.

#include <cstdint>

#include "media/payload/BitReader.h"

// Standard ranges.
constexpr uint32_t kH264MaxSpsId = 31;
constexpr uint32_t kH264MaxPpsId = 255;
constexpr uint32_t kH264MaxRefFramesInPocCycle = 255;

struct SH264SpsFields
{
    uint32_t profile_idc = 0;
    uint32_t constraint_set_flags = 0;  // constraint_set0..3 and the four bits after them
    uint32_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 1;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t qpprime_y_zero_transform_bypass_flag = 0;
    uint32_t seq_scaling_matrix_present_flag = 0;
    uint8_t seq_scaling_list_present_flag[12] = {};
    uint8_t scaling_list_4x4[6][16] = {};
    uint8_t scaling_list_8x8[6][64] = {};
    uint8_t use_default_scaling_matrix[12] = {};
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    int32_t offset_for_ref_frame[16] = {};
    uint32_t max_num_ref_frames = 0;
    uint32_t gaps_in_frame_num_value_allowed_flag = 0;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    uint32_t frame_mbs_only_flag = 1;
    uint32_t mb_adaptive_frame_field_flag = 0;
    uint32_t direct_8x8_inference_flag = 0;
    uint32_t frame_cropping_flag = 0;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
    uint32_t vui_parameters_present_flag = 0;
};

class H264SpsParser
{
public:
    // Parses every SPS in a byte-stream buffer up to the first slice.
    void ParseAccessUnit(const uint8_t* data, uint32_t length);
    // reader stands after the NAL header byte. False, with the fields kept,
    // when the SPS is out of range or ends before its picture size.
    bool ParseSps(BitReader& reader);

    // Luma size after cropping; 0 when the fields give none.
    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    const SH264SpsFields& Fields() const { return m_fields; }

    bool m_spsSeen = false;
    uint32_t m_frameRate = 30;
    bool m_frameRateKnown = false;

private:
    SH264SpsFields m_fields;
};

// True when a profile carries chroma_format_idc and the scaling fields.
bool H264ProfileHasChromaInfo(uint32_t profileIdc);
// The seq_parameter_set_id of an SPS NAL unit / pic_parameter_set_id of a PPS
// NAL unit (header byte included); false when it is missing or out of range.
bool H264ReadSpsId(const uint8_t* unit, uint32_t length, uint32_t& id);
bool H264ReadPpsId(const uint8_t* unit, uint32_t length, uint32_t& id);
