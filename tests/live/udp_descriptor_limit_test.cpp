// A UDP port pair is opened on any descriptor numbers, above FD_SETSIZE as
// below; one the process cannot get (its descriptor limit reached) is
// refused with a line that names the limit.

#include <gtest/gtest.h>

#include <sys/resource.h>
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

// Both cases first use up descriptors and then open a port pair, which needs two of them.
TEST(UdpDescriptorLimit, PortPairOpensAboveFdSetSizeAndIsRefusedAtTheProcessLimit)
{
    struct SCase
    {
        const char* what;
        bool atLimit; // one descriptor left: the RTCP socket cannot be had
    } cases[] = {{"above FD_SETSIZE", false}, {"at the process's limit", true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        testsupport::CDescriptorFiller filler;
        // Where the system does not allow enough descriptors, the whole test is skipped with the
        // filler's reason, as neither case could be set up.
        if (!(c.atLimit ? filler.LeaveFree(1) : filler.Fill(FD_SETSIZE + 50)))
            GTEST_SKIP() << filler.Why();
        // Read after the filler has done its work, so the expected message names the limit in
        // force when the ports are opened.
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        livetest::CFakeClock clock;
        std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew(&clock));
        UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
        // Declared outside the block below because the transport's error callback keeps a
        // reference to it.
        std::vector<std::string> errors;
        {
            Authenticator auth;
            auto transport = std::make_shared<GroupsockTransport>(
                *env, "127.0.0.1", 554, auth, std::make_shared<Options>(),
                [&errors](int code, const std::string& text) { errors.push_back(std::to_string(code) + " " + text); },
                [](EConnectionStatus, EConnectionErrorCode) {});
            ChannelRecord record;
            if (c.atLimit)
            {
                EXPECT_FALSE(transport->OpenDatagramPorts(record));
                // One descriptor would be enough for one socket, yet both fields stay -1: a failed
                // call leaves no half-open pair in the record.
                EXPECT_EQ(record.m_rtpSocket, -1);
                EXPECT_EQ(record.m_rtcpSocket, -1);
                const std::string line = std::to_string(kConnectionErrorSocket) +
                                         " RTP/RTCP socket refused: no descriptor is free (the process's descriptor "
                                         "limit is " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
                                         ")";
                // Comparing the whole vector also proves that the failure is reported exactly
                // once.
                EXPECT_EQ(errors, std::vector<std::string>{line});
            }
            else
            {
                EXPECT_TRUE(transport->OpenDatagramPorts(record));
                // The system hands out the lowest free number, so with the low ones taken both
                // sockets land above FD_SETSIZE.
                EXPECT_GE(record.m_rtpSocket, FD_SETSIZE + 49);
                EXPECT_GT(record.m_rtcpSocket, FD_SETSIZE);
                EXPECT_TRUE(errors.empty());
            }
        }
        // Gives the descriptors back before the final step and the next case, which needs to fill
        // them afresh.
        filler.Release();
        scheduler->perform(nullptr, nullptr, nullptr);
        env->reclaim();
    }
}

}  // namespace
