/*
 * Forwards auxiliary commands to the host's event sender unchanged, through one shared object that
 * is built on first use.
 */
#include "device/PtzHostEvents.h"

#include "plugin/host/EventDocuments.h"

void CPtzHostEvents::OnAuxCommands(uint32_t device, uint32_t input,
                                   const std::vector<std::pair<std::string, std::string>>& commands)
{
    SendAuxCommandsEvent(device, input, commands);
}

CPtzHostEvents& CPtzHostEvents::Instance()
{
    static CPtzHostEvents events;
    return events;
}
