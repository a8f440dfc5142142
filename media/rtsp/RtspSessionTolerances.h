#pragma once
// Where cameras deviate from what the RTSP session expects and the session
// accepts it: each deviation is one named rule here, used at one place in
// the session, and its comment names the camera behaviour it answers. The
// RTSP/RTP layer's own tolerances are in media/live/RtspTolerances.h.

#include <cstdint>
#include <string>

#include "media/transport/QvContentStreamUri.h"

namespace rtsptolerance
{

// A stream answered 404 (cameras whose tunnel or configured port serves no
// stream while their standard RTSP port does): unless the transport was
// given, the next connect goes to plain RTSP on port 554. True when url was
// changed so.
inline bool PlainRtspAfterNotFound(bool streamNotFound, transport::ContentStreamFragmentUri& url)
{
    if (!streamNotFound || url.m_transportGiven)
        return false;
    url.m_tunnelPort = 0;
    url.m_port = "554";
    url.m_transportType = transport::TransportRtsp;
    return true;
}

// A SETUP answered 461 Unsupported Transport (cameras that carry RTP over
// one of TCP and UDP only): on the session's first attempt the RTSP client
// is marked for the other transport (TransportRTSPClient::TransportFallback).
// What to do with the mark is the RTSP/RTP layer's, and the layer only keeps
// it: the session's next connect makes a new client over the transport its
// stream URL names. The 461 also reaches the error record ("RTSP SETUP"):
// an owner that wants the other transport changes the URL on reading it.
inline bool TransportFallbackAfter461(bool firstAttempt)
{
    return firstAttempt;
}

// Metadata announced as "m=application" (cameras that use the generic
// media type for their event stream) is metadata as "m=metadata" is.
inline bool IsMetadataMedium(const std::string& medium)
{
    return medium == "metadata" || medium == "application";
}

// Frames with no camera time (cameras that stamp seconds 0 until their
// clock is set): the local time, and the offset to the camera's clock is
// learnt from the next frame that carries one.
inline bool CarriesNoCameraTime(int64_t seconds, int64_t microseconds)
{
    return seconds == 0 && microseconds >= 0 && microseconds < 1000000;
}

// A camera clock that jumps while streaming (set by NTP or by hand): once
// its mapped time is further than this from the local clock, the offset is
// learnt again.
constexpr int64_t kCameraClockJumpMs = 60999;

// Times that go back behind the stream's first time once RTCP sender
// reports map them (cameras whose sender-report clock differs from their
// RTP times): they continue from the first time instead.
inline bool ContinuesFromFirstTime(double normalPlayTime, int64_t seconds, int64_t firstSeconds)
{
    return normalPlayTime != 0.0 && seconds < firstSeconds;
}

}  // namespace rtsptolerance
