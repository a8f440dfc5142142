// WWW-Authenticate challenges into the RTSP authenticator, one per input
// line, offered in turn as the client offers a reply's headers.
//
// Invariants: an accepted challenge leaves Basic or Digest; the
// Authorization header never holds a line break or NUL (a camera's realm,
// nonce or opaque cannot add header lines); a Digest header read back as a
// challenge gives the same realm and nonce (quoting is exact), its response
// is 32 hex digits and it never holds the password; a Basic header decodes
// to exactly "user:password"; the header is the same for the same nonce
// count and client nonce.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "media/live/Authenticator.h"
#include "media/live/Base64.h"

namespace
{

using fuzzsupport::Check;

const char kUser[] = "cam\"user\\1";
const char kPassword[] = "Fz9\"pass\\word";

// RFC 7230 quoted-string: '"' and '\' escaped.
std::string Quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string QuotedParam(const std::string& header, const std::string& name)
{
    // The value as ParseChallenge reads it: the header is given back as a
    // challenge of the same scheme.
    Authenticator reader;
    reader.ParseChallenge(header);
    return name == "realm" ? reader.realm() : reader.nonce();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> challenges;
    std::size_t from = 0;
    while (from <= text.size() && challenges.size() < 8)
    {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        challenges.push_back(text.substr(from, end - from));
        from = end + 1;
    }

    Authenticator auth(kUser, kPassword);
    auth.SetClientNonce("0a1b2c3d4e5f6071");
    bool any = false;
    for (const std::string& challenge : challenges)
        any = auth.ParseChallenge(challenge) || any;
    if (!any)
        return 0;
    Check(auth.Scheme() == Authenticator::kBasic || auth.Scheme() == Authenticator::kDigest, "scheme");

    const std::string uri = "rtsp://10.0.0.1:554/stream/track1";
    const std::string header = auth.AuthorizationHeader("DESCRIBE", uri);
    for (char c : header)
        Check(c != '\r' && c != '\n' && c != '\0', "line break in the Authorization header", header);
    if (header.empty())
        return 0;  // a realm or nonce that could not be sent safely

    if (auth.Scheme() == Authenticator::kBasic)
    {
        Check(header.compare(0, 6, "Basic ") == 0, "Basic header form", header);
        std::vector<uint8_t> decoded;
        Check(base64Decode(header.c_str() + 6, header.size() - 6, decoded, false), "Basic token is not Base64");
        Check(std::string(decoded.begin(), decoded.end()) == std::string(kUser) + ":" + kPassword,
              "Basic token is not user:password");
        return 0;
    }

    Check(header.compare(0, 7, "Digest ") == 0, "Digest header form", header);
    Check(header.find(kPassword) == std::string::npos, "password in a Digest header");
    Check(QuotedParam(header, "realm") == auth.realm(), "realm does not read back", header);
    Check(QuotedParam(header, "nonce") == auth.nonce(), "nonce does not read back", header);
    const std::string prefix = "Digest username=" + Quote(kUser) + ", realm=" + Quote(auth.realm()) +
                               ", nonce=" + Quote(auth.nonce()) + ", uri=" + Quote(uri) + ", response=\"";
    Check(header.compare(0, prefix.size(), prefix) == 0, "Digest header fields", header);
    const std::size_t at = prefix.size();
    const std::string response = header.substr(at, 32);
    Check(response.size() == 32 && response.find_first_not_of("0123456789abcdef") == std::string::npos &&
              header.compare(at + 32, 1, "\"") == 0,
          "Digest response is not 32 hex digits", header);
    // Without qop the header depends only on the challenge and the request.
    const std::string again = auth.AuthorizationHeader("DESCRIBE", uri);
    if (header.compare(at + 33, 10, ", qop=auth") != 0)
        Check(again == header, "Digest header without qop changes", again);
    else
        Check(again != header, "nonce count does not advance", again);
    return 0;
}
