#pragma once
// Splits the bytes of an RTSP connection into RTSP messages and '$' frames
// (RFC 2326 10.12): what the TCP transports, the HTTP tunnel and the RTSP
// client each run over what they received.

#include <cstdint>
#include <functional>

namespace transport
{

typedef std::function<void(const uint8_t* data, uint32_t length)> TextHandler;
typedef std::function<void(uint8_t channel, const uint8_t* data, uint32_t length)> ChannelHandler;

// Splits [begin, end) into complete RTSP messages (their length as
// ScanRtspHead reads it: head plus Content-Length body) and '$' frames.
// Odd channels go to onRtcp, even ones to onRtp; a handler may be empty.
// Returns the first byte not consumed (start of an incomplete message).
// A message head or body past kMaxRtspMessageBytes sets *overflow (when
// given) and returns end: the caller must drop the connection's bytes.
// Stray CR/LF between messages are skipped.
const uint8_t* RtpDeInterleave(const uint8_t* begin, const uint8_t* end, const TextHandler& onText,
                               const ChannelHandler& onRtcp, const ChannelHandler& onRtp, bool* overflow = nullptr);

}  // namespace transport
