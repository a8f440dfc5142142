#include "PtzTestKit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ptztest;

namespace
{

class PtzHostSettings : public PtzFixture
{
protected:
    // The controller the input makes again for the same image source, with
    // what the host set on the current one.
    std::shared_ptr<CPTZControl> Replace()
    {
        const SPtzHostSettings settings = control->GetHostSettings();
        auto next = std::make_shared<CPTZControl>("", 0, &device);
        next->SetClock([this] { return clock; });
        next->TakeHostSettings(settings);
        return next;
    }
};

// The host's tour, enable flag and alarm presets are configuration the
// camera never reports: a controller made again after a device restart must
// not drop them (the tour would stop and the host's description would say
// it is off).
TEST_F(PtzHostSettings, ReplacingControllerKeepsTourEnableAndAlarmPresets)
{
    Configure(FullPtzReply());
    Command("<Input Opcode=\"60\" Parm=\"5\" Time=\"0\" Action=\"2\" Alarm=\"1\"/>");
    Apply("<PTZ Enabled=\"0\"><Presets TourEnabled=\"1\" TourDwell=\"5\" TourIdle=\"3\">"
          "<Preset Number=\"4\" Name=\"Door\"><Tour Position=\"3\"/></Preset>"
          "<Preset Number=\"7\" Name=\"Gate\"><Tour Position=\"100\"/></Preset></Presets></PTZ>");

    const auto next = Replace();
    EXPECT_FALSE(next->IsEnabled());
    EXPECT_TRUE(next->IsTourEnabled());
    EXPECT_EQ(next->GetTourDwell(), 5);
    EXPECT_EQ(next->GetTourIdle(), 3);
    for (int p = 1; p <= CPTZControl::kTourPositions; ++p)
        EXPECT_EQ(next->GetTourPosition(p), p == 3 ? 4 : p == 100 ? 7 : 0) << "position " << p;
    ASSERT_EQ(next->GetAlarmPresets().size(), 1u);
    EXPECT_EQ(next->GetAlarmPresets().at(2).preset, 5);
    EXPECT_EQ(next->GetAlarmPresets().at(2).endTime, 0);
    // What the camera tells is read again, not taken over.
    EXPECT_FALSE(next->IsPanAvailable());
    EXPECT_EQ(next->GetSupportMask(), 0u);
}

TEST_F(PtzHostSettings, ReplacingControllerGoesOnWithTheTour)
{
    Configure(FullPtzReply());
    Apply("<PTZ><Presets TourEnabled=\"1\" TourDwell=\"0\" TourIdle=\"0\">"
          "<Preset Number=\"4\" Name=\"Door\"><Tour Position=\"3\"/></Preset></Presets></PTZ>");
    const auto next = Replace();
    device.requests.clear();
    next->Tick(clock);
    EXPECT_EQ(device.Urls(), std::vector<std::string>{"Kalo/presets.cgi?action=Goto&id=4"});
}

TEST_F(PtzHostSettings, NewControllerStartsWithDefaults)
{
    const SPtzHostSettings settings = control->GetHostSettings();
    EXPECT_TRUE(settings.enabled);
    EXPECT_FALSE(settings.tourEnabled);
    EXPECT_EQ(settings.tourDwell, 0);
    EXPECT_EQ(settings.tourIdle, 10);
    EXPECT_EQ(settings.tourPositions, std::vector<int>(CPTZControl::kTourPositions, 0));
    EXPECT_TRUE(settings.alarmPresets.empty());
    // A short position list (settings built by hand) empties the rest.
    SPtzHostSettings partial;
    partial.tourPositions = {9};
    control->TakeHostSettings(partial);
    EXPECT_EQ(control->GetTourPosition(1), 9);
    EXPECT_EQ(control->GetTourPosition(2), 0);
}

} // namespace
