// The stand-alone RTSP input against a scripted RTSP server: frames and
// their host address, the expected picture size, the URL's options, the
// silence time-outs and reconnects of its polling step, record actions and
// the transport switch after 461.

#include <gtest/gtest.h>

#include "foundation/util/DescriptorSet.h"

#include <string>
#include <vector>

#include "device/Context.h"
#include "device/TessalyRTSPInput.h"
#include "foundation/util/Log.h"
#include "live/LiveTestSupport.h"
#include "media/MediaTestSupport.h"
#include "media/rtsp/RtspTestPeer.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"

namespace
{

// Holds copies of the fields the tests look at, so they can be checked after the callback has
// returned.
struct SRecord
{
    uint32_t command;
    uint32_t source;
    uint8_t flags;
    std::string text;
};

// The host callback is a plain function without a context argument, so its records go to one
// static list. The list outlives each test, and SetUp has to empty it.
std::vector<SRecord>& Records()
{
    static std::vector<SRecord> records;
    return records;
}

// Reads the frame flags for command 1 and the text for command 4 only; other records keep 0 and an
// empty text.
extern "C" void CaptureInputRecords(SHostRecord* record, int)
{
    if (record == nullptr)
        return;
    SRecord r{record->m_command, record->m_source, 0, std::string()};
    if (record->m_command == 1)
        r.flags = record->m_payload.m_media.m_frameFlags;
    if (record->m_command == 4 && record->m_data != nullptr)
        r.text.assign(static_cast<const char*>(record->m_data), record->m_length);
    Records().push_back(r);
}

// Each line starts with its level, so a test can search for "50 Cam: stream timeout." to check the
// level too, or for the bare text when the level does not matter.
class CLogLines : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t) override
    {
        lines.push_back(std::to_string(level) + " " + text);
    }
    bool Has(const std::string& part) const
    {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
};

// Offers one H264 track with payload type 96 and a 90 kHz clock. SendPictures relies on both, for
// the packets' type and for the timestamp step.
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// Makes the base class's settings and stream URL reachable for the tests; it adds no behaviour of
// its own.
class TestInput : public TessalyRTSPInput
{
public:
    using TessalyRTSPInput::TessalyRTSPInput;
    using TessalyRTSPInput::Settings;
    using TessalyRTSPInput::StreamUrl;
};

class CRtspInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Records().clear();
        SetHostCallback(&CaptureInputRecords);
        SetLogSink(&log);
        peer.SetSdp(kSdp);
    }
    void TearDown() override
    {
        // The input goes first, while the log sink and the host callback are still set, so
        // anything it reports on its way out reaches live objects.
        input.reset();
        SetLogSink(nullptr);
        SetHostCallback(nullptr);
    }
    void Make(bool fixedResolution, const std::string& options = "", uint32_t context = 2)
    {
        // The input runs on the fixture's fake clock, so time-outs pass only when a test advances
        // it.
        input.reset(new TestInput(nullptr, 3, 1, context, fixedResolution, &clock));
        input->SetName("Cam");
        ASSERT_TRUE(input->SetUrl(peer.Url() + options));
    }
    // One turn of both ends on a single thread. The peer acts before the input, but the ready sets
    // were taken before that, so an answer sent in this turn may only be seen in a later one. That
    // is why callers repeat the step.
    void Step()
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int a = input->Poll(&r, &w, &e, 5);
        const int b = peer.FdSet(&r);
        timeval tv{0, 5000};
        // select wants the highest descriptor plus one. The wait is at most 5 ms of real time and
        // does not move the fake clock.
        if (SelectDescriptors(std::max(a, b) + 1, &r, &w, &e, &tv) < 0)
        {
            // After a failed select the sets have no defined content, so they are emptied and
            // nobody acts on a descriptor that is not ready.
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
        }
        peer.Process(&r);
        input->Perform(&r, &w, &e);
    }
    // Checks the condition before each step and once more at the end, so a condition that already
    // holds costs no step. 400 idle steps of 5 ms limit the wait to about two seconds.
    bool RunUntil(const std::function<bool()>& done, int steps = 400)
    {
        for (int i = 0; i < steps && !done(); ++i)
            Step();
        return done();
    }
    // Plays the fixture's first pictures.
    void SendPictures(int count)
    {
        const std::vector<mediatest::Bytes> units =
            mediatest::SplitAnnexB(mediatest::ReadFile(mediatest::FixturePath("h264_320x240.h264")));
        int pictures = 0;
        for (const mediatest::Bytes& unit : units)
        {
            // Each unit travels whole in one interleaved packet, whose length field has 16 bits,
            // so larger units are left out.
            if (unit.empty() || unit.size() > 60000)
                continue;
            // NAL types 1 and 5 are picture slices. Parameter sets go out without the marker bit
            // and are not counted as pictures.
            const bool slice = (unit[0] & 0x1F) == 1 || (unit[0] & 0x1F) == 5;
            livetest::SRtpSpec spec;
            spec.pt = 96;
            spec.seq = m_seq++;
            spec.ts = m_ts;
            spec.marker = slice;
            spec.payload = unit;
            peer.SendInterleaved(0, livetest::BuildRtp(spec));
            for (int i = 0; i < 3; ++i)
                Step();
            if (slice)
            {
                // 3600 ticks at 90 kHz are 40 ms, the same as the 40000 microseconds of the fake
                // clock, so stream time and arrival time stay in step.
                m_ts += 3600;
                clock.Advance(40000);
                if (++pictures == count)
                    break;
            }
        }
    }
    std::size_t Video() const
    {
        std::size_t n = 0;
        for (const SRecord& r : Records())
            n += r.command == 1;
        return n;
    }

    livetest::CFakeClock clock;
    rtsptest::CRtspTestPeer peer;
    CLogLines log;
    // Declared after the clock, the peer and the log, and therefore destroyed before them.
    std::unique_ptr<TestInput> input;
    // Sequence number and timestamp run on across calls of SendPictures, so a second call
    // continues the stream although it plays the same pictures again.
    uint16_t m_seq = 1;
    uint32_t m_ts = 0;
};

TEST_F(CRtspInput, FramesGoToTheHostOnceThePictureSizeIsKnown)
{
    for (bool fixed : {false, true})
    {
        SCOPED_TRACE(fixed);
        Records().clear();
        log.lines.clear();
        // The peer's counter covers both passes, so the second one waits for a further PLAY
        // instead of seeing the first.
        const std::size_t plays = peer.Count("PLAY");
        Make(fixed);
        ASSERT_TRUE(RunUntil([&] { return peer.Count("PLAY") > plays; }));
        SendPictures(4);
        ASSERT_GE(Video(), 2u);
        const SRecord* first = nullptr;
        for (const SRecord& r : Records())
            if (r.command == 1 && first == nullptr)
                first = &r;
        // Plug-in byte 0x46, device 3, input 1, context 2.
        EXPECT_EQ(first->source, 0x20460301u);
        EXPECT_TRUE(input->IsConnected());
        EXPECT_EQ(input->GetCodecKind(), 5);
        EXPECT_EQ(input->GetVideoWidth(), fixed ? 1920 : 320);  // a fixed size stays
        // Without a fixed size the expected 1920x1080 gives way to the received 320x240 with a log
        // line; with one, the difference goes unreported.
        EXPECT_EQ(log.Has("Cam expect resolution of 1920x1080 but received 320x240"), !fixed);
        EXPECT_TRUE(log.Has("Cam Context 2 is connected."));
        input.reset();
        peer.CloseConnection();
    }
}

TEST_F(CRtspInput, UrlOptionsAreReadAtConnect)
{
    Make(false,
         "#bc_audio=supported&bc_samplerate=16000&stream=2&track=1&trackID=audio7&timestamp=rtcp&http=1.0");
    input->Connect();
    EXPECT_TRUE(log.Has("Cam connecting to RTSP stream."));
    EXPECT_TRUE(input->Settings().backchannelEnabled);
    EXPECT_EQ(input->Settings().backchannelSampleRate, 16000);
    EXPECT_EQ(input->Settings().streamIndexOverride, 2);
    EXPECT_EQ(input->Settings().trackOverride, 1);
    EXPECT_EQ(input->Settings().trackIdOverride, "audio7");
    // timestamp=rtcp sets two flags: the local clock is used, and only until RTCP arrives.
    EXPECT_TRUE(input->Settings().localClock);
    EXPECT_TRUE(input->Settings().localClockUntilRtcp);
    EXPECT_TRUE(input->Settings().http10);
    EXPECT_EQ(input->StreamUrl().m_transportType, transport::TransportRtsp);
}

// A number option is its leading number within the option's range; one
// outside it leaves the setting as it was.
TEST_F(CRtspInput, NumberOptionsOutsideTheirRangeAreIgnored)
{
    // Each number lies just outside its range, such as 65536 for a limit of 65535 and 2147483648,
    // which is one more than a signed 32-bit integer holds.
    Make(false, "#bc_samplesize=0&bc_samplerate=65536&bc_mode=3&stream=-1&track=2147483648");
    // A copy, taken before Connect reads the options, so it still holds the settings as they were.
    const auto before = input->Settings();
    input->Connect();
    EXPECT_EQ(input->Settings().backchannelSampleSize, before.backchannelSampleSize);
    EXPECT_EQ(input->Settings().backchannelSampleRate, before.backchannelSampleRate);
    EXPECT_EQ(input->Settings().backchannelMode, before.backchannelMode);
    EXPECT_EQ(input->Settings().streamIndexOverride, before.streamIndexOverride);
    EXPECT_EQ(input->Settings().trackOverride, before.trackOverride);
    input.reset();

    // Values at or inside the limits are taken: "320x" counts as 320, "+4" as 4, and track 0 is a
    // valid choice.
    Make(false, "#bc_samplesize=320x&bc_samplerate=65535&bc_mode=2&stream=+4&track=0");
    input->Connect();
    EXPECT_EQ(input->Settings().backchannelSampleSize, 320);
    EXPECT_EQ(input->Settings().backchannelSampleRate, 65535);
    EXPECT_EQ(input->Settings().backchannelMode, 2u);
    EXPECT_EQ(input->Settings().streamIndexOverride, 4);
    EXPECT_EQ(input->Settings().trackOverride, 0);
}

TEST_F(CRtspInput, SilenceStopsTheStreamAndTheReconnectWaitsItsInterval)
{
    Make(false);
    ASSERT_TRUE(RunUntil([&] { return peer.Count("PLAY") >= 1; }));
    SendPictures(2);
    ASSERT_TRUE(input->IsConnected());
    // The clock counts microseconds, so this is ten seconds without data.
    clock.Advance(10 * 1000000);
    Step();
    EXPECT_TRUE(log.Has("50 Cam: stream timeout."));
    EXPECT_TRUE(input->IsStreamTimeout());
    EXPECT_FALSE(input->IsConnected());
    EXPECT_TRUE(log.Has("Cam Context 2 is NOT connected."));
    // Connection event with the data time-out status.
    bool timeoutEvent = false;
    for (const SRecord& r : Records())
        timeoutEvent = timeoutEvent || (r.command == 4 && r.text.find("Connected=\"0\"") != std::string::npos);
    EXPECT_TRUE(timeoutEvent);

    const std::size_t options = peer.Count("OPTIONS");
    clock.Advance(2 * 1000000);
    for (int i = 0; i < 5; ++i)
        Step();
    EXPECT_EQ(peer.Count("OPTIONS"), options);  // the interval (5 s) has not passed
    // Together with the two seconds before, six have now passed since the stop, which is more than
    // the interval.
    clock.Advance(4 * 1000000);
    peer.CloseConnection();
    ASSERT_TRUE(RunUntil([&] { return peer.Count("OPTIONS") > options; }));
}

TEST_F(CRtspInput, RecordActionsOfContextZeroMustNameTheContext)
{
    Make(true, "", 0);
    TiXmlElement action("RecordAction");
    action.SetAttribute("Time", "0");
    action.SetAttribute("Milliseconds", "0");
    action.SetAttribute("Action", "4");
    action.SetAttribute("Record", "1");
    input->SetRecordAction(&action);  // no Context attribute: ignored
    ASSERT_TRUE(RunUntil([&] { return peer.Count("PLAY") >= 1; }));
    SendPictures(1);
    ASSERT_GE(Video(), 1u);
    // Bit 0x40 of the frame flags shows the record state. It is still clear, so the action without
    // a context had no effect.
    EXPECT_EQ(Records().back().flags & 0x40, 0);
    action.SetAttribute("Context", "0");
    input->SetRecordAction(&action);
    // The action shows in frames delivered after it, so another picture is needed before the flag
    // can be checked.
    SendPictures(1);
    EXPECT_EQ(Records().back().flags & 0x40, 0x40);
}

TEST_F(CRtspInput, UnsupportedTransportSwitchesBetweenTcpAndUdp)
{
    peer.SetScript("SETUP", [](const rtsptest::SPeerRequest&) {
        rtsptest::SPeerReply r;
        r.status = 461;
        r.reason = "Unsupported Transport";
        return r;
    });
    Make(false);
    // Every SETUP is refused, so the transport may change again later. The condition is tested
    // before each step and stops at the first change to UDP.
    ASSERT_TRUE(RunUntil([&] { return input->StreamUrl().m_transportType == transport::TransportRtspUdp; }));
    EXPECT_FALSE(input->StreamUrl().m_transportGiven);
    EXPECT_TRUE(log.Has("Cam: [461]"));
}

}  // namespace
