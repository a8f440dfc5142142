// An HTTP connection whose socket would be numbered where select() cannot
// watch it fails at once (libcurl code 7) with a level-100 line naming the
// limit and the camera, instead of a transfer waiting unwatched for its
// time-out.

#include "HttpTestLoop.h"

#include "foundation/http/RequestBody.h"
#include "foundation/util/Log.h"
#include "support/DescriptorFiller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

class CLines : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t) override
    {
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

TEST(SelectLimitHttp, ConnectionBeyondTheSelectLimitIsRefusedAtOnce)
{
    // A camera that takes connections but never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/Kalo/element.cgi";

    CLines lines;
    ILogSink* previous = GetLogSink();
    SetLogSink(&lines);
    httptest::HttpTestLoop loop;
    auto channel = loop.Channel("cURL", httptest::Credentials("u", "p"));
    int errors = 0;
    unsigned short status = 0;
    testsupport::CDescriptorFiller filler;
    if (!filler.Fill(0))
    {
        SetLogSink(previous);
        ::close(listener);
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    }
    channel->StartRequest(url, 5, 30, &ipcam::SetupGetRequest, ipcam::HttpHeaderLineHandler(),
                          [](const char*, unsigned) { return false; },
                          [&](unsigned short code, const char*, unsigned) {
                              ++errors;
                              status = code;
                              return false;
                          });
    const bool done = loop.RunUntil([&] { return errors > 0; }, 3000);
    filler.Release();
    SetLogSink(previous);
    ::close(listener);
    ASSERT_TRUE(done) << "the request waited instead of failing";
    EXPECT_EQ(status, 7);
    // (The number itself is the first free one at or above the limit.)
    const std::string limit = ", and select() watches only descriptors below " + std::to_string(FD_SETSIZE) +
                              " (FD_SETSIZE).";
    bool named = false;
    for (const std::string& line : lines.lines)
        named = named || (line.rfind("100 127.0.0.1: HTTP connection refused: its descriptor would be ", 0) == 0 &&
                          line.size() > limit.size() && line.compare(line.size() - limit.size(), limit.size(), limit) == 0);
    EXPECT_TRUE(named);
}

} // namespace
