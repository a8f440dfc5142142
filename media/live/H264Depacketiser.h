#pragma once
// H.264 RTP payload format (RFC 6184), non-interleaved mode: single NAL unit
// packets, STAP-A aggregates and FU-A fragments. Each unit is one NAL unit
// without start code. A fragmented NAL unit that misses a fragment (a packet
// lost inside it, an end without a start, a start before the previous end, a
// timestamp change inside it) is dropped as a whole.

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpFragmentAssembly.h"

namespace transport
{

class CH264Depacketiser : public IRtpDepacketiser
{
public:
    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override;
    void Reset() override { m_fragment.Drop(); }

private:
    bool PushStapA(const SRtpPayload& payload, CRtpUnitQueue& out);
    bool PushFuA(const SRtpPayload& payload, CRtpUnitQueue& out);

    CRtpFragmentAssembly m_fragment;
};

} // namespace transport
