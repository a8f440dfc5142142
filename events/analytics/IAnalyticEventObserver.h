#pragma once
// The receiver of the analytics event processor's events: the camera device.

struct SAnalyticEvent; // foundation/util/EventTypes.h

namespace ipcam
{

// Receives every analytic event; the camera device.
class IAnalyticEventObserver
{
public:
    virtual void OnAnalyticEvent(const SAnalyticEvent& event) = 0;

protected:
    ~IAnalyticEventObserver() {}
};

} // namespace ipcam
