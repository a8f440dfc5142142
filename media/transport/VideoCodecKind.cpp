/*
 * Converts between codec names, VideoCodecKind values and table indexes; anything not recognised
 * becomes VideoCodecKindUnknown, whose name is "INVALID".
 */
#include "media/transport/VideoCodecKind.h"

// Letter case must match. Some names share a kind, so the way back is not exact: "H263" returns as
// "H264" and "MP4V-ES" as "MPEG4".
VideoCodecKind VideoCodecKindFromName(const std::string& name)
{
    if (name == "H265")
        return VideoCodecKindH265;
    if (name == "H264" || name == "H263")
        return VideoCodecKindH264;
    if (name == "MPEG4" || name == "MP4V-ES")
        return VideoCodecKindMpeg4;
    if (name == "JPEG")
        return VideoCodecKindJpeg;
    return VideoCodecKindUnknown;
}

void VideoCodecKindName(VideoCodecKind kind, std::string& out)
{
    switch (kind)
    {
    case VideoCodecKindJpeg: out = "JPEG"; break;
    case VideoCodecKindMpeg4: out = "MPEG4"; break;
    case VideoCodecKindH264: out = "H264"; break;
    case VideoCodecKindH265: out = "H265"; break;
    default: out = "INVALID"; break;
    }
}

VideoCodecKind VideoCodecKindAt(uint32_t index)
{
    // Each known kind sits at the index equal to its value; 1 to 3 are gaps.
    static const VideoCodecKind kTable[7] = {VideoCodecKindJpeg,    VideoCodecKindUnknown, VideoCodecKindUnknown,
                                             VideoCodecKindUnknown, VideoCodecKindMpeg4,   VideoCodecKindH264,
                                             VideoCodecKindH265};
    return index < 7 ? kTable[index] : VideoCodecKindUnknown;
}

void VideoCodecNameAt(uint32_t index, std::string& out)
{
    VideoCodecKindName(VideoCodecKindAt(index), out);
}
