#pragma once
// The options of a stream URL ("#key=value&..." after the address) that
// the RTSP session reads at each connect. Some of them change how the URL
// itself is used (its port in the request line, its credentials, the
// tunnel's port): those are written into the URL; the others are kept in
// SRtspUrlOptions beside it.
//
//   "embed_port"            the port stays in the request-line URL
//   "embed_credentials"     the credentials stay in the request-line URL
//   "tunnel_port"           the HTTP(S) tunnel's port
//   "getparameter_override" no keep-alive driven by video frames
//   "RR_override"           no RTCP receiver reports
//   "tunnel_alive"          the tunnel's keep-alive request: GET_PARAMETER,
//                           SET_PARAMETER, OPTIONS, None or Auto (any case)
//
// An absent key leaves what it sets as it was.

#include <string>

#include "media/rtsp/RtspSessionTypes.h"
#include "media/transport/QvContentStreamUri.h"

struct SRtspUrlOptions
{
    // "getparameter_override": keep-alives are not sent from video frames.
    bool noVideoKeepAlive = false;
    // "RR_override": no receiver reports.
    bool noReceiverReports = false;
    // "tunnel_alive": the tunnel's keep-alive request (Unmatched for a word
    // that names none).
    EKeepAliveMethod keepAliveMethod = EKeepAliveMethod::Auto;
};

// Reads url's options into options and into url itself.
void ReadRtspUrlOptions(transport::ContentStreamFragmentUri& url, SRtspUrlOptions& options);

// A URL option read as a boolean ("1" or "true" in any case); false and
// value false when the key is absent.
bool GetBoolUriParameter(const transport::ContentStreamFragmentUri& url, const std::string& key, bool& value);
