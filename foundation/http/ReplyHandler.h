#pragma once
// The reply handler of a camera request, as the request queue
// (RequestQueue.h) and everything that queues camera requests pass it.

#include <boost/function.hpp>

namespace ipcam
{

// Receives the reply body (NUL-terminated; len counts the NUL) and its
// length; returns true when the device description changed.
typedef boost::function<bool(const char* data, unsigned len)> ReplyHandler;

} // namespace ipcam
