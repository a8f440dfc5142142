/*
 * Drives a PTZ control tick by tick and compares the exact URLs that a tick queues with the
 * expected ones. Op, AlarmPreset and TourOf feed it host XML, which changes stored state; Tick
 * then runs the control at the fixture's clock and returns what was sent. Tests move time by
 * adding to clock, so idle, dwell and expiry limits are hit to the unit. SetUp gives the control a
 * full camera reply; a test that needs another camera calls Make and then Configure again.
 */
#include "PtzTestKit.h"


#include <gtest/gtest.h>

using namespace ptztest;

namespace
{

class PtzPacing : public PtzFixture
{
protected:
    void SetUp() override
    {
        PtzFixture::SetUp();
        Configure(FullPtzReply());
    }
    // The parameter travels as decimal text, since std::to_string on a double writes six places:
    // 63 becomes "63.000000" and 2.9 becomes "2.900000".
    void Op(int opcode, double parm)
    {
        Command("<Input Opcode=\"" + std::to_string(opcode) + "\" Parm=\"" + std::to_string(parm) + "\"/>");
    }
    // One tick; the URLs it queued.
    std::vector<std::string> Tick()
    {
        // Requests left by a command or an earlier tick are dropped first, so the result holds
        // this tick's own. What a command sent at once is lost here; to check that, read
        // device.requests before calling Tick, as AlarmPresets does.
        device.requests.clear();
        control->Tick(clock);
        return device.Urls();
    }
    // The time is an absolute end on the scale of clock, not a duration, and 0 means no end. The
    // control files the entry under its action, so rank depends on the action and not on the
    // preset number.
    void AlarmPreset(int preset, int action, int alarm, int64_t time)
    {
        Command("<Input Opcode=\"60\" Parm=\"" + std::to_string(preset) + "\" Time=\"" + std::to_string(time) +
                "\" Action=\"" + std::to_string(action) + "\" Alarm=\"" + std::to_string(alarm) + "\"/>");
    }
    // Comparing with a whole vector also proves that the tick sent nothing besides this URL.
    static std::vector<std::string> One(const std::string& url) { return std::vector<std::string>{url}; }
    static std::string Goto(int preset) { return "Kalo/presets.cgi?action=Goto&id=" + std::to_string(preset); }
    // Changes the tour's settings only. The position reached and the time of the last step carry
    // over, which the second call in Tour relies on.
    void TourOf(const std::string& presets, int dwell, int idle)
    {
        Apply("<PTZ><Presets TourEnabled=\"1\" TourDwell=\"" + std::to_string(dwell) + "\" TourIdle=\"" +
              std::to_string(idle) + "\">" + presets + "</Presets></PTZ>");
        device.requests.clear();
    }
    const std::vector<std::string> kNone;
};

TEST_F(PtzPacing, SpeedsBecomeOneMoveAndOneStop)
{
    Op(34, 63);
    Op(53, 10);
    Op(53, 63); // the latest speeds win
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&pansp=100&tiltsp=100&zoomsp=0"));
    EXPECT_EQ(device.Last().name, "PTZContinousMove");
    EXPECT_FALSE(device.Last().named);
    EXPECT_TRUE(control->IsMoving());
    EXPECT_EQ(control->GetLastMoveTime(), clock);
    EXPECT_EQ(Tick(), kNone) << "same speeds, no request";
    // One opcode clears the pan and the other the tilt, and both fall into one tick, so a single
    // request with zeros goes out.
    Op(32, 0);
    Op(54, 0);
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&pansp=0&tiltsp=0&zoomsp=0"));
    EXPECT_FALSE(control->IsMoving());
    EXPECT_EQ(Tick(), kNone);
}

// The pan speed is (whole parm + 1) * 100 / 64: 32 gives 33 * 1.5625 = 51.5625, and 2.9 is cut to
// 2 and gives 4.6875. Zoom has four steps, so parm 1 gives 2 * 10 / 4 = 5 and parm 3 gives 10.
TEST_F(PtzPacing, MoveMapping)
{
    struct Case
    {
        int opcode;
        double parm;
        const char* url;
    } cases[] = {
        {34, 32, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=51.5625&tiltsp=0&zoomsp=0"},
        {33, 63, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=-100&tiltsp=0&zoomsp=0"},
        {33, 2.9, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=-4.6875&tiltsp=0&zoomsp=0"},
        {17, 1, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=0&tiltsp=0&zoomsp=5"},
        {18, 3, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=0&tiltsp=0&zoomsp=-10"},
        // Out of the host's range: held at its end.
        {34, 5000, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=100&tiltsp=0&zoomsp=0"},
        {17, 2147483647.0, "Kalo/ptzfi.cgi?action=ContinuousMove&pansp=0&tiltsp=0&zoomsp=10"},
        // Focus and iris move only while pan, tilt and zoom map to 0.
        {12, 0, "Kalo/ptzfi.cgi?action=ContinuousMove&focussp=-5&irisevsp=0"},
        {10, 0, "Kalo/ptzfi.cgi?action=ContinuousMove&focussp=0&irisevsp=5"},
    };
    for (const Case& c : cases)
    {
        // A new control for each row, or the speeds of the row before would still be set and show
        // up in the URL.
        Make("");
        Configure(FullPtzReply());
        Op(c.opcode, c.parm);
        EXPECT_EQ(Tick(), One(c.url)) << c.opcode << " " << c.parm;
    }
}

// A stop has all speeds at 0, so the speeds alone cannot tell which keys to send. The stop must
// repeat the focus and iris keys of the move it ends.
TEST_F(PtzPacing, StopCarriesTheKeysOfTheMove)
{
    Op(12, 0);
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&focussp=-5&irisevsp=0"));
    Op(63, 0);
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&focussp=0&irisevsp=0"));
}

// The tick compares the current speeds with those last sent. Both are zero here, so the short pan
// leaves no trace.
TEST_F(PtzPacing, PanAndStopBetweenTicksSendNothing)
{
    Op(33, 10);
    Op(32, 0);
    EXPECT_EQ(Tick(), kNone);
}

// A host speed of 0 maps to the middle of the camera's range. For [0..10] that is 5, so zoom runs
// along with the pan although no zoom was asked for.
TEST_F(PtzPacing, AsymmetricZoomRangeMovesZoomWithPan)
{
    Make("");
    Configure("pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\nzoomsp.Valid=[0..10]\r\n");
    Op(34, 63);
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&pansp=100&tiltsp=0&zoomsp=5"));
}

// The iris range alone is not enough: without ranges for pan, tilt and zoom, neither focus nor
// iris moves.
TEST_F(PtzPacing, NoSpeedRangesNoMoves)
{
    Make("");
    Configure("RelativeMove=focus\r\nirisevsp.Valid=[-5..5]\r\n");
    Apply("<PTZ Supported=\"1\"/>");
    Op(12, 0);
    EXPECT_EQ(Tick(), kNone);
    Op(10, 0);
    EXPECT_EQ(Tick(), kNone);
    EXPECT_FALSE(control->IsMoving());
}

TEST_F(PtzPacing, ImageSourceOnMoves)
{
    Make("3");
    Configure(FullPtzReply());
    Op(34, 63);
    EXPECT_EQ(Tick(), One("Kalo/ptzfi.cgi?action=ContinuousMove&pansp=100&tiltsp=0&zoomsp=0&ImageSourceId=3"));
}

TEST_F(PtzPacing, NothingWhileTheDeviceIsBusy)
{
    Op(34, 63);
    AlarmPreset(4, 1, 0, clock - 1);
    device.busy = true;
    EXPECT_EQ(Tick(), kNone);
    EXPECT_TRUE(control->GetAlarmPresets().empty()) << "expiry runs anyway";
    device.busy = false;
    // The pan was held back and not lost. The one request is the move, as the alarm preset expired
    // during the busy tick.
    EXPECT_EQ(Tick().size(), 1u);
}

TEST_F(PtzPacing, FailedStopIsRetriedABoundedNumberOfTimes)
{
    Op(34, 63);
    Tick();
    Op(32, 0);
    Tick();
    ASSERT_EQ(device.requests.size(), 1u);
    const SRecordedRequest stop = device.Last();
    EXPECT_TRUE(stop.named);
    ASSERT_TRUE(stop.error);
    // Plays the camera failing again and again by calling the stop's error handler directly. The
    // first attempt plus kStopRetries retries make the 4 attempts named in the log, after which
    // the handler must clear retry itself.
    for (int attempt = 1; attempt <= CPTZControl::kStopRetries; ++attempt)
    {
        bool retry = false;
        EXPECT_EQ(stop.error(retry, 503, "", 0), 0);
        EXPECT_TRUE(retry) << attempt;
    }
    bool retry = true;
    EXPECT_EQ(stop.error(retry, 503, "", 0), 0);
    EXPECT_FALSE(retry);
    EXPECT_TRUE(log.Has("75 cam1: PTZ stop request failed (503) after 4 attempts; the camera may still move."));
    // The move requests themselves are not retried.
    Op(34, 63);
    Tick();
    EXPECT_FALSE(device.Last().named);
}

TEST_F(PtzPacing, Tour)
{
    // With dwell 0 each tick may step. After position 7 the search starts at 8, wraps to 1 and
    // ends there empty-handed; the next tick goes on to position 3.
    TourOf("<Preset Number=\"11\"><Tour Position=\"3\"/></Preset><Preset Number=\"12\"><Tour Position=\"7\"/></Preset>",
           0, 10);
    EXPECT_EQ(Tick(), One(Goto(11)));
    EXPECT_EQ(control->GetCurrentPreset(), 11);
    EXPECT_EQ(control->GetLastMoveTime(), 0) << "a tour step is no move";
    EXPECT_EQ(Tick(), One(Goto(12)));
    EXPECT_EQ(Tick(), kNone) << "position 1 is empty";
    EXPECT_EQ(Tick(), One(Goto(11)));

    // Idle: a recent move holds the tour back.
    Op(34, 63);
    Tick();
    Op(32, 0);
    Tick();
    clock += 9;
    EXPECT_EQ(Tick(), kNone);
    clock += 1;
    EXPECT_EQ(Tick(), One(Goto(12)));

    // Dwell.
    TourOf("<Preset Number=\"11\"><Tour Position=\"2\"/><Tour Position=\"3\"/></Preset>", 5, 0);
    EXPECT_EQ(Tick(), kNone) << "the last step was just now";
    clock += 5;
    EXPECT_EQ(Tick(), kNone) << "the search from position 8 wraps to the empty position 1";
    // The clock has not moved since the empty search, so only a step that sends a goto restarts
    // the dwell time.
    EXPECT_EQ(Tick(), One(Goto(11)));
    clock += 4;
    EXPECT_EQ(Tick(), kNone);
    clock += 1;
    // Position 3 holds the same preset as position 2, and a tour step sends the goto even when the
    // camera is already there.
    EXPECT_EQ(Tick(), One(Goto(11)));
    // Disabled.
    Apply("<PTZ><Presets TourEnabled=\"0\"/></PTZ>");
    clock += 100;
    EXPECT_EQ(Tick(), kNone);
}

TEST_F(PtzPacing, AlarmPresets)
{
    AlarmPreset(50, 5, 1, 0);
    AlarmPreset(20, 2, 0, clock + 30);
    EXPECT_TRUE(device.requests.empty()) << "stored only";
    EXPECT_EQ(control->GetAlarmPresets().at(2).endTime, clock + 30);
    EXPECT_EQ(control->GetAlarmPresets().at(5).endTime, 0);
    EXPECT_EQ(Tick(), One(Goto(20))) << "the lowest action first";
    EXPECT_TRUE(control->IsAlarmActive());
    // Unlike a tour step, going to an alarm preset counts as a move.
    EXPECT_EQ(control->GetLastMoveTime(), clock);
    EXPECT_EQ(Tick(), kNone) << "already there";

    // A manual move leaves the preset; the alarm returns after the idle time.
    Command("<Input><AreaZoom Left=\"1\" Top=\"1\" Width=\"5000\" Height=\"5000\"/></Input>");
    EXPECT_EQ(control->GetCurrentPreset(), 0);
    clock += 9;
    EXPECT_EQ(Tick(), kNone);
    clock += 1;
    EXPECT_EQ(Tick(), One(Goto(20)));

    // Expiry moves on to the next alarm at once.
    clock += 30;
    EXPECT_EQ(Tick(), kNone) << "the expiring preset is where the camera is";
    EXPECT_EQ(control->GetCurrentPreset(), -1);
    EXPECT_FALSE(control->IsAlarmActive());
    EXPECT_EQ(Tick(), One(Goto(50)));
    EXPECT_EQ(control->GetAlarmPresets().size(), 1u);
}

// The goto comes before the expiry check within a tick, so an alarm that arrives late is still
// shown once and then removed.
TEST_F(PtzPacing, AlarmPresetAlreadyExpired)
{
    AlarmPreset(7, 1, 0, clock - 5);
    EXPECT_EQ(Tick(), One(Goto(7)));
    EXPECT_TRUE(control->GetAlarmPresets().empty());
    EXPECT_EQ(control->GetCurrentPreset(), -1);
}

TEST_F(PtzPacing, AlarmPresetWaitsForTheMoveToStop)
{
    Op(34, 63);
    Tick();
    AlarmPreset(7, 1, 1, 0);
    EXPECT_EQ(Tick(), kNone);
    Op(32, 0);
    EXPECT_EQ(Tick().size(), 1u) << "the stop";
    // The clock has not moved since the pan, so this alarm does not wait out the ten units that
    // the return after an area zoom takes in AlarmPresets.
    EXPECT_EQ(Tick(), One(Goto(7)));
}

TEST_F(PtzPacing, AuxCommandStatesReachTheHostOnce)
{
    Make("");
    Configure(FullPtzReply() + "AbsoluteMove=zoom\r\nPanShakeToDry=On,Off\r\nUnitTest=Run\r\nStatus=panshaketodry\r\n");
    // Zoom mode 2 is dropped by the PTZ class; the status comes with any PTZ status reply.
    EXPECT_EQ(Tick(), kNone);
    Command("<Input><ZFI Zoom=\"1\"/></Input>");
    // The length counts the literal's closing zero byte: 32 characters and the zero make 33. Only
    // PanShakeToDry, which the Status line lists, reaches the event, spelled as in the
    // configuration and not as in the reply.
    control->HandlePTZStatus("panshaketodry=On\r\nunittest=Run\r\n", 33);
    EXPECT_EQ(Tick(), kNone);
    ASSERT_EQ(auxEvents.size(), 1u);
    EXPECT_EQ(auxEvents[0].device, 7u);
    EXPECT_EQ(auxEvents[0].input, 0u);
    EXPECT_EQ(auxEvents[0].pairs, (std::vector<std::pair<std::string, std::string>>{{"PanShakeToDry", "On"}}));
    EXPECT_EQ(Tick(), kNone);
    EXPECT_EQ(auxEvents.size(), 1u);
    // The report waits behind a move.
    control->HandlePTZStatus("panshaketodry=Off\r\n", 20);
    Op(34, 63);
    EXPECT_EQ(Tick().size(), 1u);
    EXPECT_EQ(auxEvents.size(), 1u);
    // The pan is still running here. What delays the report is a tick that sends a request, not
    // the movement itself.
    EXPECT_EQ(Tick(), kNone);
    EXPECT_EQ(auxEvents.size(), 2u);
}

} // namespace
