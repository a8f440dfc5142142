#pragma once
// A camera device's queue for named camera requests with reply and error
// handlers, as the camera-card protocol uses it, and the camera endpoint
// that downloads go to.

#include "foundation/http/RequestQueue.h"

#include <string>

namespace ipcam
{

class IHttpCommandQueue
{
public:
    // Queues a GET (url below the camera's base, "Kalo/...") at the back of
    // the device's requests; the reply goes to handler, a failure to error
    // (which decides about a retry). Always true; nothing is queued while the
    // device cannot send.
    virtual bool QueueNamedCommand(const char* name, const std::string& url,
                                   const ReplyHandler& handler,
                                   const RequestErrorHook& error) = 0;
    // The endpoint the device's requests go to ("http://host:port/" or
    // "https://..."), and the camera's pinned TLS key (empty: none yet);
    // false while the device has no request channel.
    virtual bool GetCameraEndpoint(std::string& baseUrl, std::string& tlsPin) const = 0;

protected:
    ~IHttpCommandQueue() {}
};

} // namespace ipcam
