// The receive buffer of a UDP port pair: with no client buffer size the RTP
// socket asks for the transport's default where the system gives less (never
// lowering a larger system default), and the RTCP socket keeps the system's;
// a client buffer size goes to both.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "live/LiveTestSupport.h"
#include "media/live/GroupsockTransport.h"

namespace
{
using namespace transport;

int ReceiveBufferOf(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    return size;
}

// What the kernel makes of a request on a fresh UDP socket (0: none made).
int KernelReceiveBuffer(int request)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (request > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
    const int size = ReceiveBufferOf(fd);
    ::close(fd);
    return size;
}

TEST(UdpReceiveBuffer, RtpSocketGetsTheTransportDefaultUnlessTheClientGaveASize)
{
    const int systemDefault = KernelReceiveBuffer(0);
    const int transportDefault = static_cast<int>(GroupsockTransport::kDefaultRtpReceiveBuffer);
    const bool raised = systemDefault < transportDefault;
    struct SCase
    {
        uint32_t clientSize;
        int rtp;
        int rtcp;
    } cases[] = {
        {0, raised ? KernelReceiveBuffer(transportDefault) : systemDefault, systemDefault},
        {65536, KernelReceiveBuffer(65536), KernelReceiveBuffer(65536)},
    };
    // Even where net.core.rmem_max caps the request at the system's
    // default, the kernel doubles what it grants.
    if (raised)
    {
        ASSERT_GT(cases[0].rtp, systemDefault);
    }
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew(&clock));
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.clientSize);
        Authenticator auth;
        auto transport = std::make_shared<GroupsockTransport>(
            *env, "127.0.0.1", 554, auth, std::make_shared<Options>(), [](int, const std::string&) {},
            [](EConnectionStatus, EConnectionErrorCode) {});
        ChannelRecord record;
        record.m_receiveBufferSize = c.clientSize;
        ASSERT_TRUE(transport->OpenDatagramPorts(record));
        EXPECT_EQ(ReceiveBufferOf(record.m_rtpSocket), c.rtp);
        EXPECT_EQ(ReceiveBufferOf(record.m_rtcpSocket), c.rtcp);
    }
    scheduler->perform(nullptr, nullptr, nullptr);
    env->reclaim();
}

}  // namespace
