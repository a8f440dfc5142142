/*
 * Passes messages from posting threads to a draining one through a deque guarded by one mutex;
 * Post waits on m_room, and ProcessMessages signals it after each removal.
 */
#include "foundation/pt/MsgQueue.h"

namespace pt
{

// A limit of 0 would make Post wait forever, so it becomes 1.
msgqueue::msgqueue(std::size_t limit) : m_limit(limit == 0 ? 1 : limit) {}

msgqueue::~msgqueue() = default;

std::size_t msgqueue::Post(std::unique_ptr<message> msg)
{
    std::size_t waiting;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!msg)
            return m_messages.size();
        // A handler that posts to its own full queue blocks here, waiting for room that only its
        // own thread makes.
        m_room.wait(lock, [this] { return m_messages.size() < m_limit; });
        m_messages.push_back(std::move(msg));
        waiting = m_messages.size();
    }
    OnPosted();
    return waiting;
}

std::size_t msgqueue::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}

std::size_t msgqueue::ProcessMessages()
{
    // Fixed up front, so handlers that post again cannot keep this call running endlessly.
    std::size_t budget;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        budget = m_messages.size();
    }
    std::size_t handled = 0;
    while (handled < budget)
    {
        std::unique_ptr<message> msg;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_messages.empty())
                break;
            msg = std::move(m_messages.front());
            m_messages.pop_front();
        }
        m_room.notify_one();
        ++handled;
        HandleMessage(*msg);
    }
    return handled;
}

void msgqueue::HandleMessage(message& msg)
{
    DefaultHandler(msg);
}

void msgqueue::DefaultHandler(message& msg)
{
    (void)msg;
}

} // namespace pt
