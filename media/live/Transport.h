#pragma once
// Transports of the RTSP/RTP layer: what carries the RTSP conversation and
// the media packets of one session. One concept per header:
//
//   ITransport.h           the interface, its status and error numbers, limits
//   BaseTransport.h        the members every transport has
//   TransportOptions.h     the key=value options a transport is made with
//   ChannelTable.h         a subsession's channels, and the table by channel number
//   RtspHead.h             the one reading of an RTSP message head (length,
//                          Content-Length) that framing and parsing share
//   RtpDeInterleave.h      RTSP messages and '$' frames out of a byte stream
//   StreamsockTransport.h  RTSP over one TCP connection, RTP/RTCP interleaved
//   GroupsockTransport.h   RTSP over TCP, RTP/RTCP over UDP port pairs
//   (the HTTP tunnel derives from BaseTransport in media/transport/)
//
// This header brings them all.

#include "media/live/BaseTransport.h"
#include "media/live/ChannelTable.h"
#include "media/live/GroupsockTransport.h"
#include "media/live/ITransport.h"
#include "media/live/RtpDeInterleave.h"
#include "media/live/RtspHead.h"
#include "media/live/StreamsockTransport.h"
#include "media/live/TransportOptions.h"
