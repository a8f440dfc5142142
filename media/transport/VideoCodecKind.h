/*
 * Gives the video codecs fixed signed numbers, with -1 for unknown and a gap at 1 to 3, and
 * converts between number, name and index.
 */
#pragma once
// Video codec kinds by name.

#include <cstdint>
#include <string>

enum VideoCodecKind : int32_t
{
    VideoCodecKindUnknown = -1,
    VideoCodecKindJpeg = 0,
    VideoCodecKindMpeg4 = 4,
    VideoCodecKindH264 = 5,
    VideoCodecKindH265 = 6,
};

VideoCodecKind VideoCodecKindFromName(const std::string& name);
void VideoCodecKindName(VideoCodecKind kind, std::string& out);
VideoCodecKind VideoCodecKindAt(uint32_t index);
void VideoCodecNameAt(uint32_t index, std::string& out);
