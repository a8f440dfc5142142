#include "media/live/RtspHead.h"

#include "media/live/ITransport.h"

namespace transport
{

namespace
{

bool IsBlank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// The line [begin, end) names the Content-Length header.
bool NamesContentLength(const uint8_t* begin, const uint8_t* end)
{
    static const char kName[] = "content-length:";
    const std::size_t n = sizeof kName - 1;
    if (static_cast<std::size_t>(end - begin) < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
    {
        uint8_t c = begin[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
        if (c != static_cast<uint8_t>(kName[i]))
            return false;
    }
    return true;
}

// The value [begin, end) as a decimal number; false when it is none.
// Values beyond the message limit stay beyond it (capped, not wrapped).
bool ReadLength(const uint8_t* begin, const uint8_t* end, uint64_t& value)
{
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    if (begin == end)
        return false;
    value = 0;
    for (const uint8_t* p = begin; p < end; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        if (value <= kMaxRtspMessageBytes)
            value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return true;
}

}  // namespace

SRtspHead ScanRtspHead(const uint8_t* data, std::size_t length)
{
    SRtspHead head;
    const std::size_t scan = length < kMaxRtspMessageBytes ? length : kMaxRtspMessageBytes;
    bool startLine = true;
    bool haveLength = false;
    bool lengthLineLast = false;  // the line before was the deciding Content-Length line
    uint64_t announced = 0;
    std::size_t pos = 0;
    while (pos < scan)
    {
        std::size_t eol = pos;
        while (eol < scan && data[eol] != '\n')
            ++eol;
        if (eol >= scan)
            break;
        const uint8_t* begin = data + pos;
        const uint8_t* end = data + eol;
        if (end > begin && end[-1] == '\r')
            --end;
        pos = eol + 1;
        if (begin == end && !startLine)
        {
            head.headLength = pos;
            if (!head.contentLengthReadable)
            {
                head.state = SRtspHead::kComplete;
                return head;
            }
            if (pos + announced > kMaxRtspMessageBytes)
            {
                head.state = SRtspHead::kTooLarge;
                return head;
            }
            head.contentLength = static_cast<uint32_t>(announced);
            head.state = SRtspHead::kComplete;
            return head;
        }
        if (startLine)
        {
            startLine = false;
            if (begin == end)
            {
                // An empty start line ends the head at once (nothing to read).
                head.headLength = pos;
                head.state = SRtspHead::kComplete;
                return head;
            }
            continue;
        }
        if (lengthLineLast && IsBlank(*begin))
            head.contentLengthReadable = false;  // the value goes on: no number we can trust
        lengthLineLast = false;
        if (!haveLength && NamesContentLength(begin, end))
        {
            haveLength = true;
            lengthLineLast = true;
            if (!ReadLength(begin + 15, end, announced))
                head.contentLengthReadable = false;
        }
    }
    head.state = length >= kMaxRtspMessageBytes ? SRtspHead::kTooLarge : SRtspHead::kIncomplete;
    return head;
}

}  // namespace transport
