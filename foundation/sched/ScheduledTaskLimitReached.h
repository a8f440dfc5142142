#pragma once
// Raised by the device request queue when the delayed executor refuses a
// task because its task limit is reached. what() names the refused action
// ("http channel queue send", "http channel retry", ...).

#include <stdexcept>
#include <string>

namespace ipcam
{

class ScheduledTaskLimitReached : public std::runtime_error
{
public:
    explicit ScheduledTaskLimitReached(const std::string& what) : std::runtime_error(what) {}
    explicit ScheduledTaskLimitReached(const char* what) : std::runtime_error(what) {}
};

} // namespace ipcam
