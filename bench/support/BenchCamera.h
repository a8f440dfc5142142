#pragma once
// A camera's HTTP API without sockets, for the loop benchmarks: an HTTP
// channel (what the device environment's channel factory makes) that answers
// every request from a table of canned camera replies through a posted call,
// as a finished transfer would reach the loop. One camera with one input and
// two streams whose URLs point at the given RTSP address; groups the table
// does not know are answered 404.

#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"

#include <memory>
#include <string>

namespace benchcamera
{

struct SCameraSetup
{
    ipcam::IDelayedExecution* executor = nullptr;
    std::string rtspUrl1; // stream 1, e.g. rtsp://127.0.0.1:554/live/1
    std::string rtspUrl2;
};

// The reply body for a request URL, false for a 404.
bool CannedReply(const SCameraSetup& setup, const std::string& url, std::string& body);

ipcam::IHttpChannel* CreateCannedChannel(const SCameraSetup& setup);

} // namespace benchcamera
