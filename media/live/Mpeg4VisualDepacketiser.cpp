/*
 * Joins the payloads of one timestamp into a frame and queues it at the marker. Two states carry
 * over between packets: the frame being built and m_skipToMarker, which makes Push reject what is
 * left of a spoiled frame.
 */
#include "media/live/Mpeg4VisualDepacketiser.h"

namespace transport
{

bool CMpeg4VisualDepacketiser::Push(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.data == nullptr || payload.size == 0)
        return false;
    bool ok = true;
    if (m_frame.Active() && (payload.lossBefore || payload.timestamp != m_frame.Timestamp()))
    {
        const bool lost = payload.lossBefore && payload.timestamp == m_frame.Timestamp();
        m_frame.Drop();
        ok = false;
        // A loss inside the frame spoils the rest of it; a new timestamp
        // starts a new frame at once.
        m_skipToMarker = lost;
    }
    else if (m_skipToMarker && payload.timestamp != m_frame.Timestamp())
    {
        m_skipToMarker = false;
    }
    if (m_skipToMarker)
    {
        if (payload.marker)
            m_skipToMarker = false;
        return false;
    }
    if (!m_frame.Active())
        m_frame.Start(payload.timestamp, payload.lossBefore ? kRtpUnitAfterLoss : 0u);
    if (!m_frame.Append(payload.data, payload.size))
    {
        // With the marker on this packet the frame is already over, so there is nothing left to
        // skip and the next packet may start a new one.
        m_skipToMarker = !payload.marker;
        return false;
    }
    if (payload.marker)
        m_frame.Finish(out, kRtpUnitEndOfFrame);
    return ok;
}

} // namespace transport
