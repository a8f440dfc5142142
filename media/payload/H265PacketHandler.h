#pragma once
// H.265 NAL units (one per call, two-byte header first, no start code) into
// access units in byte-stream form, with VPS, SPS and PPS in front of every
// key (IRAP) picture.

#include <cstdint>
#include <vector>

#include "media/payload/AccessUnitPacketHandler.h"
#include "media/payload/H265ParameterSetParser.h"

namespace ipcam
{

class H265PacketHandler : public AccessUnitPacketHandler
{
public:
    explicit H265PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer);

    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
    uint32_t EstimateBufferSize(uint32_t width, uint32_t height) override;
    // Not used by this handler: frame types come from the NAL unit type.
    EFrameType SliceTypeToFrameType(uint32_t sliceType) override;

    // One "sprop-vps", "sprop-sps" or "sprop-pps" value.
    void AddSpropParameterSets(const char* text, uint32_t length);

    const std::vector<std::vector<uint8_t>>& GetVpsList() const { return m_vps; }
    const std::vector<std::vector<uint8_t>>& GetSpsList() const { return m_sps; }
    const std::vector<std::vector<uint8_t>>& GetPpsList() const { return m_pps; }
    const H265ParameterSetParser& GetParser() const { return m_parser; }
    const H265SliceHeader& GetSliceHeader() const { return m_sliceHeader; }

private:
    void InsertParameterSets(QV::IMediaFrame& frame) override;
    void StoreParameterSet(const uint8_t* unit, uint32_t length);
    void StoreVps(const uint8_t* unit, uint32_t length);
    void StoreSps(const uint8_t* unit, uint32_t length);
    void StorePps(const uint8_t* unit, uint32_t length);
    static EFrameType MapSliceType(uint32_t nalUnitType, uint32_t sliceType);

    H265SliceHeader m_sliceHeader;
    std::vector<std::vector<uint8_t>> m_sps;  // by sps_seq_parameter_set_id
    std::vector<std::vector<uint8_t>> m_vps;  // by vps_video_parameter_set_id
    std::vector<std::vector<uint8_t>> m_pps;  // by pps_pic_parameter_set_id
    H265ParameterSetParser m_parser;
};

} // namespace ipcam
