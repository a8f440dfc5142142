#pragma once
// Where servers and cameras deviate from RFC 2326 (and the RFCs it cites)
// and the RTSP/RTP layer accepts it: each deviation is one named rule here,
// used at one place in the layer, and its comment names the behaviour it
// answers. The session's own tolerances are in media/rtsp/RtspSessionTolerances.h.

#include <cstdint>
#include <string>

namespace transport
{
namespace tolerance
{

// A Session header without ";timeout=" (the GStreamer server and many
// cameras name none): RFC 2326 12.37's 60 seconds, and keep-alives are
// still sent.
constexpr unsigned kSessionTimeoutWhenNoneNamed = 60;
inline unsigned FirstSessionTimeout(unsigned named)
{
    return named != 0 ? named : kSessionTimeoutWhenNoneNamed;
}

// A later answer whose Session header repeats the id without ";timeout="
// (cameras that name it on SETUP only): the time-out known so far stays.
inline unsigned LaterSessionTimeout(unsigned known, unsigned named)
{
    return named != 0 ? named : known;
}

// A Digest challenge without qop (RFC 2069 servers: the GStreamer server
// and many cameras send neither qop, algorithm nor opaque): answered in
// RFC 2069's form, without nc and cnonce. A challenge that offers qop but
// not "auth" (auth-int only) is refused.
inline bool DigestQopAnswerable(bool qopOffered, bool authOffered)
{
    return !qopOffered || authOffered;
}

// A reply without CSeq (cameras that drop it from error replies): it
// answers the oldest request sent.
inline bool AnswersOldestRequest(int cseq)
{
    return cseq < 0;
}

// A request from the server on the connection (ANNOUNCE, OPTIONS or
// GET_PARAMETER from cameras that check the client is alive): a message
// whose first line is "METHOD URI RTSP/1.x" is counted, not answered, and
// ends no request of ours.
bool IsIgnoredServerRequest(const uint8_t* data, uint32_t length);

// A DESCRIBE answer without Content-Base (cameras that send
// Content-Location only, or neither): Content-Location is the base, then
// the request URL.
inline const std::string* DescriptionBase(const std::string* contentBase, const std::string* contentLocation)
{
    return contentBase != nullptr ? contentBase : contentLocation;
}

// An interleaved SETUP answered with other channel numbers than those
// asked for (cameras that number their channels themselves), or with none:
// the answer's numbers are used when it names them, else the asked ones.
inline bool UsesAnsweredChannels(bool answerNamesChannels)
{
    return answerNamesChannels;
}

// A SETUP answer whose Session header is missing (cameras that name the
// session on the first SETUP only): the subsession takes the client's id.
inline bool TakesClientSessionId(const std::string& answeredId)
{
    return answeredId.empty();
}

}  // namespace tolerance
}  // namespace transport
