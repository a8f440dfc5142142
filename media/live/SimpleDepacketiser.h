#pragma once
// Payload formats where each RTP payload is one unit as it stands: PCMU,
// PCMA, G726-32, L16 (RFC 3551), metadata documents and every codec without
// a format of its own.

#include "media/live/RtpDepacketiser.h"

namespace transport
{

class CSimpleDepacketiser : public IRtpDepacketiser
{
public:
    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override
    {
        if (payload.data == nullptr || payload.size == 0)
            return false;
        out.Push(payload.data, payload.size, payload.timestamp, PayloadUnitFlags(payload));
        return true;
    }
    void Reset() override {}
};

} // namespace transport
