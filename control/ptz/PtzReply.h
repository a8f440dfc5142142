#pragma once
// Small helpers the PTZ code shares: the lines of a camera reply and the
// image source suffix of camera URLs.

#include <cstddef>
#include <string>
#include <vector>

namespace ptz
{

// Most lines read from one PTZ reply and longest line kept; a camera that
// sends more is cut there.
constexpr std::size_t kMaxReplyLines = 4096;
constexpr std::size_t kMaxReplyLineLength = 4096;

// The reply cut into lines at every CR and LF (empty lines vanish). At most
// length bytes are read, and the text ends at a NUL. A line longer than
// kMaxReplyLineLength is dropped whole.
std::vector<std::string> SplitReplyLines(const char* reply, unsigned length);

// "&ImageSourceId=" and the id, or nothing for an empty id.
std::string ImageSourceSuffix(const std::string& imageSourceId);

} // namespace ptz
