#pragma once
// Who an event document is about (plugin/host/EventDocuments.h): held by the
// device, its stream contexts and the request channel's observer.

#include <cstdint>

// Who an event is about; one per device and per stream context.
struct SEventSource
{
    enum Kind : uint32_t
    {
        KindDevice = 0,
        KindChannel = 1,
        KindContextChannel = 2
    };
    uint32_t kind = KindDevice;
    uint32_t device = 0;
    uint32_t channel = 0;
    uint32_t context = 0;
};
