#include "foundation/util/LivenessToken.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// An owner whose reply handler and task outlive it in a queue.
struct SOwner
{
    ~SOwner() { alive.End(); }

    std::function<bool(const char*, unsigned)> Handler()
    {
        return alive.Guard([this](const char* data, unsigned length) {
            replies.emplace_back(data, length);
            return true;
        });
    }
    std::function<void()> Task()
    {
        return alive.Guard([this]() { ++tasks; });
    }

    CLivenessToken alive;
    std::vector<std::string> replies;
    int tasks = 0;
};

TEST(LivenessToken, GuardedCallsRunOnlyWhileTheOwnerLives)
{
    auto owner = std::make_unique<SOwner>();
    const auto handler = owner->Handler();
    const auto task = owner->Task();
    EXPECT_TRUE(handler("abc", 2));
    task();
    EXPECT_EQ(owner->replies, std::vector<std::string>{"ab"});
    EXPECT_EQ(owner->tasks, 1);

    // The reply that arrives after the owner is gone reaches nothing and
    // counts as unchanged.
    owner.reset();
    EXPECT_FALSE(handler("late", 4));
    task();
}

TEST(LivenessToken, EndingCutsEveryWatchAtOnce)
{
    CLivenessToken token;
    const CLivenessWatch first = token.Watch();
    const CLivenessWatch second = token.Watch();
    EXPECT_TRUE(first.IsAlive());
    EXPECT_FALSE(token.IsEnded());
    token.End();
    token.End();
    EXPECT_TRUE(token.IsEnded());
    EXPECT_TRUE(first.IsGone());
    EXPECT_TRUE(second.IsGone());
    EXPECT_TRUE(token.Watch().IsGone()) << "a watch taken after the end is gone too";
    EXPECT_TRUE(CLivenessWatch().IsGone()) << "a watch of nothing";
}

TEST(LivenessToken, ACopiedOwnerIsANewOwner)
{
    // Copies and assignments never share a token: the original's callbacks
    // must not run on a copy that outlives it, nor the copy's on it.
    auto original = std::make_unique<SOwner>();
    const CLivenessWatch ofOriginal = original->alive.Watch();
    auto copy = std::make_unique<SOwner>(*original);
    const CLivenessWatch ofCopy = copy->alive.Watch();
    original.reset();
    EXPECT_TRUE(ofOriginal.IsGone());
    EXPECT_TRUE(ofCopy.IsAlive());

    SOwner assigned;
    const CLivenessWatch ofAssigned = assigned.alive.Watch();
    assigned = *copy;
    copy.reset();
    EXPECT_TRUE(ofCopy.IsGone());
    EXPECT_TRUE(ofAssigned.IsAlive()) << "assignment keeps the target's own token";
}

} // namespace
