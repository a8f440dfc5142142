/*
 * Wraps a non-blocking eventfd whose counter holds pending wake-ups: Signal adds one, Wait polls
 * for a non-zero counter, and Drain reads it back to zero, so several signals before one drain
 * merge into one wake-up.
 */
#include "foundation/util/WakeDescriptor.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ipcam
{

CWakeDescriptor::CWakeDescriptor() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0)
        throw std::runtime_error(std::string("no wake descriptor: ") + std::strerror(errno));
}

CWakeDescriptor::~CWakeDescriptor()
{
    close(m_fd);
}

void CWakeDescriptor::Signal()
{
    const uint64_t one = 1;
    // A full counter (EAGAIN) is still readable: nothing is lost.
    while (write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
}

bool CWakeDescriptor::Drain()
{
    uint64_t count = 0;
    ssize_t got;
    // With nothing signalled the read fails at once with EAGAIN instead of blocking, and the
    // result is false.
    while ((got = read(m_fd, &count, sizeof(count))) < 0 && errno == EINTR)
    {
    }
    return got == static_cast<ssize_t>(sizeof(count)) && count != 0;
}

bool CWakeDescriptor::Wait(uint32_t timeoutMs)
{
    struct pollfd entry;
    entry.fd = m_fd;
    entry.events = POLLIN;
    entry.revents = 0;
    // Capped before the cast: a value above INT_MAX would turn negative, which poll takes as no
    // time limit.
    const int timeout = timeoutMs > 1000000u ? 1000000 : static_cast<int>(timeoutMs);
    int result = poll(&entry, 1, timeout);
    return result > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace ipcam
