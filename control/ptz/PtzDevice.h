#pragma once
// What a PTZ controller needs of its camera device: the device's request
// queue, whether it has requests outstanding, the reply checker, and the few
// device facts PTZ reads. The camera device implements it; PTZ sits below the
// device and knows it only through this door.

#include "foundation/http/RequestQueue.h"

#include <cstdint>
#include <string>

namespace kalo3
{

class IPtzDevice
{
public:
    // Queues a named GET at the back of the device's request list; the
    // handler may be empty. PTZ always passes 1 as the last argument.
    virtual void QueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                              int skipOnError) = 0;
    // The same with an error hook that decides about retries.
    virtual bool QueueNamedCommand(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                   const ipcam::RequestErrorHook& error) = 0;
    // True while any camera request of the device is queued or running.
    virtual bool HasActiveRequests() const = 0;
    // The address option "zoom" has the value "operation".
    virtual bool IsZoomOperation() const = 0;
    // Reply handler that logs the reply's first error line (or success)
    // under label; returns false.
    virtual bool CheckResponse(const char* data, unsigned len, const char* label) = 0;
    // The text every device log line begins with; empty stops the storing
    // of presets.
    virtual const std::string& GetName() const = 0;
    // Device number.
    virtual uint32_t GetDeviceId() const = 0;
    // Area zoom keeps the sign of the tilt offset (the camera identity
    // reply's area-zoom tilt flag).
    virtual bool IsAreaZoomTiltKept() const = 0;
    // The count of valid image source ids of input inputNumber (the camera's
    // "Stream.1.ImageSourceId.Valid"); 0 when unknown.
    virtual int GetValidImageSourceCount(int inputNumber) const = 0;

protected:
    ~IPtzDevice() {}
};

} // namespace kalo3
