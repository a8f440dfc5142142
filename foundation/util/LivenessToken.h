#pragma once
// The liveness token of an object whose callbacks may run after it is gone:
// a camera reply, a posted call or a timer task that captured `this`. The
// owner holds a CLivenessToken; every such callback holds a CLivenessWatch
// (or is wrapped by Guard) and does nothing once the owner has ended its
// token or been destroyed.
//
//   Owner:    CLivenessToken m_alive;            ~Owner() { m_alive.End(); ... }
//   Callback: queue.Send(url, m_alive.Guard([this](const char* d, unsigned n) { return OnReply(d, n); }));
//   or:       CLivenessWatch alive = m_alive.Watch();
//             executor.Post([this, alive]() { if (alive.IsGone()) return false; ... });
//
// An owner ends its token first thing in its destructor, so that a callback
// its members run while they are torn down finds it gone as well. A copied
// or moved-to owner is a new owner: it gets a token of its own, and watches
// of the original never see the copy (nor the other way round).
//
// Single-threaded like the loop that runs the callbacks: a watch says whether
// the owner lives now, on the thread that destroys it.

#include <memory>
#include <type_traits>
#include <utility>

class CLivenessWatch
{
public:
    // Watches nothing: always gone.
    CLivenessWatch() = default;

    bool IsAlive() const { return !m_token.expired(); }
    bool IsGone() const { return m_token.expired(); }

private:
    friend class CLivenessToken;
    explicit CLivenessWatch(const std::shared_ptr<const char>& token) : m_token(token) {}

    std::weak_ptr<const char> m_token;
};

class CLivenessToken
{
public:
    CLivenessToken() : m_token(std::make_shared<const char>('\0')) {}
    CLivenessToken(const CLivenessToken&) : CLivenessToken() {}
    CLivenessToken& operator=(const CLivenessToken&) { return *this; }
    ~CLivenessToken() = default;

    CLivenessWatch Watch() const { return CLivenessWatch(m_token); }

    // Every watch reads gone from now on; ending twice is harmless.
    void End() { m_token.reset(); }
    bool IsEnded() const { return !m_token; }

    // f, called only while the token lives. A call after it has ended does
    // nothing and returns a value-initialised result (false for a reply
    // handler, nothing for a void task).
    template <typename F> auto Guard(F f) const
    {
        return [watch = Watch(), f = std::move(f)](auto&&... args) mutable {
            using Result = decltype(f(std::forward<decltype(args)>(args)...));
            if (watch.IsGone())
                return Result();
            return f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const char> m_token;
};
