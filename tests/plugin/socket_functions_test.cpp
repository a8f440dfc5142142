#include "plugin/host/SocketFunctions.h"

#include "foundation/util/Log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

struct SocketTest : ::testing::Test
{
    CapturingSink sink;
    ILogSink* previous = nullptr;
    void SetUp() override
    {
        previous = GetLogSink();
        SetLogSink(&sink);
    }
    void TearDown() override { SetLogSink(previous); }
};

uint16_t LocalPort(int fd)
{
    struct sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

bool NonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0;
}

} // namespace

TEST_F(SocketTest, UdpSocketIsNonBlockingAndNeverConnects)
{
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    // Nobody listens on port 9 here; UDP must not care.
    const int fd = OpenSocket("127.0.0.1", 9, false, &address);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(NonBlocking(fd));
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), 9);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    struct sockaddr_in peer;
    socklen_t n = sizeof(peer);
    EXPECT_NE(getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &n), 0);
    EXPECT_TRUE(sink.lines.empty());
    close(fd);
}

// A bound TCP socket listens (it is not connected first), and a plain TCP
// socket connects to it without blocking.
TEST_F(SocketTest, BoundTcpSocketListensAndAcceptsAConnection)
{
    const int server = OpenBoundSocket("127.0.0.1", 0, 0, true, nullptr);
    ASSERT_GE(server, 0) << (sink.lines.empty() ? "" : sink.lines[0].second);
    const uint16_t port = LocalPort(server);
    ASSERT_NE(port, 0);

    const int client = OpenSocket("127.0.0.1", port, true, nullptr);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(NonBlocking(client));
    struct pollfd p = {client, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(GetSocketError(client), 0);
    const int accepted = accept(server, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(sink.lines.empty());
    close(accepted);
    close(client);
    close(server);
}

TEST_F(SocketTest, BoundUdpSocketTakesItsPort)
{
    const int fd = OpenBoundSocket("127.0.0.1", 9, 0, false, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_NE(LocalPort(fd), 0);
    close(fd);
}

TEST_F(SocketTest, BindConflictIsLoggedAndRefused)
{
    const int first = OpenBoundSocket("127.0.0.1", 0, 0, true, nullptr);
    ASSERT_GE(first, 0);
    const uint16_t port = LocalPort(first);
    EXPECT_EQ(OpenBoundSocket("127.0.0.1", 0, port, true, nullptr), -1);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, 75);
    EXPECT_EQ(sink.lines[0].second,
              "127.0.0.1 bind socket port " + std::to_string(port) + " error " + std::to_string(EADDRINUSE));
    close(first);
}

TEST_F(SocketTest, RefusedConnectionShowsAsSocketError)
{
    // Take a free port and close it again, so nothing listens there.
    const int probe = OpenBoundSocket("127.0.0.1", 0, 0, true, nullptr);
    ASSERT_GE(probe, 0);
    const uint16_t port = LocalPort(probe);
    close(probe);

    const int fd = OpenSocket("127.0.0.1", port, true, nullptr);
    if (fd < 0)
    {
        // Refused at once: logged as a connect error.
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_NE(sink.lines[0].second.find("connect socket error"), std::string::npos);
        return;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(GetSocketError(fd), ECONNREFUSED);
    close(fd);
}

TEST_F(SocketTest, ErrorCodes)
{
    EXPECT_EQ(GetSocketError(-1), -1);
    errno = EPIPE;
    EXPECT_EQ(GetLastSocketError(), EPIPE);
    EXPECT_EQ(OpenSocket(nullptr, 80, true, nullptr), -1);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].second.find("getaddrinfo() error"), std::string::npos);
}
