#pragma once
// What a camera-protocol object (digital I/O, analytics, rotation, WDR) needs
// of its camera device: a way to queue a named camera request and a log line
// that carries the device name. The camera device implements it.

#include "foundation/http/ReplyHandler.h"
#include "foundation/util/Log.h"

#include <string>

namespace kalo3
{

class BasicDevice
{
public:
    // Queues a named request (name only for log lines; url below "Kalo/").
    virtual void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) = 0;
    // Logs text after the device name.
    virtual void Log(LogLevel level, const char* text) = 0;
    virtual ~BasicDevice() {}
};

} // namespace kalo3
