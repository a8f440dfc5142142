#pragma once
// Base64 encoding (RFC 4648 alphabet, '=' padding) of the RTSP-over-HTTP
// tunnel: every text the tunnel's POST carries and the session cookie.

#include <cstdint>
#include <string>

namespace ipcam
{

// Encodes length bytes of in into out. Returns the length the encoding
// needs: 4 characters per started group of 3 bytes and, with a lineLength
// above 0, a CR LF after every lineLength characters but the last line.
// With out null only the length is computed. *error (when given) becomes 0,
// or 1 when the needed length exceeds outSize; then nothing is written and
// the result is 0.
uint32_t Base64Encode(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outSize, uint32_t lineLength,
                      uint32_t* error);

// The text form without line breaks.
std::string Base64Encode(const uint8_t* in, uint32_t length);
inline std::string Base64Encode(const std::string& bytes)
{
    return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

} // namespace ipcam
