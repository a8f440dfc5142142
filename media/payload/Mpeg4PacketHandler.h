#pragma once
// Whole MPEG-4 Visual frames (one per call). The stream's configuration
// headers (visual object sequence, visual object, video object layer) are
// kept and put in front of key frames that come without them.

#include <cstdint>
#include <vector>

#include "media/payload/MediaSessionPacketHandler.h"

class Mpeg4PacketHandler : public VideoMediaSessionPacketHandler
{
public:
    explicit Mpeg4PacketHandler(QVRTSP::IMediaBuffer* mediaBuffer);

    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
    uint32_t EstimateBufferSize(uint32_t width, uint32_t height) override;
    // vop_coding_type (top two bits of the VOP header byte) + 1.
    EFrameType SliceTypeToFrameType(uint32_t value) override;

    // The SDP "config" parameter: hex, two digits per byte.
    void SetConfigFromHex(const char* text, uint32_t length);
    // Position of the last byte of the last 00 00 01 B2 in the buffer, or 0.
    uint32_t FindUserDataStart(uint32_t length);

    const std::vector<uint8_t>& GetConfig() const { return m_config; }
    uint32_t GetConfigSize() const { return m_configSize; }

private:
    // First start code at positions from..to whose code passes the test.
    template <typename Test>
    bool FindStartCode(const uint8_t* data, uint32_t from, uint32_t to, Test test, uint32_t& position) const;
    void StoreConfig(uint32_t size);
    // Puts the configuration in front of the frame; false when there is no
    // configuration or the buffer has no room for both.
    bool PrependConfig(uint32_t& length);
    void UpdateVideoFormat(const uint8_t* data, uint32_t length);

    std::vector<uint8_t> m_config;
    uint32_t m_configSize = 0;
};
