#pragma once
// MPEG-4 Visual RTP payload format (RFC 6416, "MP4V-ES"): the payloads of
// one frame (same RTP timestamp) are joined up to the packet with the marker
// bit. A frame with a lost packet, or one whose timestamp changes before its
// marker arrived, is dropped.

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpFragmentAssembly.h"

namespace transport
{

class CMpeg4VisualDepacketiser : public IRtpDepacketiser
{
public:
    bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) override;
    void Reset() override
    {
        m_frame.Drop();
        m_skipToMarker = false;
    }

private:
    CRtpFragmentAssembly m_frame;
    bool m_skipToMarker = false; // a packet of the current frame was lost
};

} // namespace transport
