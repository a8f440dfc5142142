// The RTSP session's conversation against a scripted loopback server: the
// request order and states, the error record of every failed answer, the
// set-up walk's choice of subsessions, keep-alives and teardown.

#include <gtest/gtest.h>

#include "foundation/util/StringUtil.h"
#include "media/live/StreamsockTransport.h"
#include "media/rtsp/ClientRegistry.h"
#include "media/rtsp/RtspTestSession.h"

using namespace rtsptest;

namespace
{


// The session part alone, without an m= line, also serves as a description that offers no media.
// It must stay above kSdpH264Pcmu, which is built from it during start-up in the order of
// definition.
const std::string kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n";

// Builds one media section. Track("audio", 0, "PCMU/8000", "track2") gives the lines "m=audio 0
// RTP/AVP 0", "a=rtpmap:0 PCMU/8000" and "a=control:track2". The control name is what later ends
// the URI of the track's SETUP.
std::string Track(const std::string& medium, int pt, const std::string& rtpmap, const std::string& control)
{
    return "m=" + medium + " 0 RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " + rtpmap +
           "\r\na=control:" + control + "\r\n";
}

const std::string kSdpH264Pcmu =
    kSdpHead + Track("video", 96, "H264/90000", "track1") + Track("audio", 0, "PCMU/8000", "track2");

std::vector<std::string> SetupControls(const CRtspTestPeer& peer)
{
    std::vector<std::string> out;
    for (const SPeerRequest& r : peer.Requests())
        if (r.method == "SETUP")
            out.push_back(r.uri.substr(r.uri.find_last_of('/') + 1));
    return out;
}

struct CConversation : public ::testing::Test
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    // Declared last so that it is destroyed first: the session holds a pointer to the clock and
    // talks to the peer while it closes.
    CTestSession session{&clock};

    bool Playing()
    {
        // True once the first PLAY has reached the peer, which does not mean that its answer is
        // back; tests that need the answer run more steps. The peer counts over all connections,
        // so after a reconnect tests wait for a count of 2 themselves.
        return RunUntil(session, peer, [&] {
            return session.GetState() == S(ERtspSessionState::Playing) && peer.Count("PLAY") == 1;
        });
    }
    // Runs until the record holds code (or the budget is spent).
    bool Recorded(int code)
    {
        return RunUntil(session, peer, [&] { return session.HasRecord(code, ""); });
    }
};

}  // namespace

TEST_F(CConversation, RunsOptionsDescribeSetupPerTrackPlayAndSendsTeardownOnStop)
{
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());

    EXPECT_EQ(peer.Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}));
    EXPECT_EQ(SetupControls(peer), (std::vector<std::string>{"track1", "track2"}));
    // Two SETUP requests give a single SetupSent entry, because the state stays the same from one
    // track to the next.
    EXPECT_EQ(session.states,
              (std::vector<uint32_t>{S(ERtspSessionState::OptionsSent), S(ERtspSessionState::DescribeSent),
                                     S(ERtspSessionState::SetupSent), S(ERtspSessionState::Playing)}));
    EXPECT_EQ(session.transports, std::vector<uint32_t>{transport::TransportRtspTcp});
    EXPECT_EQ(session.OfferedCodecs(ERtspMediaKind::Video), std::vector<std::string>{"H264"});
    EXPECT_EQ(session.OfferedCodecs(ERtspMediaKind::Audio), std::vector<std::string>{"PCMU"});
    // Interleaved channels: 0-1 for the first SETUP, 2-3 for the second.
    EXPECT_NE(peer.Requests()[2].Header("Transport").find("interleaved=0-1"), std::string::npos);
    EXPECT_NE(peer.Requests()[3].Header("Transport").find("interleaved=2-3"), std::string::npos);
    // The request line carries no credentials.
    EXPECT_EQ(peer.Requests()[0].uri.find('@'), std::string::npos);

    session.Stop();
    EXPECT_EQ(session.GetClient(), nullptr);
    // Stop drops the client at once, but the TEARDOWN reaches the peer only when further steps let
    // both sides run.
    EXPECT_TRUE(RunUntil(session, peer, [&] { return peer.Count("TEARDOWN") == 1; }));
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::Playing));  // Close leaves the state
}

TEST_F(CConversation, TeardownWaitsForTheAnswerThenReturnsToIdleAndCallsBackOnce)
{
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    int calls = 0;
    std::string text;
    // In contrast to Stop, Teardown takes a callback and keeps the conversation alive until the
    // answer arrives. Only then does the state return to Idle and the client go away.
    session.Teardown([&](int code, const std::string& t) {
        ++calls;
        text = t;
        EXPECT_EQ(code, 0);
    });
    EXPECT_TRUE(RunUntil(session, peer, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text, "Stream Torndown");
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::Idle));
    EXPECT_EQ(session.GetClient(), nullptr);
    EXPECT_EQ(peer.Count("TEARDOWN"), 1u);
}

// A server that never answers TEARDOWN: the session's Stop after the
// unanswered Teardown, and a second Teardown, send no TEARDOWN of their own.
TEST_F(CConversation, OneTeardownPerConversationWhenTheServerNeverAnswersIt)
{
    peer.SetSdp(kSdpH264Pcmu);
    // The peer still counts the request but sends no answer, so the first Teardown stays pending
    // for the rest of this conversation.
    peer.SetScript("TEARDOWN", [](const SPeerRequest&) {
        SPeerReply reply;
        reply.silent = true;
        return reply;
    });
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    int calls = 0;
    session.Teardown([&](int, const std::string&) { ++calls; });
    ASSERT_TRUE(RunUntil(session, peer, [&] { return peer.Count("TEARDOWN") == 1; }));
    session.Teardown([&](int, const std::string&) { ++calls; });
    // A condition that is never true makes RunUntil spend its whole budget of 20 steps, which
    // gives an unwanted second TEARDOWN time to reach the peer.
    RunUntil(session, peer, [] { return false; }, 20);
    session.Stop();
    RunUntil(session, peer, [] { return false; }, 40);
    EXPECT_EQ(peer.Count("TEARDOWN"), 1u);
    // Neither callback runs, not even on Stop, since no answer ever came.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(session.GetClient(), nullptr);

    // The next conversation has its own TEARDOWN.
    session.Restart();
    // Playing() would not do here, because it asks for exactly one PLAY and the peer has already
    // counted the one of the first conversation.
    ASSERT_TRUE(RunUntil(session, peer, [&] { return peer.Count("PLAY") == 2; }));
    session.Stop();
    EXPECT_TRUE(RunUntil(session, peer, [&] { return peer.Count("TEARDOWN") == 2; }));
}

// Every failed answer lands in the error record with its code and a cleaned
// reason; the conversation does not move on (no PLAY after a failed SETUP).
TEST_F(CConversation, FailedAnswersAreRecordedWithCodeAndCleanedText)
{
    struct SCase
    {
        const char* method;
        int status;
        std::string reason;
        // Text built from the method and the server's reason. An empty reason becomes "error code
        // 401", the tab in "Bad\tRequest" becomes a space, and 300 letters are cut to
        // kRtspPeerTextMax.
        std::string expected;
    } cases[] = {
        {"OPTIONS", 404, "Not Found", "RTSP OPTIONS: Not Found"},
        {"DESCRIBE", 401, "", "RTSP DESCRIBE error code 401"},
        {"DESCRIBE", 400, "Bad\tRequest", "RTSP DESCRIBE: Bad Request"},
        {"DESCRIBE", 400, std::string(300, 'x'), "RTSP DESCRIBE: " + std::string(kRtspPeerTextMax, 'x')},
        {"SETUP", 500, "Internal Server Error", "RTSP SETUP: Internal Server Error"},
        {"SETUP", 461, "Unsupported Transport", "RTSP SETUP: Unsupported Transport"},
        {"SETUP", 503, "Service Unavailable", "RTSP SETUP: Service Unavailable"},
        {"PLAY", 454, "Session Not Found", "RTSP PLAY: Session Not Found"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        // Each case has its own peer and session, so counts, records and the not-found mark start
        // fresh. Only the clock is shared with the fixture.
        CRtspTestPeer p;
        CTestSession s(&clock);
        p.SetSdp(kSdpH264Pcmu);
        const int status = c.status;
        const std::string reason = c.reason;
        p.SetScript(c.method, [status, reason](const SPeerRequest&) {
            SPeerReply r;
            r.status = status;
            r.reason = reason;
            r.headers = "Session: 12345678\r\n";
            return r;
        });
        s.SetUrl(p.Url());
        s.Restart();
        ASSERT_TRUE(RunUntil(s, p, [&] { return s.HasRecord(c.status, ""); }));
        EXPECT_TRUE(s.HasRecord(c.status, c.expected)) << s.records.back().text;
        // For the PLAY case the refused request is itself a PLAY, so the count cannot be zero
        // there.
        if (std::string(c.method) != "PLAY")
        {
            EXPECT_EQ(p.Count("PLAY"), 0u);
        }
        // Of the codes in the table only 404 marks the stream as not found; a later connect uses
        // that mark to choose its transport.
        EXPECT_EQ(s.IsStreamNotFound(), c.status == 404);
        if (c.status == 503)
        {
            // A 503 also goes to the sink, with the server's plain reason and without the "RTSP
            // SETUP: " prefix that the record has.
            EXPECT_EQ(s.sinkErrors, std::vector<std::string>{"503 Service Unavailable"});
        }
    }
}

TEST_F(CConversation, DescriptionWithoutUsableMediaIsRecordedNotLeftToStall)
{
    struct SCase
    {
        std::string sdp;
        // Whether the client is gone afterwards. A description without media drops it, while one
        // whose only track cannot be decoded leaves it in place, although both record code -1 and
        // send no SETUP.
        bool closed;
    } cases[] = {
        {kSdpHead, true},                                                 // no m= line at all
        {kSdpHead + Track("video", 34, "H263/90000", "track1"), false},  // nothing we can decode
    };
    for (const SCase& c : cases)
    {
        CRtspTestPeer p;
        CTestSession s(&clock);
        p.SetSdp(c.sdp);
        s.SetUrl(p.Url());
        s.Restart();
        ASSERT_TRUE(RunUntil(s, p, [&] { return s.HasRecord(-1, ""); }));
        // Compares just the 15 characters of the prefix, so the wording of the cause may change
        // without breaking the test.
        EXPECT_EQ(s.records.back().text.compare(0, 15, "RTSP DESCRIBE: "), 0) << s.records.back().text;
        EXPECT_EQ(p.Count("SETUP"), 0u);
        EXPECT_EQ(p.Count("PLAY"), 0u);
        EXPECT_EQ(s.GetClient() == nullptr, c.closed);
    }
}

// Which tracks the set-up walk sends SETUP for.
TEST_F(CConversation, SetupWalkChoosesSubsessions)
{
    struct SCase
    {
        const char* name;
        std::string sdp;
        // For both overrides -1 means none. The stream index counts video tracks from 1, so 2
        // picks the second one; the track override is matched against the control path, so 2 picks
        // "track2".
        int streamIndex;
        int track;
        std::vector<std::string> setups;
        // Codecs offered by the description, not those set up: with H264 on track1 and H265 on
        // track2 both are listed although only track1 gets a SETUP. An unsupported H263 track is
        // left out.
        std::vector<std::string> videoCodecs;
    } cases[] = {
        {"unsupported first video track does not hide a supported one",
         kSdpHead + Track("video", 34, "H263/90000", "track1") + Track("video", 96, "H264/90000", "track2"), -1, -1,
         {"track2"}, {"H264"}},
        {"only the first of two supported video tracks",
         kSdpHead + Track("video", 96, "H264/90000", "track1") + Track("video", 97, "H265/90000", "track2"), -1, -1,
         {"track1"}, {"H264", "H265"}},
        {"stream index override 2",
         kSdpHead + Track("video", 96, "H264/90000", "track1") + Track("video", 97, "H264/90000", "track2"), 2, -1,
         {"track2"}, {"H264", "H264"}},
        {"track override 2",
         kSdpHead + Track("video", 96, "H264/90000", "track1") + Track("video", 97, "H264/90000", "track2"), -1, 2,
         {"track2"}, {"H264", "H264"}},
        {"audio-only description", kSdpHead + Track("audio", 8, "PCMA/8000", "track1"), -1, -1, {"track1"}, {}},
        {"audio without a handler is still set up",
         kSdpHead + Track("video", 96, "H264/90000", "track1") + Track("audio", 97, "G726-16/8000", "track2"), -1, -1,
         {"track1", "track2"}, {"H264"}},
        {"ONVIF metadata track",
         kSdpHead + Track("video", 96, "H264/90000", "track1") +
             Track("application", 107, "vnd.onvif.metadata/90000", "track3"),
         -1, -1, {"track1", "track3"}, {"H264"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRtspTestPeer p;
        CTestSession s(&clock);
        p.SetSdp(c.sdp);
        s.SetUrl(p.Url());
        s.Restart();
        // Setting the overrides after Restart is early enough, because the set-up walk needs the
        // DESCRIBE answer and that arrives only while stepping.
        s.Settings().streamIndexOverride = c.streamIndex;
        s.Settings().trackOverride = c.track;
        ASSERT_TRUE(RunUntil(s, p, [&] { return p.Count("PLAY") == 1; }));
        EXPECT_EQ(SetupControls(p), c.setups);
        EXPECT_EQ(s.OfferedCodecs(ERtspMediaKind::Video), c.videoCodecs);
    }
}

TEST_F(CConversation, TrackOverrideMatchingNoControlPathSetsUpNoVideo)
{
    peer.SetSdp(kSdpHead + Track("video", 96, "H264/90000", "trackID=1") +
                Track("video", 97, "H264/90000", "trackID=2"));
    session.SetUrl(peer.Url());
    session.Restart();
    // The override 2 matches a control path "track2" but not "trackID=2". With no video chosen and
    // no audio offered, nothing is left to set up, and the session records -1 instead of waiting.
    session.Settings().trackOverride = 2;
    ASSERT_TRUE(Recorded(-1));
    EXPECT_EQ(peer.Count("SETUP"), 0u);
}

TEST_F(CConversation, AudioTrackGetsTheCodecsHandler)
{
    peer.SetSdp(kSdpHead + Track("audio", 8, "PCMA/8000", "track1"));
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    // ASSERT rather than EXPECT, because the next lines dereference the handler.
    ASSERT_NE(session.Handler(ERtspMediaKind::Audio), nullptr);
    EXPECT_EQ(session.Handler(ERtspMediaKind::Audio)->GetName(), "PCMA");
    EXPECT_EQ(session.Handler(ERtspMediaKind::Audio)->GetCodecId(), CodecAudio);
}

// Keep-alives at half the session time-out, checked on frames: GET_PARAMETER
// when OPTIONS named it, else SET_PARAMETER without a parameter.
TEST_F(CConversation, KeepAliveOnTimeWithTheMethodTheServerOffers)
{
    struct SCase
    {
        std::string publicMethods;
        int timeout;  // 0: no timeout= (the layer takes 60 s)
        // A keep-alive is due only after more than half the time-out. With 10 seconds, 5 is not
        // enough and 6 is; with the default of 60, 30 is not enough and 31 is.
        int64_t advanceSeconds;
        const char* expected;  // null: none
    } cases[] = {
        {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", 10, 6, "GET_PARAMETER"},
        {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", 10, 6, "SET_PARAMETER"},
        // A server that writes its method names in lower case.
        {"options, describe, setup, play, teardown, get_parameter", 10, 6, "GET_PARAMETER"},
        {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", 10, 5, nullptr},
        {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", 0, 31, "GET_PARAMETER"},
        {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", 0, 30, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.publicMethods + " timeout " + std::to_string(c.timeout) + " +" +
                     std::to_string(c.advanceSeconds));
        // A clock per case, so that the advances of earlier cases do not add up.
        livetest::CFakeClock fake;
        CRtspTestPeer p;
        CTestSession s(&fake);
        p.SetSdp(kSdpHead + Track("audio", 0, "PCMU/8000", "track1"));
        p.SetPublic(c.publicMethods);
        p.SetTimeout(c.timeout);
        s.SetUrl(p.Url());
        s.Restart();
        ASSERT_TRUE(RunUntil(s, p, [&] { return p.Count("PLAY") == 1; }));
        // The count above shows only that the peer received PLAY. These steps bring the answer
        // back before any audio is sent.
        RunUntil(s, p, [] { return false; }, 10);  // PLAY answered
        uint16_t seq = 1;
        // Sends one packet and waits until the session has delivered it. seq has already moved on
        // when it is used for the time: the first packet has sequence 1 and time 320, the second 2
        // and 480. For the same reason seq - 1 is the number of frames expected so far.
        auto sendAudio = [&] {
            livetest::SRtpSpec spec;
            spec.pt = 0;
            spec.seq = seq++;
            spec.ts = 160u * seq;
            spec.payload.assign(160, 0xFF);
            // Channel 0 carries the RTP data of the first SETUP, here the only one.
            p.SendInterleaved(0, livetest::BuildRtp(spec));
            RunUntil(s, p, [&] { return s.audio.size() == static_cast<std::size_t>(seq - 1); });
        };
        // A frame before the clock moves shows that media alone does not cause a keep-alive.
        sendAudio();
        const std::size_t before = p.Count("GET_PARAMETER") + p.Count("SET_PARAMETER");
        EXPECT_EQ(before, 0u);
        // The clock counts in microseconds, so 6 seconds are 6000000.
        fake.Advance(c.advanceSeconds * 1000000);
        // Moving the clock sends nothing by itself; the session looks at the elapsed time when
        // this second frame arrives.
        sendAudio();
        // OPTIONS, DESCRIBE, SETUP and PLAY make four requests, so a fifth is the keep-alive.
        // Where none is expected, all 50 steps pass before the counts are checked.
        RunUntil(s, p, [&] { return p.Requests().size() > 4; }, 50);
        if (c.expected != nullptr)
        {
            EXPECT_EQ(p.Count(c.expected), 1u);
            // The keep-alive names no parameter, whichever method carries it.
            EXPECT_TRUE(p.Requests().back().body.empty());
        }
        else
        {
            EXPECT_EQ(p.Count("GET_PARAMETER") + p.Count("SET_PARAMETER"), 0u);
        }
    }
}

TEST_F(CConversation, RestartWhilePlayingOnlyClosesAndTheNextRestartConnects)
{
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    // With a client present, Restart acts as a close and opens nothing. The owner has to call it
    // once more to connect, as happens below.
    session.Restart();
    EXPECT_EQ(session.GetClient(), nullptr);
    EXPECT_TRUE(RunUntil(session, peer, [&] { return peer.Count("TEARDOWN") == 1; }));
    peer.CloseConnection();
    session.Restart();
    EXPECT_NE(session.GetClient(), nullptr);
    EXPECT_TRUE(RunUntil(session, peer, [&] { return peer.Count("PLAY") == 2; }));
}

TEST_F(CConversation, TransportReadyWithoutPendingRequestsTearsDownThenGoesIdle)
{
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    // Lets the PLAY answer arrive, so that no request is pending when the status below is
    // reported.
    RunUntil(session, peer, [] { return false; }, 10);
    // Reports a fresh connection by hand. With no request waiting to be sent, the session has no
    // use for it: the first step moves it from TransportReady to TornDown and the second to Idle,
    // which also drops the client.
    session.OnConnectionStatus(transport::kConnectionEstablished, transport::kConnectionErrorNone);
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::TransportReady));
    Step(session, peer);
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::TornDown));
    Step(session, peer);
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::Idle));
    EXPECT_EQ(session.GetClient(), nullptr);
}

TEST_F(CConversation, ServerGoneAnswersTheWaitingRequestAndNothingCrashes)
{
    peer.SetSdp(kSdpH264Pcmu);
    // Silence keeps DESCRIBE outstanding, so the closed connection has a waiting request to fail.
    peer.SetScript("DESCRIBE", [](const SPeerRequest&) {
        SPeerReply r;
        r.silent = true;
        return r;
    });
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(RunUntil(session, peer, [&] { return peer.Count("DESCRIBE") == 1; }));
    peer.CloseConnection();
    ASSERT_TRUE(Recorded(-1));
    EXPECT_EQ(session.records.back().text.compare(0, 15, "RTSP DESCRIBE: "), 0);
    // The same loss is seen twice: as the failed DESCRIBE in the record and as a transport error
    // at the sink.
    EXPECT_FALSE(session.sinkErrors.empty());  // the transport's error went to the sink
}

// The fault: a reply the client could not parse or match was dropped and the
// request waited for the owner's data time-out, so the host saw "data timed
// out" instead of the cause. Now the request ends at once with the cause,
// and the log line names the session it belongs to.
TEST_F(CConversation, UnusableReplyEndsTheRequestWithItsCauseAndIsLoggedForTheSession)
{
    struct SCase
    {
        const char* method;
        // Bytes sent in place of a normal reply. DESCRIBE and SETUP carry the CSeq those requests
        // really have, 2 and 3, so that the parse error is the cause and not a mismatch. The SETUP
        // text gives its length, 41, because it contains a zero byte at which a plain C string
        // would end.
        std::string raw;
        std::string expected;
    } cases[] = {
        {"OPTIONS", "RTSP/1.0 200 OK\r\nCSeq: 41\r\n\r\n", "RTSP OPTIONS: reply CSeq 41 matches no request"},
        {"DESCRIBE", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: -1\r\n\r\n",
         "RTSP DESCRIBE: unparsable reply: bad Content-Length"},
        {"SETUP", std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\0\r\n\r\n", 41),
         "RTSP SETUP: unparsable reply: control character in a header line"},
        {"PLAY", "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n", "RTSP PLAY: reply CSeq 0 matches no request"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.method);
        // Created before the session, so that it is in place for every line the session logs.
        livetest::CLogLines log;
        CRtspTestPeer p;
        // Device 7 with the fixed input 1 and stream 0 gives the numbers that the log line must
        // begin with.
        CTestSession s(&clock, true, 7);
        p.SetSdp(kSdpH264Pcmu);
        const std::string raw = c.raw;
        p.SetScript(c.method, [raw](const SPeerRequest&) {
            SPeerReply r;
            r.raw = raw;
            return r;
        });
        s.SetUrl(p.Url());
        s.Restart();
        // The budget of 100 steps is part of the test: the clock never moves, so no time-out can
        // end the request instead.
        ASSERT_TRUE(RunUntil(s, p, [&] { return s.HasRecord(transport::kRtspUnusableReply, ""); }, 100));
        EXPECT_TRUE(s.HasRecord(transport::kRtspUnusableReply, c.expected)) << s.records.back().text;
        ASSERT_EQ(log.lines.size(), 1u);
        // rfind with position 0 looks only at the start of the line, which makes this a prefix
        // check.
        EXPECT_EQ(log.lines[0].rfind("Device 7 input 1 stream 0: RTSP client: ", 0), 0u) << log.lines[0];
        // The log shows the reply in hex. The first 16 bytes are "RTSP/1.0 200 OK" and the
        // carriage return.
        EXPECT_NE(log.lines[0].find(HexEncode(raw.substr(0, 16))), std::string::npos) << log.lines[0];
    }
}

// The fault: TEARDOWN after the server had dropped the connection was
// reported as a clean end (code 0) though nothing could be sent.
TEST_F(CConversation, TeardownAfterTheConnectionDroppedIsReportedAsNotSent)
{
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    ASSERT_TRUE(Playing());
    peer.CloseConnection();
    // Waits until the transport's error has reached the sink, so the session knows of the loss
    // before Teardown is called.
    ASSERT_TRUE(RunUntil(session, peer, [&] { return !session.sinkErrors.empty(); }));
    int calls = 0;
    int code = 0;
    std::string text;
    session.Teardown([&](int c, const std::string& t) {
        ++calls;
        code = c;
        text = t;
    });
    EXPECT_TRUE(RunUntil(session, peer, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, transport::kRtspConnectionFailed);
    EXPECT_EQ(text, "RTSP TEARDOWN: not sent: the connection failed");
    // The callback and the error record carry the same code and text, and the session still ends
    // in Idle.
    EXPECT_TRUE(session.HasRecord(transport::kRtspConnectionFailed, text));
    EXPECT_EQ(session.GetState(), S(ERtspSessionState::Idle));
}

TEST(RtspSessionObject, WithoutErrorSinkTransportErrorsGoToTheRecordUnderTheTransportName)
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    CTestSession session(&clock, false);
    peer.SetSdp(kSdpH264Pcmu);
    session.SetUrl(peer.Url());
    session.Restart();
    // Called directly, in place of a transport. The carriage return and the line feed each become
    // a space, hence the two spaces in the text. No step follows, so the record is still in the
    // session and has not moved to records.
    session.OnRtspError(-3, "connection\r\nlost");
    EXPECT_EQ(session.GetErrorRecord().code, -3);
    EXPECT_EQ(session.GetErrorRecord().text, "StreamsockTransport: connection  lost");
    // A 404 sets the not-found mark on this path too, not only as the answer to a request.
    session.OnRtspError(404, "");
    EXPECT_TRUE(session.IsStreamNotFound());
}

TEST(RtspSessionObject, NoTransportForTheUrlKindIsReportedAsTransportZero)
{
    livetest::CFakeClock clock;
    CTestSession session(&clock);
    session.SetUrl("rtsp://127.0.0.1:1/x", transport::TransportHttp);
    session.Restart();
    // One report with the value 0, not an empty list: the sink learns that no transport was
    // chosen.
    EXPECT_EQ(session.transports, std::vector<uint32_t>{0});
    EXPECT_EQ(session.GetClient(), nullptr);
}

TEST(RtspSessionObject, SecondSessionWithTheSameNumbersTakesOverTheRegistry)
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    CTestSession first(&clock);
    // Both sessions use the default device 1 with the same input and stream. The registry keeps
    // one entry for these numbers, so the second Restart replaces the first session's entry,
    // although the first session itself was not stopped.
    CTestSession second(&clock);
    first.SetUrl(peer.Url());
    second.SetUrl(peer.Url());
    first.Restart();
    ASSERT_NE(first.GetClient(), nullptr);
    EXPECT_EQ(ClientRegistry::Find(first.GetClient()), &first);
    second.Restart();
    EXPECT_EQ(ClientRegistry::Find(first.GetClient()), nullptr);
    EXPECT_EQ(ClientRegistry::Find(second.GetClient()), &second);
}

TEST(RtspSessionObject, CodesAndRecordTexts)
{
    EXPECT_FALSE(TessalyRtspCommandHandler::IsErrorCode(0));
    EXPECT_FALSE(TessalyRtspCommandHandler::IsErrorCode(2003));
    EXPECT_TRUE(TessalyRtspCommandHandler::IsErrorCode(-1));
    EXPECT_TRUE(TessalyRtspCommandHandler::IsErrorCode(461));
    EXPECT_TRUE(TessalyRtspCommandHandler::IsNoticeCode(2001));
    EXPECT_FALSE(TessalyRtspCommandHandler::IsNoticeCode(2005));

    SRtspErrorRecord record;
    // Without a reason the text falls back to the numeric code.
    ReportError(record, 401, "RTSP DESCRIBE", nullptr);
    EXPECT_EQ(record.text, "RTSP DESCRIBE error code 401");
    // A null method leaves an empty name before the colon, and the control characters at the end
    // disappear instead of leaving spaces.
    ReportError(record, 500, nullptr, "boom\x01\x7f");
    EXPECT_EQ(record.text, ": boom");
    EXPECT_EQ(record.code, 500);
}

TEST(RtspSessionObject, UrlOptionsSetKeepAliveAndReportSettings)
{
    livetest::CFakeClock clock;
    CTestSession session(&clock);
    session.SetUrl("rtsp://127.0.0.1:1/x");
    session.StreamUrl().m_query["getparameter_override"] = "TRUE";
    session.StreamUrl().m_query["embed_port"] = "1";
    session.StreamUrl().m_query["RR_override"] = "yes";
    // Starts as true, so that the false after the next call shows the function wrote it. The
    // result tells whether the parameter is present and value tells its meaning: "absent" gives
    // false and false, while "yes" is found but does not count as true.
    bool value = true;
    EXPECT_FALSE(GetBoolUriParameter(session.StreamUrl(), "absent", value));
    EXPECT_FALSE(value);
    EXPECT_TRUE(GetBoolUriParameter(session.StreamUrl(), "RR_override", value));
    EXPECT_FALSE(value);
    session.Restart();
    // Restart carries the query option over into the URL's own field; "1" counts as true.
    EXPECT_TRUE(session.StreamUrl().m_embedPort);
}

// The layer keeps a closed client's transport until its scheduler step ends;
// destroying a playing session must release it while the environment that
// the transport's close uses still exists (ASan catches the other order).
TEST(RtspSessionObject, DestroyedWhilePlayingReleasesItsTransportBeforeTheEnvironment)
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    peer.SetSdp(kSdpH264Pcmu);
    {
        // The inner block ends the session while the peer and the clock still exist, without a
        // Stop or Teardown before it.
        CTestSession session(&clock);
        session.SetUrl(peer.Url());
        session.Restart();
        ASSERT_TRUE(RunUntil(session, peer, [&] { return peer.Count("PLAY") == 1; }));
        EXPECT_EQ(ClientRegistry::Find(session.GetClient()), &session);
    }
    // Checks the whole registry, so sessions of earlier tests in the same process must have
    // removed their entries as well.
    EXPECT_EQ(ClientRegistry::Size(), 0u);
}

// After a 404 the next connect goes to plain RTSP on port 554 unless the
// URL named its transport.
TEST(RtspSessionObject, StreamNotFoundFallsBackToPlainRtspOnPort554)
{
    struct SCase
    {
        uint32_t type;
        // Whether the URL named its transport. If so the 404 does not change it, as the third case
        // shows: RTSP over HTTP stays.
        bool given;
        std::vector<uint32_t> transports;
        const char* typeName;
        const char* requestUrl;
    } cases[] = {
        {transport::TransportRtspHttp, false, {transport::TransportRtsp}, "StreamsockTransport", "rtsp://127.0.0.1/x"},
        {transport::TransportRtspUdp, false, {transport::TransportRtsp}, "StreamsockTransport", "rtsp://127.0.0.1/x"},
        {transport::TransportRtspHttp, true, {transport::TransportRtspHttp}, "CurlTransport", "rtsp://127.0.0.1/x"},
    };
    for (const SCase& c : cases)
    {
        livetest::CFakeClock clock;
        CTestSession session(&clock);
        session.SetUrl("rtsp://127.0.0.1:8554/x", c.type);
        // Must follow SetUrl, which resets the flag to false.
        session.StreamUrl().m_transportGiven = c.given;
        session.SetStreamNotFound(true);
        session.Restart();
        EXPECT_EQ(session.transports, c.transports);
        // The connect may fail at once and leave no client, so the type and request URL are
        // checked only when there is one. The reported transport is checked in either case.
        if (session.GetClient() != nullptr)
        {
            EXPECT_STREQ(session.GetTransport()->GetTypeName(), c.typeName);
            EXPECT_EQ(session.GetClient()->url(), c.requestUrl);
        }
        // The stored URL keeps what the stream context gave it.
        EXPECT_EQ(session.StreamUrl().m_port, "8554");
    }
}

// The port the session connects to: the URL's port text when it is one to
// five digits naming 1 to 65535, else 554.
TEST(SessionPort, PortTextOrTheRtspDefault)
{
    struct SCase
    {
        // Both length and value count: "00009" has five digits and gives 9, while "000009" has six
        // and falls back to 554. "65536" has five digits but lies above the range.
        const char* port;
        uint16_t connected;
    };
    // Low ports, so that no test peer of a parallel run is ever reached. (A
    // port text with a space never comes to a connect: the request URL holding
    // it is refused.)
    const SCase cases[] = {
        {"", 554},       {"0", 554},     {"1", 1},         {"00009", 9},  {"65535", 65535},
        {"000009", 554}, {"+12", 554},   {"-1", 554},      {"12x", 554},  {"0x10", 554},
        {"65536", 554},  {"99999", 554}, {"4294967296", 554}, {"99999999999999999999", 554},
    };
    for (const SCase& c : cases)
    {
        livetest::CFakeClock clock;
        CTestSession session(&clock);
        session.SetUrl("rtsp://127.0.0.1/x");
        // Written straight into the field, so the session sees the text exactly as given, without
        // the URL parser in between.
        session.StreamUrl().m_port = c.port;
        session.Restart();
        // The address is part of the concrete transport type. It is set once Restart returns, so
        // the test needs neither a step nor a listening server.
        const auto* tcp = dynamic_cast<const transport::StreamsockTransport*>(session.GetTransport().get());
        ASSERT_NE(tcp, nullptr) << c.port;
        // sin_port is in network byte order and has to be converted before the comparison.
        EXPECT_EQ(ntohs(tcp->PeerAddress().sin_port), c.connected) << c.port;
        session.Stop();
    }
}
