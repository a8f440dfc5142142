#pragma once
// MPEG-4 elementary streams over RTP (RFC 3640, "MPEG4-GENERIC"), as used
// for AAC. The AU-header section is read with the field sizes of the SDP
// format parameters (sizelength, indexlength, indexdeltalength,
// ctsdeltalength, dtsdeltalength, randomaccessindication,
// streamstateindication, auxiliarydatasizelength, constantsize,
// constantduration); every access unit becomes one unit of its own, with the
// RTP timestamp advanced by the AU-index(-delta) times the unit duration
// (constantduration, else 1024 samples). An access unit larger than its
// packet is reassembled from the following packets; one with a missing piece
// is dropped.

#include <cstdint>

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpFragmentAssembly.h"

namespace transport
{

struct SMpeg4GenericConfig
{
    uint32_t sizeLength = 0;
    uint32_t indexLength = 0;
    uint32_t indexDeltaLength = 0;
    uint32_t ctsDeltaLength = 0;
    uint32_t dtsDeltaLength = 0;
    bool randomAccessIndication = false;
    uint32_t streamStateIndication = 0;
    uint32_t auxiliaryDataSizeLength = 0;
    uint32_t constantSize = 0;
    uint32_t constantDuration = 0;

    // Reads the format parameters (keys in lower case). False when a field
    // size is out of range (more than 32 bits); the config then stays usable
    // but every packet counts as bad.
    bool FromFmtp(const std::map<std::string, std::string>& fmtp);
};

// Largest access unit accepted (AU-size is at most 16 bits in practice).
constexpr uint32_t kMpeg4GenericMaxAuBytes = 65535;

class CMpeg4GenericDepacketiser : public IRtpDepacketiser
{
public:
    explicit CMpeg4GenericDepacketiser(const SMpeg4GenericConfig& config, bool valid = true)
        : m_config(config), m_valid(valid), m_fragment(kMpeg4GenericMaxAuBytes)
    {
    }

    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override;
    void Reset() override { m_fragment.Drop(); }

private:
    SMpeg4GenericConfig m_config;
    bool m_valid;
    CRtpFragmentAssembly m_fragment;
    uint32_t m_fragmentSize = 0; // AU-size of the unit being reassembled
};

} // namespace transport
