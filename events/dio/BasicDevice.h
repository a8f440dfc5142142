#pragma once
// What a camera-protocol object (digital I/O, analytics, rotation, WDR) needs
// of its camera device: a way to queue a named camera request and a log line
// that carries the device name. The camera device implements it.

#include "foundation/util/Log.h"

#include <boost/function.hpp>

#include <string>

namespace kalo3
{

// Reply handler of a camera request: the body (NUL-terminated; len counts the
// NUL) and its length; true when the device description changed.
typedef boost::function<bool(const char* data, unsigned len)> ReplyHandler;

class BasicDevice
{
public:
    // Queues a named request (name only for log lines; url below "Kalo/").
    virtual void SendRequest(const char* name, const std::string& url, const ReplyHandler& handler) = 0;
    // Logs text after the device name.
    virtual void Log(LogLevel level, const char* text) = 0;
    virtual ~BasicDevice() {}
};

} // namespace kalo3
