#pragma once
// The one reading of an RTSP message head that framing and parsing share.
//
// RtpDeInterleave cuts messages out of a byte stream with it, and
// ParseRtspResponse reads every message it is handed with it again, so a
// message's length, and whether its Content-Length can be read at all, are
// decided by one rule in one place: a head that framing passes on reaches
// the parser with the same length, and one the parser must refuse (an
// unreadable Content-Length) is refused there with its reason, which the
// RTSP client logs.
//
// The rules:
//   - a line ends in LF, a CR before it belongs to the line end; the head
//     ends with the first empty line;
//   - the head is found within kMaxRtspMessageBytes, and head plus body
//     must fit them (otherwise: too large);
//   - Content-Length is the first header line (not the start line) whose
//     name is "Content-Length" in any letter case, directly followed by ':';
//     its value, spaces and tabs around it aside, must be decimal digits
//     only and must not continue on a folded line. Anything else makes it
//     unreadable: the message is then the head alone, and the parser
//     refuses it ("bad Content-Length").

#include <cstddef>
#include <cstdint>

namespace transport
{

struct SRtspHead
{
    enum EState
    {
        kIncomplete,  // no end of head yet: more bytes are needed
        kComplete,
        kTooLarge,    // head, or head and announced body, beyond kMaxRtspMessageBytes
    };
    EState state = kIncomplete;
    std::size_t headLength = 0;      // bytes up to and including the empty line
    uint32_t contentLength = 0;      // the body the head announces (0: none, or unreadable)
    bool contentLengthReadable = true;

    // Head and body as the head announces them (complete heads only).
    std::size_t MessageLength() const { return headLength + contentLength; }
};

// Reads the head at the start of [data, data + length).
SRtspHead ScanRtspHead(const uint8_t* data, std::size_t length);

}  // namespace transport
