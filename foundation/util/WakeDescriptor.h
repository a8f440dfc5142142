#pragma once
// A descriptor that any thread makes readable to end a wait of the loop
// thread: an eventfd kept in the loop's read set. Signal from any thread;
// Drain and Wait on the waiting thread only.

#include <cstdint>

namespace ipcam
{

class CWakeDescriptor
{
public:
    // Throws std::runtime_error when the system gives no descriptor.
    CWakeDescriptor();
    ~CWakeDescriptor();

    CWakeDescriptor(const CWakeDescriptor&) = delete;
    CWakeDescriptor& operator=(const CWakeDescriptor&) = delete;

    int Fd() const { return m_fd; }
    // Makes the descriptor readable until the next Drain. Never blocks.
    void Signal();
    // Makes it unreadable again; true when it had been signalled.
    bool Drain();
    // Waits until it is signalled or timeoutMs have passed, without draining;
    // true when signalled.
    bool Wait(uint32_t timeoutMs);

private:
    int m_fd;
};

} // namespace ipcam
