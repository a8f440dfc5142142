/*
 * Sends messages through LogMessage into a sink that stores each line, to check the length limit,
 * the handling of format characters in arguments, and logging with no sink set.
 */
#include "foundation/util/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct CapturingSink : ILogSink
{
    std::vector<std::pair<int, std::string>> lines;
    void WriteLog(int level, const char* text, std::size_t length) override
    {
        lines.emplace_back(level, std::string(text, length));
    }
};

struct LogTest : ::testing::Test
{
    CapturingSink sink;
    void SetUp() override { SetLogSink(&sink); }
    // The sink is a member of the fixture, so it has to be unregistered before the fixture is
    // destroyed.
    void TearDown() override { SetLogSink(nullptr); }
};
}

TEST_F(LogTest, LongTextIsCutAt511Characters)
{
    std::string longText(600, 'x');
    LogMessage(LogWarning, "%s", longText.c_str());
    ASSERT_EQ(sink.lines.size(), 1u);
    // Pins the number behind LogWarning, which is what the sink receives.
    EXPECT_EQ(sink.lines[0].first, 75);
    EXPECT_EQ(sink.lines[0].second, std::string(511, 'x'));
}

TEST_F(LogTest, OutsideTextIsNeverAFormat)
{
    LogMessage(LogRoutine, "%s: %s", "cam", "reply %n%s%x");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].second, "cam: reply %n%s%x");
}

TEST(LogNoSink, LinesWithoutSinkAreDropped)
{
    SetLogSink(nullptr);
    LogMessage(LogSevere, "nobody hears %d", 1);  // must not crash
    SUCCEED();
}
