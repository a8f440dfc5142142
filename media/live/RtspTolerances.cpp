/*
 * Tells whether a message opens with an RTSP request line such as "OPTIONS * RTSP/1.0", looking at
 * its first line only.
 */
#include "media/live/RtspTolerances.h"

namespace transport
{
namespace tolerance
{

bool IsIgnoredServerRequest(const uint8_t* data, uint32_t length)
{
    uint32_t end = 0;
    while (end < length && data[end] != '\r' && data[end] != '\n')
        ++end;
    const std::string line(reinterpret_cast<const char*>(data), end);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0)
        return false;
    // A response stops here, since the '/' in "RTSP/1.0" is no method character.
    for (std::size_t i = 0; i < sp1; ++i)
        if (!((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '_'))
            return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    return sp2 != std::string::npos && sp2 > sp1 + 1 && line.compare(sp2 + 1, 7, "RTSP/1.") == 0;
}

}  // namespace tolerance
}  // namespace transport
