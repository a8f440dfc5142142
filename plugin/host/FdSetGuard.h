#pragma once
// The one way a descriptor joins a select() set. fd_set holds descriptors
// below FD_SETSIZE only; a larger one would be written past the set, so it
// is refused with a log line and the connection using it fails cleanly.

#include "foundation/util/Log.h"

#include <sys/select.h>

// Adds fd to set; false (and a log line naming owner) when fd is negative
// or at or above FD_SETSIZE, or set is null.
inline bool AddToFdSet(int fd, fd_set* set, const char* owner)
{
    if (set == nullptr || fd < 0)
        return false;
    if (fd >= FD_SETSIZE)
    {
        LogMessage(LogSevere, "%s: descriptor %d is beyond the select() limit of %d; refused.",
                   owner != nullptr ? owner : "", fd, static_cast<int>(FD_SETSIZE));
        return false;
    }
    FD_SET(fd, set);
    return true;
}

// FD_ISSET for a descriptor that may be out of range.
inline bool IsInFdSet(int fd, const fd_set* set)
{
    return set != nullptr && fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set);
}
