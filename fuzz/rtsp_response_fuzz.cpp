// RTSP response parser, Transport and Session headers: what is accepted
// prints back and parses again to the same thing, and the head scanner that
// framing uses reads an accepted response with the body the parser took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/live/RtspHead.h"
#include "media/live/RtspMessage.h"

using namespace transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SRtspResponse r;
    std::string error;
    if (ParseRtspResponse(data, size, r, &error))
    {
        if (r.statusCode < 100 || r.statusCode > 999 || r.headers.size() > kMaxRtspHeaders || r.body.size() > size)
            abort();
        // The head framing would read: complete, announcing the body read.
        const SRtspHead head = ScanRtspHead(data, size);
        if (head.state != SRtspHead::kComplete || !head.contentLengthReadable ||
            head.contentLength != r.body.size() || head.MessageLength() > size)
            abort();
        const std::string again = FormatRtspResponse(r);
        SRtspResponse r2;
        if (!ParseRtspResponse(reinterpret_cast<const uint8_t*>(again.data()), again.size(), r2))
            abort();
        if (r2.statusCode != r.statusCode || r2.body != r.body)
            abort();
        for (const auto& h : r.headers)
        {
            SRtspTransport t;
            if (ParseTransportHeader(h.second, t))
            {
                SRtspTransport t2;
                if (!ParseTransportHeader(BuildTransportHeader(t), t2))
                    abort();
                if (t2.tcp != t.tcp || t2.interleavedRtp != t.interleavedRtp ||
                    t2.serverRtpPort != t.serverRtpPort || t2.serverRtcpPort != t.serverRtcpPort ||
                    t2.clientRtpPort != t.clientRtpPort || t2.ssrc != t.ssrc)
                    abort();
            }
            std::string id;
            unsigned timeout = 0;
            if (ParseSessionHeader(h.second, id, timeout) && (id.empty() || id.size() > 256 || !IsSafeRequestUri(id)))
                abort();
        }
    }
    else if (error.empty())
        abort();
    return 0;
}
