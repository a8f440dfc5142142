// One row per named camera tolerance (media/live/RtspTolerances.h and
// media/rtsp/RtspSessionTolerances.h), named after its rule: the scripted
// server answers as the camera the rule's comment names, and the row checks
// that the session goes on as that comment says. A rule removed, or set to
// its strict value, fails its own row and no other.
//
// The RTSP text of each row's camera is also kept in the RTSP reply fuzzer's
// corpus as fuzz/corpus/rtsp_response/tolerance_<rule>; the row checks that
// the two stay the same bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "media/live/Authenticator.h"
#include "media/rtsp/RtspTestSession.h"

using namespace rtsptest;

namespace
{

const std::string kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\n";
const std::string kAudio = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n";
const std::string kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
const std::string kMetadata =
    "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:track3\r\n";

const uint32_t kSsrc = 0x11223344;
const uint32_t kNtpUnixEpoch = 2208988800u;  // NTP seconds of 1970-01-01

// The session with the subsessions its set-up walk chose, in order.
class CToleranceSession : public CTestSession
{
public:
    using CTestSession::CTestSession;
    MediaSessionPacketHandler* CreatePacketHandler(MediaSubsession* subsession) override
    {
        chosen.push_back(subsession);
        return CTestSession::CreatePacketHandler(subsession);
    }
    std::vector<MediaSubsession*> chosen;
};

struct SCamera
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    CToleranceSession session{&clock};
    uint16_t seq = 1;

    // One method answered with the text as it stands.
    void Answer(const std::string& method, const std::string& raw)
    {
        peer.SetScript(method, [raw](const SPeerRequest&) {
            SPeerReply r;
            r.raw = raw;
            return r;
        });
    }
    void Start(const std::string& sdp, uint32_t type = transport::TransportRtspTcp)
    {
        peer.SetSdp(sdp);
        if (session.StreamUrl().m_host.empty())
            session.SetUrl(peer.Url(), type);
        session.Restart();
    }
    bool Run(const std::function<bool()>& done) { return RunUntil(session, peer, done); }
    // Until PLAY is answered.
    bool Playing()
    {
        const bool sent = Run([&] { return peer.Count("PLAY") == 1; });
        RunUntil(session, peer, [] { return false; }, 10);
        return sent;
    }
    // One PCMU packet on interleaved channel 0 (or channel), RTP time ts.
    void Audio(uint32_t ts, uint8_t channel = 0)
    {
        livetest::SRtpSpec spec;
        spec.pt = 0;
        spec.seq = seq++;
        spec.ts = ts;
        spec.ssrc = kSsrc;
        spec.payload.assign(160, 0xFF);
        peer.SendInterleaved(channel, livetest::BuildRtp(spec));
        const std::size_t before = session.audio.size();
        Run([&] { return session.audio.size() > before; });
    }
    // A sender report on channel 1: RTP time ts is Unix time unixMs.
    void SenderReport(int64_t unixMs, uint32_t ts)
    {
        const uint32_t ntpSeconds = static_cast<uint32_t>(unixMs / 1000) + kNtpUnixEpoch;
        const uint32_t ntpFraction = static_cast<uint32_t>(((unixMs % 1000) << 32) / 1000);
        std::vector<uint8_t> sr = {0x80, 200, 0, 6};
        for (uint32_t word : {kSsrc, ntpSeconds, ntpFraction, ts, 0u, 0u})
            for (int i = 3; i >= 0; --i)
                sr.push_back(static_cast<uint8_t>(word >> (8 * i)));
        peer.SendInterleaved(1, sr);
        RunUntil(session, peer, [] { return false; }, 5);
    }
    int64_t NowMs() const { return clock.wall / 1000; }
    int64_t LastAudioMs() const
    {
        const ext::TimeVal& t = session.audio.back().time;
        return t.tv_sec * 1000 + t.tv_usec / 1000;
    }
};

struct SRow
{
    const char* rule;
    // The RTSP text the row's camera sends (kept in the corpus too); empty
    // where the camera's deviation is in its RTP/RTCP.
    std::string camera;
    std::function<void(SCamera&, const std::string& camera)> run;
};

std::string Describe200(int cseq, const std::string& baseHeader, const std::string& sdp)
{
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + baseHeader +
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

const SRow kRows[] = {
    {"FirstSessionTimeout",
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.Answer("SETUP", camera);
         c.Answer("PLAY", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");  // no Session header: nothing to take later
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         EXPECT_EQ(c.session.GetClient()->sessionTimeoutParameter(), 60u);
     }},
    {"LaterSessionTimeout", "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.peer.SetTimeout(10);  // SETUP names ";timeout=10"
         c.Answer("PLAY", camera);
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         EXPECT_EQ(c.session.GetClient()->sessionTimeoutParameter(), 10u);
     }},
    {"DigestQopAnswerable",
     "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"5f2a9c\"\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         const std::string sdp = kSdpHead + kAudio;
         std::string authorization;
         c.peer.SetScript("DESCRIBE", [&](const SPeerRequest& r) {
             SPeerReply reply;
             authorization = r.Header("Authorization");
             reply.raw = authorization.empty() ? camera : Describe200(std::stoi(r.CSeq()), "", sdp);
             return reply;
         });
         c.session.SetUrl("rtsp://admin:s3cret@127.0.0.1:" + std::to_string(c.peer.Port()) + "/stream");
         c.Start(sdp);
         ASSERT_TRUE(c.Playing());
         // RFC 2069's form: no qop, nc or cnonce.
         const std::string uri = c.peer.Requests()[2].uri;
         const std::string response =
             Md5Hex(Md5Hex("admin:cam:s3cret") + ":5f2a9c:" + Md5Hex("DESCRIBE:" + uri));
         EXPECT_NE(authorization.find("response=\"" + response + "\""), std::string::npos) << authorization;
         EXPECT_EQ(authorization.find("nc="), std::string::npos) << authorization;
     }},
    {"AnswersOldestRequest", "RTSP/1.0 404 Stream Not Found\r\nServer: camera\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.Answer("DESCRIBE", camera);
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Run([&] { return !c.session.records.empty(); }));
         EXPECT_TRUE(c.session.HasRecord(404, "RTSP DESCRIBE: Stream Not Found")) << c.session.records[0].text;
     }},
    {"IsIgnoredServerRequest", "GET_PARAMETER rtsp://127.0.0.1/stream RTSP/1.0\r\nCSeq: 1\r\nSession: 0\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         // The camera's own request comes just before its answer.
         c.Answer("OPTIONS", camera + "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n");
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         EXPECT_TRUE(c.session.records.empty()) << c.session.records[0].text;
         EXPECT_EQ(c.session.GetClient()->ServerRequests(), 1u);
         EXPECT_EQ(c.peer.Count("GET_PARAMETER"), 0u);  // not answered
     }},
    {"DescriptionBase", Describe200(2, "Content-Location: rtsp://127.0.0.1:554/media/main/\r\n", kSdpHead + kAudio),
     [](SCamera& c, const std::string& camera) {
         c.Answer("DESCRIBE", camera);
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         ASSERT_EQ(c.peer.Count("SETUP"), 1u);
         EXPECT_EQ(c.peer.Requests()[2].uri, "rtsp://127.0.0.1:554/media/main/track2");
     }},
    {"UsesAnsweredChannels",
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n"
     "Session: 12345678;timeout=60\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.Answer("SETUP", camera);
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         c.Audio(160, 6);
         EXPECT_EQ(c.session.audio.size(), 1u);
     }},
    {"TakesClientSessionId", "RTSP/1.0 200 OK\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.peer.SetScript("SETUP", [camera](const SPeerRequest& r) {
             SPeerReply reply;
             if (r.CSeq() == "4")
                 reply.raw = camera;  // the second SETUP's answer names no session
             else
                 reply.headers = "Transport: " + r.Header("Transport") + "\r\nSession: 12345678;timeout=60\r\n";
             return reply;
         });
         c.Start(kSdpHead + kVideo + kAudio);
         ASSERT_TRUE(c.Playing());
         ASSERT_EQ(c.session.chosen.size(), 2u);
         EXPECT_EQ(c.session.chosen[1]->sessionId(), "12345678");
     }},
    {"PlainRtspAfterNotFound", "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.Answer("DESCRIBE", camera);
         c.Start(kSdpHead + kAudio, transport::TransportRtspTcp);
         ASSERT_TRUE(c.Run([&] { return c.session.HasRecord(404, ""); }));
         c.session.Stop();
         c.session.Restart();
         EXPECT_EQ(c.session.transports,
                   (std::vector<uint32_t>{transport::TransportRtspTcp, transport::TransportRtsp}));
         ASSERT_NE(c.session.GetClient(), nullptr);
         EXPECT_EQ(c.session.GetClient()->url(), "rtsp://127.0.0.1/stream");
     }},
    {"TransportFallbackAfter461", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n",
     [](SCamera& c, const std::string& camera) {
         c.Answer("SETUP", camera);
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Run([&] { return c.session.HasRecord(461, ""); }));
         EXPECT_TRUE(c.session.HasRecord(461, "RTSP SETUP: Unsupported Transport"));
         ASSERT_NE(c.session.GetClient(), nullptr);
         EXPECT_TRUE(c.session.GetClient()->TransportFallback());
         EXPECT_EQ(c.peer.Count("PLAY"), 0u);
     }},
    {"IsMetadataMedium", Describe200(2, "Content-Base: rtsp://127.0.0.1/stream/\r\n", kSdpHead + kMetadata),
     [](SCamera& c, const std::string& camera) {
         c.Answer("DESCRIBE", camera);
         c.Start(kSdpHead + kMetadata);
         ASSERT_TRUE(c.Playing());
         EXPECT_EQ(c.peer.Count("SETUP"), 1u);
         ASSERT_NE(c.session.Handler(ERtspMediaKind::Metadata), nullptr);
         EXPECT_EQ(c.session.Handler(ERtspMediaKind::Metadata)->GetName(), "VND.ONVIF.METADATA");
     }},
    // Sender reports stamp the first frame at second 0 of 1970; the next
    // frame, 30 s behind the local clock, carries local time: its offset was
    // learnt from it (without the zero frame 30 s would be kept).
    {"CarriesNoCameraTime", "",
     [](SCamera& c, const std::string&) {
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         c.SenderReport(0, 1000);
         c.Audio(1000 + 2000);  // 250 ms after 1970-01-01
         EXPECT_EQ(c.LastAudioMs(), c.NowMs());
         c.SenderReport(c.NowMs() - 30000, 9000);
         c.Audio(9000);
         EXPECT_EQ(c.LastAudioMs(), c.NowMs());
         EXPECT_EQ(c.session.GetClockOffset(), 30000);
     }},
    // A camera 2 minutes behind is relearnt at once; a jump of 60.5 s after
    // that is within the tolerance and kept as the camera says.
    {"kCameraClockJumpMs", "",
     [](SCamera& c, const std::string&) {
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         c.SenderReport(c.NowMs() - 120000, 1000);
         c.Audio(1000);
         EXPECT_EQ(c.LastAudioMs(), c.NowMs());
         c.SenderReport(c.NowMs() - 120000 + 60500, 2000);
         c.Audio(2000);
         EXPECT_EQ(c.LastAudioMs(), c.NowMs() + 60500);
     }},
    // The first frame comes before any sender report (local time); the
    // reports then map the camera's frames 2 minutes back: they continue
    // from the first time by their play time. Camera clock: no mapping.
    {"ContinuesFromFirstTime", "",
     [](SCamera& c, const std::string&) {
         c.session.Settings().cameraClock = true;
         c.Start(kSdpHead + kAudio);
         ASSERT_TRUE(c.Playing());
         const int64_t first = c.NowMs();
         c.Audio(1000);
         EXPECT_EQ(c.LastAudioMs(), first);
         c.SenderReport(first - 120000, 1160);
         c.Audio(1160);  // play time 0
         c.Audio(1160 + 8000);  // play time 1 s
         EXPECT_EQ(c.LastAudioMs(), first + 1000);
     }},
};

// Rows print as their rule's name.
void PrintTo(const SRow& row, std::ostream* out)
{
    *out << row.rule;
}

std::string CorpusFile(const std::string& rule)
{
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.find("/tests/"));
    std::ifstream in(dir + "/fuzz/corpus/rtsp_response/tolerance_" + rule, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CameraTolerance : public ::testing::TestWithParam<SRow>
{
};

}  // namespace

TEST_P(CameraTolerance, SessionGoesOnAsTheRuleSays)
{
    const SRow& row = GetParam();
    SCamera camera;
    row.run(camera, row.camera);
    if (!row.camera.empty())
    {
        EXPECT_EQ(CorpusFile(row.rule), row.camera) << "fuzz/corpus/rtsp_response/tolerance_" << row.rule;
    }
}

INSTANTIATE_TEST_SUITE_P(Rule, CameraTolerance, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SRow>& row) { return std::string(row.param.rule); });
