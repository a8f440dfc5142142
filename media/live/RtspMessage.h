#pragma once
// RTSP message pieces: the response parser, the Transport and Session
// headers, and URL helpers. Pure functions, no sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transport
{

constexpr std::size_t kMaxRtspHeaders = 64;
constexpr std::size_t kMaxRtspHeaderLine = 8192;
// Session time-out when the server's Session header names none (RFC 2326 12.37).
constexpr unsigned kDefaultSessionTimeoutSeconds = 60;

struct SRtspResponse
{
    int statusCode = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // First header of that name (case-insensitive), null when absent.
    const std::string* Header(const char* name) const;
    // Every header of that name, in order.
    std::vector<std::string> Headers(const char* name) const;
    int CSeq() const;  // -1 when absent or not a number
};

// Parses one complete response (head and Content-Length body, as
// RtpDeInterleave hands it over; both read the head with ScanRtspHead). False,
// with a reason in *error, for anything that is not "RTSP/1.x NNN reason": a
// request from the server, a bad status line, a header line without ':', too
// many or too long headers, an unreadable Content-Length, a body shorter than
// Content-Length.
bool ParseRtspResponse(const uint8_t* data, std::size_t length, SRtspResponse& out, std::string* error = nullptr);
// Prints a parsed response back (for tests and fuzzing).
std::string FormatRtspResponse(const SRtspResponse& response);

struct SRtspTransport
{
    bool tcp = false;  // RTP/AVP/TCP
    bool unicast = true;
    bool haveInterleaved = false;
    uint16_t interleavedRtp = 0, interleavedRtcp = 0;
    bool haveClientPort = false;
    uint16_t clientRtpPort = 0, clientRtcpPort = 0;
    bool haveServerPort = false;
    uint16_t serverRtpPort = 0, serverRtcpPort = 0;
    bool haveSsrc = false;
    uint32_t ssrc = 0;
    std::string destination;  // parsed, never used to send
    std::string mode;
};

// Parses the first transport spec of a Transport header value. False when it
// is not RTP/AVP or a number is malformed or out of range.
bool ParseTransportHeader(const std::string& value, SRtspTransport& out);
std::string BuildTransportHeader(const SRtspTransport& transport);

// "id;timeout=N": id (at most 256 characters of [A-Za-z0-9$-_.+]) and the
// time-out; timeout 0 when absent (the client then uses the default).
bool ParseSessionHeader(const std::string& value, std::string& id, unsigned& timeout);

// A request URI may go on an RTSP request line: no control characters, no
// spaces, not empty, at most 4096 characters.
bool IsSafeRequestUri(const std::string& uri);
// Header, parameter and SDP values: without leading spaces and tabs, nor
// trailing spaces, tabs and CRs.
std::string TrimBlanks(const std::string& s);
// The URL without "user:password@".
std::string StripUrlCredentials(const std::string& url);
// Resolves a control attribute against a base URL (RFC 2326 C.1.1): "*" or
// empty gives base; an absolute rtsp:// URL stays; otherwise it is appended
// to base with exactly one '/' between them.
std::string ResolveControlUrl(const std::string& base, const std::string& control);

}  // namespace transport
