#pragma once
// H.264 NAL units (one per call, header byte first, no start code) into
// access units in byte-stream form, with SPS and PPS in front of key frames.

#include <cstdint>
#include <string>
#include <vector>

#include "media/payload/AccessUnitPacketHandler.h"
#include "media/payload/H264SpsParser.h"

class H264PacketHandler : public AccessUnitPacketHandler
{
public:
    explicit H264PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer);

    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
    uint32_t EstimateBufferSize(uint32_t width, uint32_t height) override;
    EFrameType SliceTypeToFrameType(uint32_t sliceType) override;

    // The "sprop-parameter-sets" value of the subsession.
    void SetSpropParameterSets(const char* text, uint32_t length);

    // Stored parameter sets by id (empty slots for ids never seen).
    const std::vector<std::vector<uint8_t>>& GetSpsList() const { return m_sps; }
    const std::vector<std::vector<uint8_t>>& GetPpsList() const { return m_pps; }
    const std::vector<std::vector<uint8_t>>& GetSdpParameterSets() const { return m_sdpParameterSets; }
    const H264SpsParser& GetSpsParser() const { return m_spsParser; }

private:
    void InsertParameterSets(QV::IMediaFrame& frame) override;
    void OnKeyFrameStarted(QV::IMediaFrame& frame) override;
    // Picture size and rate from the SPS in a byte-stream buffer.
    void UpdateVideoFormat(const uint8_t* data, uint32_t length);
    void StoreParameterSet(const uint8_t* unit, uint32_t length);
    void StoreSps(const uint8_t* unit, uint32_t length);
    void AddPps(const uint8_t* unit, uint32_t length);
    uint32_t HandleByteStream(const uint8_t* data, uint32_t length, uint64_t time);
    static EFrameType MapSliceType(uint32_t sliceType);

    std::vector<std::vector<uint8_t>> m_sps;  // by seq_parameter_set_id
    std::vector<std::vector<uint8_t>> m_pps;  // by pic_parameter_set_id
    std::vector<std::vector<uint8_t>> m_sdpParameterSets;
    H264SpsParser m_spsParser;
};
