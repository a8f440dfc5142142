/*
 * Walks a received byte range, passing RTSP messages and '$' frames to the handlers in stream
 * order. Anything incomplete stops the walk, so the caller keeps the bytes from the returned
 * pointer and calls again once more have arrived. Handlers get pointers into that same range.
 */
#include "media/live/RtpDeInterleave.h"

#include <cstddef>

#include "media/live/RtspHead.h"

namespace transport
{

const uint8_t* RtpDeInterleave(const uint8_t* begin, const uint8_t* end, const TextHandler& onText,
                               const ChannelHandler& onRtcp, const ChannelHandler& onRtp, bool* overflow)
{
    if (overflow)
        *overflow = false;
    const uint8_t* p = begin;
    while (p < end)
    {
        if (*p == '\r' || *p == '\n')
        {
            ++p;
            continue;
        }
        const std::size_t avail = static_cast<std::size_t>(end - p);
        if (*p == '$')
        {
            if (avail < 4)
                return p;
            const uint8_t channel = p[1];
            // The four header bytes are not part of length: 0x01 0x02 means 258 bytes of payload
            // and 262 to advance.
            const uint32_t length = (static_cast<uint32_t>(p[2]) << 8) | p[3];
            if (avail < 4u + length)
                return p;
            if (channel & 1)
            {
                if (onRtcp)
                    onRtcp(channel, p + 4, length);
            }
            else if (onRtp)
                onRtp(channel, p + 4, length);
            p += 4 + length;
            continue;
        }
        const SRtspHead head = ScanRtspHead(p, avail);
        if (head.state == SRtspHead::kIncomplete)
            return p;
        if (head.state == SRtspHead::kTooLarge)
        {
            if (overflow)
                *overflow = true;
            return end;
        }
        const std::size_t total = head.MessageLength();
        // A missing part of the body leaves p at the head, so that is scanned again next time.
        if (avail < total)
            return p;
        if (onText)
            onText(p, static_cast<uint32_t>(total));
        p += total;
    }
    return p;
}

}  // namespace transport
