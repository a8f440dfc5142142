// tools/rtsp-probe as a user runs it, against the scripted RTSP server and
// the scripted tunnelling camera: how it ends a session whose TEARDOWN the
// server never answers, a session whose connection the server closes, and
// what it shows of a tunnel the server refuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/util/DescriptorSet.h"
#include "live/LiveTestSupport.h"
#include "media/MediaTestSupport.h"
#include "media/transport/TunnelTestPeer.h"
#include "support/ScriptedRtspPeer.h"

extern char** environ;

namespace
{

using rtsptest::CRtspTestPeer;
using rtsptest::SPeerReply;
using rtsptest::SPeerRequest;

const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One run of the probe (through the build's emulator when cross-built),
// its output collected while the test drives the peer.
class CProbeProcess
{
public:
    ~CProbeProcess()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }

    bool Start(const std::vector<std::string>& probeArgs)
    {
        char dir[] = "/tmp/rtsp-probe-test-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        m_dir = dir;
        std::vector<std::string> args;
        const std::string emulator = C3_EMULATOR;
        if (!emulator.empty())
            args.push_back(emulator);
        args.push_back(C3_RTSP_PROBE);
        args.insert(args.end(), probeArgs.begin(), probeArgs.end());
        args.push_back("--out");
        args.push_back(m_dir);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    int Fd() const { return m_out; }
    void Read()
    {
        char buf[4096];
        for (;;)
        {
            const ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0)
                return;
            m_text.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True once the probe has ended (its status in exitCode).
    bool Ended()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_pid = -1;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Read();
        return true;
    }
    const std::string& Text() const { return m_text; }
    int exitCode = -1;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_dir;
    std::string m_text;
};

// A camera on the scripted peer: after PLAY it sends the recorded stream's
// units, one picture every 40 ms, interleaved on channel 0.
struct CProbeAgainstPeer : public ::testing::Test
{
    CRtspTestPeer peer;
    CProbeProcess probe;
    std::vector<mediatest::Bytes> units;
    std::size_t next = 0;
    uint16_t seq = 1;
    uint32_t ts = 0;
    int64_t lastPictureMs = 0;

    void SetUp() override
    {
        peer.SetSdp(kSdp);
        for (mediatest::Bytes& unit :
             mediatest::SplitAnnexB(mediatest::ReadFile(mediatest::FixturePath("h264_320x240.h264"))))
            if (!unit.empty() && unit.size() < 60000)
                units.push_back(unit);
        ASSERT_FALSE(units.empty());
    }

    void SendPicture()
    {
        for (;;)
        {
            const mediatest::Bytes& unit = units[next];
            next = (next + 1) % units.size();
            const uint8_t type = unit[0] & 0x1F;
            livetest::SRtpSpec spec;
            spec.seq = seq++;
            spec.ts = ts;
            spec.marker = type == 1 || type == 5;
            spec.payload = unit;
            peer.SendInterleaved(0, livetest::BuildRtp(spec));
            if (spec.marker)
            {
                ts += 3600;
                return;
            }
        }
    }

    // Runs peer and probe until the probe ends (false after limitMs); the
    // camera streams while streaming(), asked once per picture, says so.
    bool Run(int64_t limitMs, const std::function<bool()>& streaming)
    {
        const int64_t start = NowMs();
        while (NowMs() - start < limitMs)
        {
            CDescriptorSet r, w;
            int highest = peer.FdSet(&r, &w);
            FdSetAdd(probe.Fd(), &r);
            highest = std::max(highest, probe.Fd());
            if (SelectDescriptors(highest + 1, &r, &w, nullptr, 5) < 0)
            {
                FdZero(&r);
                FdZero(&w);
            }
            peer.Process(&r, &w);
            probe.Read();
            if (probe.Ended())
                return true;
            if (peer.Connected() && peer.Count("PLAY") == 1 && NowMs() - lastPictureMs >= 40)
            {
                lastPictureMs = NowMs();
                if (streaming())
                    SendPicture();
            }
        }
        return false;
    }
};

}  // namespace

// The relay that never answers TEARDOWN: every frame arrived, the probe
// says so, sends one TEARDOWN only and succeeds.
TEST_F(CProbeAgainstPeer, UnansweredTeardownIsReportedAndTheSoundSessionSucceeds)
{
    peer.SetScript("TEARDOWN", [](const SPeerRequest&) {
        SPeerReply reply;
        reply.silent = true;
        return reply;
    });
    ASSERT_TRUE(probe.Start({peer.Url(), "--transport", "tcp", "--seconds", "1.5"}));
    ASSERT_TRUE(Run(20000, [] { return true; })) << probe.Text();
    EXPECT_EQ(probe.exitCode, 0) << probe.Text();
    EXPECT_NE(probe.Text().find("TEARDOWN sent, not answered\n"), std::string::npos) << probe.Text();
    EXPECT_NE(probe.Text().find("VIDEO frames="), std::string::npos);
    EXPECT_EQ(probe.Text().find("VIDEO frames=0 "), std::string::npos) << probe.Text();
    EXPECT_EQ(peer.Count("TEARDOWN"), 1u);
}

TEST_F(CProbeAgainstPeer, AnsweredTeardownIsOk)
{
    ASSERT_TRUE(probe.Start({peer.Url(), "--transport", "tcp", "--seconds", "1"}));
    ASSERT_TRUE(Run(20000, [] { return true; })) << probe.Text();
    EXPECT_EQ(probe.exitCode, 0) << probe.Text();
    EXPECT_NE(probe.Text().find("TEARDOWN ok\n"), std::string::npos) << probe.Text();
    EXPECT_EQ(peer.Count("TEARDOWN"), 1u);
}

// The server closes the connection mid-stream: the probe ends on it with a
// failure, not later at its data time-out.
TEST_F(CProbeAgainstPeer, ClosedConnectionEndsTheProbeAtOnceWithAFailure)
{
    ASSERT_TRUE(probe.Start({peer.Url(), "--transport", "tcp", "--seconds", "30"}));
    int pictures = 0;
    bool closed = false;
    ASSERT_TRUE(Run(20000, [&] {
        if (closed)
            return false;
        if (++pictures > 10)
        {
            peer.CloseConnection();
            closed = true;
            return false;
        }
        return true;
    })) << probe.Text();
    EXPECT_TRUE(closed);
    EXPECT_EQ(probe.Text().find("VIDEO frames=0 "), std::string::npos) << probe.Text();
    EXPECT_NE(probe.exitCode, 0) << probe.Text();
    EXPECT_NE(probe.Text().find("CONNECTION LOST\n"), std::string::npos) << probe.Text();
    EXPECT_EQ(probe.Text().find("DATA TIMEOUT"), std::string::npos) << probe.Text();
    EXPECT_NE(probe.Text().find("TEARDOWN not sent\n"), std::string::npos) << probe.Text();
}

// An RTSP server that refuses the tunnel answers its GET with an RTSP status
// line: the probe shows that line, not libcurl's HTTP/0.9 complaint.
TEST(ProbeAgainstTunnelPeer, RefusedTunnelShowsTheServersStatusLine)
{
    tunneltest::CTunnelTestPeer peer;
    peer.SetGetScript([](const tunneltest::SHttpRequest&, std::size_t) {
        tunneltest::SHttpReply r;
        r.statusLine = "RTSP/1.0 400 Bad Request";
        r.accept = false;
        return r;
    });
    CProbeProcess probe;
    ASSERT_TRUE(probe.Start({peer.Url(), "--transport", "http", "--seconds", "1"}));
    const int64_t start = NowMs();
    bool ended = false;
    while (!ended && NowMs() - start < 20000)
    {
        CDescriptorSet r;
        const int highest = std::max(peer.FdSet(&r), probe.Fd());
        FdSetAdd(probe.Fd(), &r);
        if (SelectDescriptors(highest + 1, &r, nullptr, nullptr, 5) < 0)
            FdZero(&r);
        peer.Process(&r);
        probe.Read();
        ended = probe.Ended();
    }
    ASSERT_TRUE(ended) << probe.Text();
    EXPECT_NE(probe.exitCode, 0);
    EXPECT_NE(probe.Text().find("TRANSPORT ERROR 1 RTSP/1.0 400 Bad Request\n"), std::string::npos) << probe.Text();
    EXPECT_EQ(probe.Text().find("HTTP/0.9"), std::string::npos) << probe.Text();
    EXPECT_EQ(peer.Gets().size(), 1u);
}
