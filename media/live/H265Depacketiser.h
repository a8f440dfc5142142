#pragma once
// H.265 RTP payload format (RFC 7798): single NAL unit packets, aggregation
// packets (AP) and fragmentation units (FU). Each unit is one NAL unit (two
// header bytes first) without start code. With sprop-max-don-diff above 0
// the decoding-order fields (DONL, DOND) are skipped; units still leave in
// transmission order. PACI packets are not supported and count as bad.
// A fragmented unit with a missing fragment is dropped as a whole.

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpFragmentAssembly.h"

namespace transport
{

class CH265Depacketiser : public IRtpDepacketiser
{
public:
    explicit CH265Depacketiser(bool donFields = false) : m_donFields(donFields) {}

    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override;
    void Reset() override { m_fragment.Drop(); }

private:
    bool PushAggregate(const SRtpPayload& payload, CRtpUnitQueue& out);
    bool PushFragment(const SRtpPayload& payload, CRtpUnitQueue& out);

    CRtpFragmentAssembly m_fragment;
    bool m_donFields;
};

} // namespace transport
