// The RTSP session over the tunnel (transport kind 6) against the scripted
// tunnelling camera: the conversation waits for the tunnel, sends each
// request once, and H.264 frames and audio arrive through the GET; a
// challenged GET holds the requests back until the login is taken.

#include <gtest/gtest.h>

#include "live/LiveTestSupport.h"
#include "media/MediaTestSupport.h"
#include "media/rtsp/RtspTestSession.h"
#include "media/transport/CurlTransport.h"
#include "media/transport/TunnelTestLoop.h"

using tunneltest::CTunnelLoop;
using tunneltest::CTunnelTestPeer;
using tunneltest::SHttpReply;
using tunneltest::SHttpRequest;

namespace
{

// Runs a whole RTSP session against the scripted camera, with requests going up the POST and
// answers and media coming down the GET. Play starts the session and drives peer and session
// together until PLAY has arrived. Send then wraps RTP packets into interleaved frames, which the
// session turns into video and audio frames. The SDP offers one H.264 and one PCMU track, hence
// two SETUP requests, with video sent on channel 0 and audio on channel 2.
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n";

class CTunnelSession : public ::testing::Test
{
protected:
    void Play()
    {
        peer.Rtsp().SetSdp(kSdp);
        session.SetUrl(peer.Url(), transport::TransportRtspHttp);
        session.StreamUrl().m_user = "admin";
        session.StreamUrl().m_password = "s3cret";
        session.Restart();
        const bool played = loop.RunUntil(peer, [&] { return peer.Rtsp().Count("PLAY") == 1; }, &session);
        // A timeout alone says little, so the session states passed and the sink's errors go into
        // the failure text.
        if (!played)
        {
            std::string trace;
            for (uint32_t st : session.states)
                trace += std::string(RtspSessionStateName(st)) + " ";
            for (const std::string& e : session.sinkErrors)
                trace += "| " + e;
            ADD_FAILURE() << trace << " gets=" << peer.Gets().size() << " posts=" << peer.Posts().size();
        }
        // A failed assertion in a helper returns from the helper only; the calling test body still
        // runs on.
        ASSERT_TRUE(played);
        // Runs on a little after PLAY, so that a request sent twice would have arrived before the
        // tests count.
        loop.RunFor(peer, 30, &session);
    }
    void Send(uint8_t channel, uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const mediatest::Bytes& payload)
    {
        livetest::SRtpSpec spec;
        spec.pt = pt;
        spec.seq = seq;
        spec.ts = ts;
        spec.marker = marker;
        spec.payload = payload;
        peer.Rtsp().SendInterleaved(channel, livetest::BuildRtp(spec));
    }

    CTunnelLoop loop;
    CTunnelTestPeer peer;
    livetest::CFakeClock clock;
    rtsptest::CTestSession session{&clock};
};

TEST_F(CTunnelSession, ConversationAndFramesRunThroughTheTunnel)
{
    Play();
    EXPECT_EQ(peer.Rtsp().Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}));
    EXPECT_EQ(peer.Rtsp().Requests()[2].Header("Transport").find("RTP/AVP/TCP;unicast;interleaved="), 0u);
    EXPECT_STREQ(session.GetTransport()->GetTypeName(), "CurlTransport");
    EXPECT_EQ(session.transports, (std::vector<uint32_t>{transport::TransportRtspHttp}));

    const std::vector<mediatest::Bytes> units =
        mediatest::SplitAnnexB(mediatest::ReadFile(mediatest::FixturePath("h264_320x240.h264")));
    uint16_t seq = 1;
    uint32_t ts = 0;
    std::size_t pictures = 0;
    for (const mediatest::Bytes& unit : units)
    {
        // Bigger units would need splitting over several RTP packets, which Send does not do.
        if (unit.empty() || unit.size() > 1400)
            continue;
        const uint8_t type = unit[0] & 0x1F;
        // Types 1 and 5 are picture slices. Other units, such as parameter sets, go out without a
        // marker and share the timestamp of the slice after them.
        const bool slice = type == 1 || type == 5;
        Send(0, 96, seq++, ts, slice, unit);
        if (slice)
        {
            // 3600 ticks of the 90000 Hz clock are 40 ms, so 25 pictures a second.
            ts += 3600;
            Send(2, 0, static_cast<uint16_t>(pictures + 1), static_cast<uint32_t>(160 * pictures),
                 false, mediatest::Bytes(160, 0x7F));
            if (++pictures == 4)
                break;
        }
    }
    ASSERT_TRUE(loop.RunUntil(peer, [&] { return session.video.size() >= 3 && !session.audio.empty(); }, &session));
    EXPECT_EQ(session.video.front().frameType, static_cast<uint32_t>(FrameTypeI));
    // The delivered frame begins with a unit of type 7, a sequence parameter set, so the first
    // picture can be decoded by itself.
    EXPECT_EQ(session.video.front().head[4] & 0x1F, 7);
    EXPECT_TRUE(session.sinkErrors.empty());
}

TEST_F(CTunnelSession, ChallengedGetHoldsTheRequestsUntilTheLoginIsTaken)
{
    peer.SetGetScript([](const SHttpRequest& r, std::size_t) {
        return r.Has("Authorization") ? SHttpReply() : tunneltest::Unauthorized("Digest realm=\"cam\", nonce=\"0123\"");
    });
    Play();
    // Each request once, though the tunnel opened in two steps.
    EXPECT_EQ(peer.Rtsp().Count("OPTIONS"), 1u);
    EXPECT_EQ(peer.Rtsp().Count("DESCRIBE"), 1u);
    EXPECT_EQ(peer.Gets().size(), 2u);
    // OptionsSent stands twice although the camera sees one OPTIONS: the first was held back when
    // the GET was challenged and went out once the tunnel was ready. Only these first four states
    // are compared.
    const std::vector<uint32_t> wanted{rtsptest::S(ERtspSessionState::OptionsSent),
                                       rtsptest::S(ERtspSessionState::TransportWaiting),
                                       rtsptest::S(ERtspSessionState::TransportReady),
                                       rtsptest::S(ERtspSessionState::OptionsSent)};
    ASSERT_GE(session.states.size(), wanted.size());
    EXPECT_EQ(std::vector<uint32_t>(session.states.begin(), session.states.begin() + 4), wanted);
}

}  // namespace
