// An HTTP transfer runs on any descriptor number (above FD_SETSIZE as
// below: libcurl's sockets reach the loop through its socket interface);
// a connection the process has no descriptor for fails at once (libcurl
// code 7) with a level-100 line naming the camera and the process's limit.

#include "HttpTestLoop.h"

#include "foundation/http/RequestBody.h"
#include "foundation/util/Log.h"
#include "support/DescriptorFiller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// A camera on loopback that answers one request with "ok=1".
class COneReplyCamera
{
public:
    COneReplyCamera()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 4);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/Kalo/element.cgi";
    }
    ~COneReplyCamera()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    void AnswerOne()
    {
        m_thread = std::thread([this]() {
            const int peer = ::accept(m_listener, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string request;
            char buffer[512];
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                const ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nok=1\r\n";
            (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(peer);
        });
    }
    const std::string& Url() const { return m_url; }

private:
    int m_listener;
    std::string m_url;
    std::thread m_thread;
};

TEST(DescriptorLimitHttp, TransferAboveFdSetSizeCompletes)
{
    COneReplyCamera camera;
    httptest::HttpTestLoop loop;
    auto channel = loop.Channel("cURL", httptest::Credentials("u", "p"));
    testsupport::CDescriptorFiller filler;
    if (!filler.Fill(FD_SETSIZE + 76))
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE (hard limit too low)";
    camera.AnswerOne();
    std::string body;
    int errors = 0;
    channel->StartRequest(camera.Url(), 5, 30, &ipcam::SetupGetRequest, ipcam::HttpHeaderLineHandler(),
                          [&](const char* data, unsigned length) {
                              body.assign(data, length);
                              return false;
                          },
                          [&](unsigned short, const char*, unsigned) {
                              ++errors;
                              return false;
                          });
    const bool done = loop.RunUntil([&] { return !body.empty() || errors > 0; }, 5000);
    filler.Release();
    ASSERT_TRUE(done);
    EXPECT_EQ(errors, 0);
    EXPECT_STREQ(body.c_str(), "ok=1\r\n");
}

TEST(DescriptorLimitHttp, ConnectionWithoutAFreeDescriptorIsRefusedAtOnceWithTheLimit)
{
    COneReplyCamera camera; // never answers here
    CLines lines;
    ILogSink* previous = GetLogSink();
    SetLogSink(&lines);
    httptest::HttpTestLoop loop;
    auto channel = loop.Channel("cURL", httptest::Credentials("u", "p"));
    int errors = 0;
    unsigned short status = 0;
    testsupport::CDescriptorFiller filler;
    if (!filler.LeaveFree(0))
    {
        SetLogSink(previous);
        GTEST_SKIP() << filler.Why();
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    channel->StartRequest(camera.Url(), 5, 30, &ipcam::SetupGetRequest, ipcam::HttpHeaderLineHandler(),
                          [](const char*, unsigned) { return false; },
                          [&](unsigned short code, const char*, unsigned) {
                              ++errors;
                              status = code;
                              return false;
                          });
    const bool done = loop.RunUntil([&] { return errors > 0; }, 3000);
    filler.Release();
    SetLogSink(previous);
    ASSERT_TRUE(done) << "the request waited instead of failing";
    EXPECT_EQ(status, 7);
    const std::string line = "100 127.0.0.1: HTTP connection refused: no descriptor is free (the process's descriptor "
                             "limit is " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + ").";
    bool named = false;
    for (const std::string& text : lines.lines)
        named = named || text == line;
    EXPECT_TRUE(named);
}

} // namespace
