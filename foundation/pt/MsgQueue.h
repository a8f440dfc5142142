#pragma once
// A bounded message queue: any thread posts, one thread drains. Posting
// blocks while the queue is full; the draining thread hands each message to
// the virtual handler and then destroys it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace pt
{

class message
{
public:
    explicit message(int id, std::ptrdiff_t param = 0) : m_id(id), m_param(param) {}
    virtual ~message() = default;

    message(const message&) = delete;
    message& operator=(const message&) = delete;

    int GetId() const { return m_id; }
    std::ptrdiff_t GetParam() const { return m_param; }

private:
    int m_id;
    std::ptrdiff_t m_param;
};

class msgqueue
{
public:
    explicit msgqueue(std::size_t limit);
    virtual ~msgqueue(); // waiting messages are destroyed unhandled

    msgqueue(const msgqueue&) = delete;
    msgqueue& operator=(const msgqueue&) = delete;

    // Appends the message, waiting while the queue holds its limit. A null
    // message is ignored. Returns the number of waiting messages right after
    // the post. OnPosted follows, outside the lock.
    std::size_t Post(std::unique_ptr<message> msg);

    // Number of messages waiting now.
    std::size_t GetCount() const;
    std::size_t GetLimit() const { return m_limit; }

    // Hands every message that is waiting when the call starts to
    // HandleMessage, one at a time and without the lock held, destroying
    // each afterwards. Messages posted meanwhile wait for the next call. An
    // exception from the handler leaves at once; the message that raised is
    // destroyed and the rest stay queued. Returns the number handled.
    std::size_t ProcessMessages();

protected:
    virtual void HandleMessage(message& msg);
    // What HandleMessage does unless a derived queue knows the message:
    // nothing.
    void DefaultHandler(message& msg);
    // Runs on the posting thread after every message is queued, with no
    // lock held: a queue whose reader waits on something else wakes it here.
    virtual void OnPosted() {}

private:
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<std::unique_ptr<message>> m_messages;
};

} // namespace pt
