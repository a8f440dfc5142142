#pragma once
// The host's side of the PTZ controllers' events: each event becomes its
// host event document. Stateless; one object serves every controller.

#include "control/ptz/IPtzEventSink.h"

class CPtzHostEvents : public kalo3::IPtzEventSink
{
public:
    void OnAuxCommands(uint32_t device, uint32_t input,
                       const std::vector<std::pair<std::string, std::string>>& commands) override;

    static CPtzHostEvents& Instance();
};
