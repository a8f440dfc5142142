// A UDP port pair whose sockets select() could not watch is refused with a
// line that names the descriptor and the limit.

#include <gtest/gtest.h>

#include <sys/select.h>

#include <memory>
#include <string>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/GroupsockTransport.h"
#include "support/DescriptorFiller.h"

namespace
{
using namespace transport;

TEST(UdpDescriptorLimit, PortPairBeyondTheSelectLimitIsRefusedWithTheLimit)
{
    testsupport::CDescriptorFiller filler;
    if (!filler.Fill(1))
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew(&clock));
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::vector<std::string> errors;
    {
        Authenticator auth;
        auto transport = std::make_shared<GroupsockTransport>(
            *env, "127.0.0.1", 554, auth, std::make_shared<Options>(),
            [&errors](int code, const std::string& text) { errors.push_back(std::to_string(code) + " " + text); },
            [](EConnectionStatus, EConnectionErrorCode) {});
        ChannelRecord record;
        // The RTP socket is the last select() can watch, the RTCP one is not.
        EXPECT_FALSE(transport->OpenDatagramPorts(record));
        EXPECT_EQ(record.m_rtpSocket, -1);
        EXPECT_EQ(record.m_rtcpSocket, -1);
        const std::string line = std::to_string(kConnectionErrorSocket) + " RTP/RTCP socket descriptor " +
                                 std::to_string(FD_SETSIZE) + " refused: select() watches only descriptors below " +
                                 std::to_string(FD_SETSIZE) + " (FD_SETSIZE)";
        EXPECT_EQ(errors, std::vector<std::string>{line});
    }
    scheduler->perform(nullptr, nullptr, nullptr);
    env->reclaim();
}

}  // namespace
