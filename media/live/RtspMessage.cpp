/*
 * Turns the bytes of an RTSP response into a status code, a reason, a header list and a body, and
 * prints such a response back. ScanRtspHead settles where the head ends and how long the body is;
 * ParseRtspResponse then walks the lines within that bound and checks them one by one. The header
 * values it stores are plain text, in the form that the Transport and Session parsers take.
 * Nothing is kept between calls, and after a false return an output may be partly filled.
 */
#include "media/live/RtspMessage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"
#include "media/live/RtspHead.h"

namespace transport
{

namespace
{
// A whole decimal of ten digits at most, up to max.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t& value)
{
    // Ten characters are the width of 4294967295, the largest uint32_t. Leading zeros count too,
    // so an eleven-character text is refused whatever its value.
    const SIntegerRules rules{0, max, nullptr, false, false};
    return text.size() <= 10 && ReadInteger(text, rules, value);
}

// A lone port takes its successor as partner: "5000" gives 5000 and 5001, while 65535 has no
// successor and gives 65535 twice. The outputs are written only after both numbers are known, so a
// failure leaves them alone.
bool ParsePortPair(const std::string& text, uint16_t& a, uint16_t& b)
{
    const std::size_t dash = text.find('-');
    uint32_t first = 0, second = 0;
    if (!ParseUnsigned(text.substr(0, dash), 65535, first))
        return false;
    if (dash == std::string::npos)
        second = first + 1 > 65535 ? first : first + 1;
    else if (!ParseUnsigned(text.substr(dash + 1), 65535, second))
        return false;
    a = static_cast<uint16_t>(first);
    b = static_cast<uint16_t>(second);
    return true;
}

// Works as ParsePortPair does, but up to 255, because an interleaved frame carries its channel in
// one byte: "2" gives 2 and 3, "255" gives 255 twice.
bool ParseChannelPair(const std::string& text, uint16_t& a, uint16_t& b)
{
    const std::size_t dash = text.find('-');
    uint32_t first = 0, second = 0;
    if (!ParseUnsigned(text.substr(0, dash), 255, first))
        return false;
    if (dash == std::string::npos)
        second = first == 255 ? 255 : first + 1;
    else if (!ParseUnsigned(text.substr(dash + 1), 255, second))
        return false;
    a = static_cast<uint16_t>(first);
    b = static_cast<uint16_t>(second);
    return true;
}
}  // namespace

// The pointer leads into headers, so it holds only until that vector changes or the response is
// destroyed.
const std::string* SRtspResponse::Header(const char* name) const
{
    for (const auto& h : headers)
        if (EqualsNoCase(h.first, name))
            return &h.second;
    return nullptr;
}

std::vector<std::string> SRtspResponse::Headers(const char* name) const
{
    std::vector<std::string> out;
    for (const auto& h : headers)
        if (EqualsNoCase(h.first, name))
            out.push_back(h.second);
    return out;
}

int SRtspResponse::CSeq() const
{
    const std::string* v = Header("CSeq");
    uint32_t n = 0;
    // The cap keeps the number within int, so -1 can only mean failure.
    if (!v || !ParseUnsigned(*v, 0x7fffffff, n))
        return -1;
    return static_cast<int>(n);
}

bool ParseRtspResponse(const uint8_t* data, std::size_t length, SRtspResponse& out, std::string* error)
{
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    // Clearing out first keeps fields of an earlier response from surviving into this one, even
    // when parsing fails at once.
    out = SRtspResponse();
    if (data == nullptr || length == 0)
        return fail("empty message");
    // Where the head ends and what body it announces: the reading framing made.
    const SRtspHead head = ScanRtspHead(data, length);
    if (head.state == SRtspHead::kTooLarge)
        return fail("message beyond its size limit");
    const char* text = reinterpret_cast<const char*>(data);
    // An incomplete head is not refused yet: the whole input is then walked as head, so the line
    // checks can give a more exact reason before "head not terminated".
    const std::size_t headLength = head.state == SRtspHead::kComplete ? head.headLength : length;
    std::size_t pos = 0;
    // Lines end in CRLF or a bare LF.
    auto nextLine = [&](std::string& line) -> bool {
        if (pos >= headLength)
            return false;
        std::size_t start = pos;
        while (pos < headLength && text[pos] != '\n')
            ++pos;
        // A last line without LF is not handed out; pos has reached headLength by then, so later
        // calls return false too.
        if (pos >= headLength)
            return false;
        std::size_t end = pos;
        ++pos;
        if (end > start && text[end - 1] == '\r')
            --end;
        line.assign(text + start, end - start);
        return true;
    };
    std::string line;
    if (!nextLine(line))
        return fail("no status line");
    if (line.size() > kMaxRtspHeaderLine)
        return fail("status line too long");
    // In "RTSP/1.0 200 OK" the space is at index 8, the code at 9 to 11 and the reason from 13.
    // The size test must come before line[8] and substr(9, 3), which rely on it.
    if (line.compare(0, 7, "RTSP/1.") != 0 || line.size() < 12 || line[8] != ' ')
        return fail("not an RTSP/1.x response");
    uint32_t code = 0;
    // Whatever follows the three digits must be a space, so "2000" is refused; a bare "RTSP/1.0
    // 200" passes with an empty reason.
    if (!ParseUnsigned(line.substr(9, 3), 999, code) || code < 100 || (line.size() > 12 && line[12] != ' '))
        return fail("bad status code");
    out.statusCode = static_cast<int>(code);
    for (char c : line)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // Without the unsigned cast, bytes from 0x80 up would count as control characters where
        // char is signed. A CR inside the line is refused, since nextLine removes only the one
        // before LF.
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return fail("control character in the status line");
    }
    out.reason = line.size() > 13 ? TrimBlanks(line.substr(13)) : std::string();
    bool ended = false;
    while (nextLine(line))
    {
        if (line.empty())
        {
            // pos now stands just behind the empty line, where the body starts.
            ended = true;
            break;
        }
        if (line.size() > kMaxRtspHeaderLine)
            return fail("header line too long");
        for (char c : line)
        {
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return fail("control character in a header line");
        }
        // A line of blanks only lands here and does not end the head. A line with a leading blank
        // before any header falls through and is refused by the name checks.
        if ((line[0] == ' ' || line[0] == '\t') && !out.headers.empty())
        {
            out.headers.back().second += " " + TrimBlanks(line);  // folded continuation
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail("header line without name");
        for (std::size_t i = 0; i < colon; ++i)
            if (line[i] == ' ' || line[i] == '\t')
                return fail("header name with white space");
        // Tested before adding, so the 64th header is stored and the 65th fails. Folded lines do
        // not count, as they extend an existing entry.
        if (out.headers.size() >= kMaxRtspHeaders)
            return fail("too many headers");
        out.headers.emplace_back(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
    if (!ended)
        return fail("head not terminated");
    if (!head.contentLengthReadable)
        return fail("bad Content-Length");
    // pos is at most length, so the subtraction cannot wrap. Bytes beyond the announced body are
    // ignored.
    if (length - pos < head.contentLength)
        return fail("body shorter than Content-Length");
    out.body.assign(text + pos, head.contentLength);
    return true;
}

std::string FormatRtspResponse(const SRtspResponse& response)
{
    char status[32];
    std::snprintf(status, sizeof status, "RTSP/1.0 %03d", response.statusCode);
    std::string out = status;
    if (!response.reason.empty())
        out += " " + response.reason;
    out += "\r\n";
    for (const auto& h : response.headers)
    {
        // The length is written anew from the body below; copying the stored one could give two
        // headers that disagree.
        if (EqualsNoCase(h.first, "Content-Length"))
            continue;
        out += h.first + ": " + h.second + "\r\n";
    }
    if (!response.body.empty())
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

bool ParseTransportHeader(const std::string& value, SRtspTransport& out)
{
    out = SRtspTransport();
    std::string spec = value.substr(0, value.find(','));
    std::size_t pos = 0;
    bool first = true;
    // The <= lets an empty spec through once, so that the protocol check refuses it. After the
    // last part pos is spec.size() + 1, which ends the loop.
    while (pos <= spec.size())
    {
        std::size_t semi = spec.find(';', pos);
        if (semi == std::string::npos)
            semi = spec.size();
        const std::string part = TrimBlanks(spec.substr(pos, semi - pos));
        pos = semi + 1;
        if (first)
        {
            first = false;
            if (EqualsNoCase(part, "RTP/AVP") || EqualsNoCase(part, "RTP/AVP/UDP"))
                out.tcp = false;
            else if (EqualsNoCase(part, "RTP/AVP/TCP"))
                out.tcp = true;
            else
                return false;
            continue;
        }
        // A trailing or doubled ';' leaves an empty part.
        if (part.empty())
            continue;
        const std::size_t eq = part.find('=');
        const std::string key = part.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        // Names not listed here are passed over without failing, and a repeated one overwrites the
        // earlier value. An overlong destination or mode is cut, not refused.
        if (EqualsNoCase(key, "unicast"))
            out.unicast = true;
        else if (EqualsNoCase(key, "multicast"))
            out.unicast = false;
        else if (EqualsNoCase(key, "interleaved"))
        {
            if (!ParseChannelPair(val, out.interleavedRtp, out.interleavedRtcp))
                return false;
            out.haveInterleaved = true;
        }
        else if (EqualsNoCase(key, "client_port"))
        {
            if (!ParsePortPair(val, out.clientRtpPort, out.clientRtcpPort))
                return false;
            out.haveClientPort = true;
        }
        else if (EqualsNoCase(key, "server_port"))
        {
            if (!ParsePortPair(val, out.serverRtpPort, out.serverRtcpPort))
                return false;
            out.haveServerPort = true;
        }
        else if (EqualsNoCase(key, "ssrc"))
        {
            if (val.empty() || val.size() > 8)
                return false;
            char* end = nullptr;
            const unsigned long v = std::strtoul(val.c_str(), &end, 16);
            // strtoul stops at the first character that is no hex digit, so "12G" leaves end at
            // 'G' and fails.
            if (end == nullptr || *end != '\0')
                return false;
            out.ssrc = static_cast<uint32_t>(v);
            out.haveSsrc = true;
        }
        else if (EqualsNoCase(key, "destination"))
            out.destination = val.substr(0, 256);
        else if (EqualsNoCase(key, "mode"))
            out.mode = val.substr(0, 32);
    }
    return true;
}

// Writes the fields in a fixed order, the optional ones only when their have flag is set.
// destination is left out, so parsing the result does not bring it back.
std::string BuildTransportHeader(const SRtspTransport& t)
{
    std::string out = t.tcp ? "RTP/AVP/TCP" : "RTP/AVP";
    out += t.unicast ? ";unicast" : ";multicast";
    if (t.haveInterleaved)
        out += ";interleaved=" + std::to_string(t.interleavedRtp) + "-" + std::to_string(t.interleavedRtcp);
    if (t.haveClientPort)
        out += ";client_port=" + std::to_string(t.clientRtpPort) + "-" + std::to_string(t.clientRtcpPort);
    if (t.haveServerPort)
        out += ";server_port=" + std::to_string(t.serverRtpPort) + "-" + std::to_string(t.serverRtcpPort);
    if (t.haveSsrc)
    {
        char ssrc[16];
        // Zero padding gives eight digits: 0x1234 becomes "00001234", which ParseTransportHeader
        // accepts.
        std::snprintf(ssrc, sizeof ssrc, "%08X", t.ssrc);
        out += ";ssrc=";
        out += ssrc;
    }
    if (!t.mode.empty())
        out += ";mode=" + t.mode;
    return out;
}

bool ParseSessionHeader(const std::string& value, std::string& id, unsigned& timeout)
{
    timeout = 0;
    const std::size_t semi = value.find(';');
    // id is assigned before it is checked, so after a false return it may hold the refused text.
    id = TrimBlanks(value.substr(0, semi));
    if (id.empty() || id.size() > 256)
        return false;
    for (char c : id)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // This set has no blanks, ';' or line ends, so an accepted id can be put into a header
        // line without breaking it. isalnum needs the unsigned value, as a negative char is
        // undefined there.
        if (!(std::isalnum(u) || c == '$' || c == '-' || c == '_' || c == '.' || c == '+'))
            return false;
    }
    if (semi == std::string::npos)
        return true;
    std::string rest = value.substr(semi + 1);
    std::size_t pos = 0;
    while (pos <= rest.size())
    {
        std::size_t next = rest.find(';', pos);
        if (next == std::string::npos)
            next = rest.size();
        const std::string part = TrimBlanks(rest.substr(pos, next - pos));
        pos = next + 1;
        if (StartsWithNoCase(part, "timeout="))
        {
            uint32_t t = 0;
            // A time-out that is malformed or above 86400 does not fail the header:
            // "abc;timeout=90000" still gives the id, with timeout 0.
            if (ParseUnsigned(TrimBlanks(part.substr(8)), 86400, t))
                timeout = t;
        }
    }
    return true;
}

bool IsSafeRequestUri(const std::string& uri)
{
    if (uri.empty() || uri.size() > 4096)
        return false;
    for (char c : uri)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        // Values below 0x21 are the control characters and the space. A space would split the
        // request line and a CR or LF would end it; bytes from 0x80 up pass.
        if (u < 0x21 || u == 0x7f)
            return false;
    }
    return true;
}

std::string TrimBlanks(const std::string& s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    // The bound a keeps a string of blanks only from being trimmed past its start; it gives an
    // empty result.
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        --b;
    return s.substr(a, b - a);
}

std::string StripUrlCredentials(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const std::size_t hostStart = scheme + 3;
    std::size_t hostEnd = url.find('/', hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = url.size();
    const std::size_t at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string ResolveControlUrl(const std::string& base, const std::string& control)
{
    if (control.empty() || control == "*")
        return base;
    if (StartsWithNoCase(control, "rtsp://") || StartsWithNoCase(control, "rtsps://") ||
        StartsWithNoCase(control, "rtspu://"))
        return control;
    // An empty base has to leave here, because back() on an empty string is undefined.
    if (base.empty())
        return control;
    std::string out = base;
    const bool baseSlash = out.back() == '/';
    const bool controlSlash = control.front() == '/';
    if (baseSlash && controlSlash)
        out.pop_back();
    else if (!baseSlash && !controlSlash)
        out += '/';
    return out + control;
}

}  // namespace transport
