#pragma once
// Where a PTZ controller sends the events it raises. PTZ knows no host: the
// camera device hands each controller a sink that carries the events on
// (to the host, or to a test's record).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kalo3
{

class IPtzEventSink
{
public:
    // The auxiliary commands whose value the camera reported since the last
    // event: (name, value) pairs of input `input` of device `device`.
    virtual void OnAuxCommands(uint32_t device, uint32_t input,
                               const std::vector<std::pair<std::string, std::string>>& commands) = 0;

protected:
    ~IPtzEventSink() = default;
};

} // namespace kalo3
