/*
 * Cuts a camera reply into lines of limited number and length, and builds the image source part of
 * camera URLs.
 */
#include "control/ptz/PtzReply.h"

namespace ptz
{

// "a\r\n\r\nb" gives "a" and "b". A null reply gives no lines.
std::vector<std::string> SplitReplyLines(const char* reply, unsigned length)
{
    std::vector<std::string> lines;
    if (reply == nullptr)
        return lines;
    std::string line;
    bool overlong = false;
    for (unsigned i = 0; i < length && reply[i] != '\0'; ++i)
    {
        const char c = reply[i];
        if (c == '\r' || c == '\n')
        {
            // The start of an overlong line is still in the buffer and must be emptied here, or it
            // would run into the next line.
            if (overlong)
            {
                line.clear();
                overlong = false;
                continue;
            }
            if (!line.empty())
            {
                if (lines.size() >= kMaxReplyLines)
                    return lines;
                lines.push_back(line);
                line.clear();
            }
            continue;
        }
        // A line of exactly kMaxReplyLineLength characters is kept; one more marks it as overlong.
        if (line.size() >= kMaxReplyLineLength)
            overlong = true;
        else
            line.push_back(c);
    }
    // The last line may come without a line end.
    if (!overlong && !line.empty() && lines.size() < kMaxReplyLines)
        lines.push_back(line);
    return lines;
}

// The id is appended as it stands, without URL encoding.
std::string ImageSourceSuffix(const std::string& imageSourceId)
{
    if (imageSourceId.empty())
        return std::string();
    return "&ImageSourceId=" + imageSourceId;
}

} // namespace ptz
