// The stream context in the processing loop against a scripted RTSP
// server: the session's descriptors reach the loop's select() sets, frames
// arrive through them, and a pass without a ready descriptor still lets go
// of a connection the context just closed.

#include "ContextTestKit.h"

#include "live/LiveTestSupport.h"
#include "media/rtsp/RtspTestPeer.h"
#include "support/DescriptorFiller.h"

#include <fcntl.h>
#include <sys/resource.h>
#include "foundation/util/DescriptorSet.h"

#include <cerrno>

using namespace contexttest;

namespace
{

const char kSdp[] = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\na=control:track1\r\n";

class ContextLoopTest : public ContextTest
{
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        m_peer.SetSdp(kSdp);
        MakeContext();
        AddStream();
        m_context->ProcessStreamUri(
            {{"Stream.3.URL", "rtsp://c:" + std::to_string(m_peer.Port()) + "/s"}, {"Stream.3.Transport", "TCP"}});
    }
    // One pass: the context's and the server's descriptors, select(), the
    // server's work, the context's Perform with what select() returned.
    // Returns the highest descriptor the context added.
    int LoopPass()
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int mine = m_context->FdSet(&r, &w, &e);
        m_lastAdded = 0;
        for (int fd = 0; fd <= mine; ++fd)
            m_lastAdded += (FdIsSet(fd, &r) || FdIsSet(fd, &w) || FdIsSet(fd, &e)) ? 1 : 0;
        const int peer = m_peer.FdSet(&r);
        timeval tv{0, 5000};
        if (SelectDescriptors(std::max(mine, peer) + 1, &r, &w, &e, &tv) < 0)
        {
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
        }
        m_peer.Process(&r);
        m_context->Perform(&r, &w, &e);
        return mine;
    }
    bool PassUntil(const std::function<bool()>& done, int passes = 400)
    {
        for (int i = 0; i < passes && !done(); ++i)
            LoopPass();
        return done();
    }
    void SendNal(const std::vector<uint8_t>& nal, bool marker)
    {
        livetest::SRtpSpec spec;
        spec.pt = 96;
        spec.seq = m_seq++;
        spec.ts = m_ts;
        spec.marker = marker;
        spec.payload = nal;
        m_peer.SendInterleaved(0, livetest::BuildRtp(spec));
        if (marker)
            m_ts += 3600;
    }

    rtsptest::CRtspTestPeer m_peer;
    int m_lastAdded = 0;
    uint16_t m_seq = 1;
    uint32_t m_ts = 0;
};

TEST_F(ContextLoopTest, FramesArriveThroughTheDescriptorsItAddsToTheLoop)
{
    ASSERT_TRUE(PassUntil([this] { return m_peer.Count("PLAY") == 1; }));
    LoopPass();
    // Interleaved over the RTSP connection: one descriptor, readable.
    EXPECT_GE(LoopPass(), 0);
    EXPECT_EQ(m_lastAdded, 1);
    // Key frames (an IDR slice each, the marker on it) reach the host.
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
    for (int i = 0; i < 3; ++i)
        SendNal(idr, true);
    ASSERT_TRUE(PassUntil([] { return Frames().size() >= 3; }));
    EXPECT_EQ(Frames()[0].type, 1);
    EXPECT_TRUE(m_context->IsConnected());
}

TEST_F(ContextLoopTest, ClosedConnectionIsLetGoAtTheNextPassWithNothingReady)
{
    ASSERT_TRUE(PassUntil([this] { return m_peer.Count("PLAY") == 1; }));
    const int connection = LoopPass();
    ASSERT_GE(connection, 0);
    ASSERT_NE(fcntl(connection, F_GETFD), -1);
    // Closed for good (the playback URL forgotten, so the pass does not
    // reconnect at once).
    m_context->Close(true);
    // A pass in which none of the context's descriptors is ready (the
    // connection is still registered until the session's next step): that
    // step must still run, to close what the session kept.
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    m_context->FdSet(&r, &w, &e);
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    m_context->Perform(&r, &w, &e);
    errno = 0;
    EXPECT_EQ(fcntl(connection, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace

namespace
{

// A stream whose descriptors the process cannot get (its descriptor limit
// is reached) is not started: the line names the device and the limit, the
// connect waits for the device's retry interval, and starts once
// descriptors are free again.
TEST_F(ContextTest, StreamIsNotStartedWhenTheProcessHasNotItsDescriptors)
{
    struct SCase
    {
        const char* name;
        const char* transport;
        int free;
        bool opens;
    } cases[] = {
        {"TCP, one number left", "tcp", 1, true},
        {"TCP, none left", "tcp", 0, false},
        {"UDP, two left (it needs three)", "udp", 2, false},
        {"UDP, three left", "udp", 3, true},
    };
    for (const SCase& c : cases)
    {
        MakeContext();
        Apply(std::string("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=") + c.transport +
              "\" Port=\"1\" username=\"u\" password=\"p\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
        Answer(ExplainReply());
        AnswerAll("ok=1\r\n");
        AddStream();
        m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
        devicetest::Logs().clear();
        testsupport::CDescriptorFiller filler;
        if (!filler.LeaveFree(c.free))
            GTEST_SKIP() << filler.Why();
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        Pass();
        filler.Release();
        EXPECT_EQ(m_context->IsOpen(), c.opens) << c.name;
        EXPECT_EQ(devicetest::CountLogged("100 127.0.0.1: Context Input 1 (2). Stream not started: the process has no "), c.opens ? 0 : 1)
            << c.name;
        if (!c.opens)
        {
            EXPECT_TRUE(devicetest::Logged("Stream not started: the process has no " +
                                           std::to_string(c.transport[0] == 'u' ? 3 : 1) +
                                           " descriptors free (its descriptor limit is " +
                                           std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
                                           "). Trying again in 10 s."))
                << c.name;
            // Free again, but the retry interval has not passed: no attempt.
            Pass();
            EXPECT_FALSE(m_context->IsOpen()) << c.name;
            m_now += 10000;
            Pass();
            EXPECT_TRUE(m_context->IsOpen()) << c.name;
            EXPECT_EQ(devicetest::CountLogged("Stream not started"), 1) << c.name;
        }
        m_context.reset();
    }
}

} // namespace
