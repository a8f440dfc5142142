// Outside text made fit for a log line.

#include "foundation/util/LogText.h"

#include <gtest/gtest.h>

TEST(LogText, ControlCharactersLoginsAndLength)
{
    struct SCase
    {
        std::string in;
        std::string text;
        std::string url;
    };
    // Each control character becomes one '?', so "\r\n" gives two. The URL form also drops a
    // login, even without a scheme: "user@host" gives "host".
    const SCase cases[] = {
        {"http://user:pw@cam:80/a?b", "http://user:pw@cam:80/a?b", "http://cam:80/a?b"},
        {"rtsp://cam/x@y", "rtsp://cam/x@y", "rtsp://cam/x@y"}, // '@' in the path is no login
        {"a\r\nb\x1b[2Jc\x7f", "a??b?[2Jc?", "a??b?[2Jc?"},
        {"user@host", "user@host", "host"},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(LogSafeText(c.in), c.text) << c.in;
        EXPECT_EQ(LogSafeUrl(c.in), c.url) << c.in;
    }
    // The limit counts the kept text only; the dots come on top, giving 13 characters.
    EXPECT_EQ(LogSafeText(std::string(300, 'x'), 10), std::string(10, 'x') + "...");
}
