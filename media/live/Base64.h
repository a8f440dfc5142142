#pragma once
// Base64 decoding (RFC 4648 alphabet) for texts the RTSP layer receives, such
// as the parameter-set attributes of an SDP description.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decodes length characters of text into out (replaced). Spaces, tabs and line
// breaks are skipped; '=' ends the data; a last group of a single character
// carries no whole byte and is ignored. With trimTrailingZeros, zero bytes at
// the end of the result are removed (parameter sets never end in a zero byte,
// so this undoes zero padding some encoders add). Returns false, with out
// empty, when the text holds a character outside the alphabet or text is null
// with a non-zero length.
bool base64Decode(const char* text, std::size_t length, std::vector<uint8_t>& out,
                  bool trimTrailingZeros = true);

// The same for a whole string; an invalid text gives an empty result.
std::vector<uint8_t> base64Decode(const std::string& text, bool trimTrailingZeros = true);
