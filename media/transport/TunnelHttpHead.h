#pragma once
// What the tunnel reads of its GET's response heads: the status line as a
// record, the header lines as a map (names compared without regard to
// case, the first value of a name kept), and the schemes a challenge offers.

#include "foundation/util/StringUtil.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ipcam
{

// One HTTP or RTSP status line ("HTTP/1.1 200 OK", "RTSP/1.0 200 OK").
struct ResponseStatus
{
    ResponseStatus() = default;
    // Reads the line up to its first CR LF. A line without CR LF, without a
    // space, or without a version word leaves the record as constructed
    // (code 0). A line without a reason phrase ("HTTP/1.1 200") is taken with
    // an empty reason.
    ResponseStatus(const char* line, uint32_t length);

    int protocol = 0;   // 0 HTTP, 1 RTSP (other names stay 0)
    int version = 0;    // 0 "1.0", 1 "1.1" (other versions stay 0)
    uint16_t code = 0;  // leading digits of the code word, kept in 16 bits
    std::string reason;
};

// Header names in any letter case.
typedef std::map<std::string, std::string, SNoCaseLess> HttpHeaderMap;

// A raw header line (CR LF included) as a status line: longer than 13
// bytes and beginning with "HTTP/" or "RTSP/".
bool IsStatusLine(const char* line, uint32_t length);

// A raw header line as name and value: CR and LF removed wherever they
// stand, split at the first ':', the value trimmed of white space at both
// ends, the name kept as received. False for a line without ':'.
bool SplitHeaderLine(const char* line, uint32_t length, std::string& name, std::string& value);

// The authentication schemes a WWW-Authenticate value names, in order
// ("Digest realm=\"a\", nonce=\"b\", Basic realm=\"a\"" gives Digest and
// Basic): every comma-separated part (commas inside quotes do not count)
// whose first word is a token (a name without '=', quotes or separators)
// begins a challenge.
std::vector<std::string> ChallengeSchemes(const std::string& value);

} // namespace ipcam
