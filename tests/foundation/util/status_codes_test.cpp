/*
 * Pins the fixed status numbers and the conversions that turn HTTP codes, errno values and HTTP
 * status lines into them. The tests share no state and can run in any order. Ranges are tried on
 * both sides of their limits, so a shifted bound fails here. Refused input must give a definite
 * value: 2, the network error status, from HttpStatusToStatus, and -1 from the status line reader.
 */
#include "foundation/util/StatusCodes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{
// The numbers are literals on purpose: renumbering a status fails here. The sequence skips 4, so
// it cannot be produced by counting up.
TEST(StatusCodes, HostStatusValues)
{
    EXPECT_EQ(0, StatusOk());
    EXPECT_EQ(1, StatusDataTimeout());
    EXPECT_EQ(2, StatusNetworkError());
    EXPECT_EQ(3, StatusRtspError());
    EXPECT_EQ(5, StatusNoPlaybackUrl());
    EXPECT_EQ(6, StatusNoPlaybackTransport());
    EXPECT_EQ(7, StatusBadCodec());
    EXPECT_EQ(8, StatusBadResolution());
    EXPECT_EQ(9, StatusBadFramerate());
    EXPECT_EQ(10, StatusBadQuality());
}

TEST(StatusCodes, HttpStatusToStatusPassesOnlyHttpRange)
{
    // Both limits, 200 and 600, pass. 0x80000000 + 200 catches a conversion that drops the top bit
    // and would see 200.
    const struct
    {
        unsigned code;
        int status;
    } cases[] = {{200, 200}, {600, 600}, {404, 404}, {199, 2}, {601, 2}, {0, 2}, {28, 2},
                 {101, 2},   {0xFFFFFFFFu, 2}, {0x80000000u + 200u, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(c.status, HttpStatusToStatus(c.code)) << c.code;
}

TEST(StatusCodes, HttpStatusOrInvalid)
{
    EXPECT_EQ(404, HttpStatusOrInvalid(404));
    EXPECT_EQ(-1, HttpStatusOrInvalid(700));
    EXPECT_EQ(-1, HttpStatusOrInvalid(-404));
}

// The input is a small error code, not an HTTP status, so 503 as input gives -1.
TEST(StatusCodes, MapHttpErrorStatus)
{
    EXPECT_EQ(503, MapHttpErrorStatus(-1));
    EXPECT_EQ(401, MapHttpErrorStatus(1));
    EXPECT_EQ(-1, MapHttpErrorStatus(0));
    EXPECT_EQ(-1, MapHttpErrorStatus(503));
}

// An errno without a mapping, such as 2, gets 12000 added.
TEST(StatusCodes, ErrnoToWinsockError)
{
    EXPECT_EQ(10004, ErrnoToWinsockError(4));
    EXPECT_EQ(10035, ErrnoToWinsockError(11));
    EXPECT_EQ(10036, ErrnoToWinsockError(115));
    EXPECT_EQ(10060, ErrnoToWinsockError(110));
    EXPECT_EQ(10071, ErrnoToWinsockError(66));
    EXPECT_EQ(10061, ErrnoToWinsockError(ECONNREFUSED));
    EXPECT_EQ(10054, ErrnoToWinsockError(ECONNRESET));
    EXPECT_EQ(2 + 12000, ErrnoToWinsockError(2));
}

TEST(StatusCodes, ParseHttpStatusLineTable)
{
    // The space after the code is required even when no reason follows, and codes below 200 are
    // refused.
    const struct
    {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 404 Not Found\r\n", -1}, // '.' does not match the carriage return
        {"HTTP/1.1 404 Not Found\nServer: x\r\n", 404},
        {"HTTP/1.1 404", -1},
        {"HTTP/1.1 404 ", 404},
        {"HTTP/1.0 150 x", -1},
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/10.22 600 ok", 600},
        {"HTTP/1 200 OK", -1},
        {"HTTP/1. 200 OK", -1},
        {"HTTP/1.1  200 OK", -1},
        {"HTTP/1.1 2x0 OK", -1},
        {"http/1.1 200 OK", -1},
        {" HTTP/1.1 200 OK", -1},
        {"HTTP/1.1 99999999999999999999 OK", -1}, // overflow
        {"HTTP/1.1 0000200 OK", 200},
        {"", -1},
        {"HTTP/", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, ParseHttpStatusLine(c.line)) << c.line;
    EXPECT_EQ(-1, ParseHttpStatusLine(nullptr));
}

TEST(StatusCodes, ParseHttpStatusLineLongReasonIsLinear)
{
    // About a million reason characters: a matcher that recursed for each one could exhaust the
    // stack.
    std::string line = "HTTP/1.1 503 ";
    line.append(1 << 20, 'x');
    EXPECT_EQ(503, ParseHttpStatusLine(line.c_str()));
}
} // namespace
