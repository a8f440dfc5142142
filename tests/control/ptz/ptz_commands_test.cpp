/*
 * Checks how host command XML becomes camera requests or changed speeds. Opcodes for moving only
 * set one of five stored speeds, while those for presets, patterns and automatic functions queue a
 * URL at once. Child elements carry area zoom, lens steps and autofocus, and an AuxCommand element
 * starts one of the camera's extra commands. The controller has to be configured first for the
 * commands that depend on capabilities, since the ranges from that reply scale and limit the
 * values sent. Some commands also need marks read from the camera, or a second reply, before they
 * send anything.
 */
#include "PtzTestKit.h"

#include <gtest/gtest.h>

using namespace ptztest;

namespace
{

// Starts each test with a full PTZ head on input 0 and an empty request list, so recorded requests
// come from the test's own commands.
class PtzCommands : public PtzFixture
{
protected:
    void SetUp() override
    {
        PtzFixture::SetUp();
        Configure(FullPtzReply());
    }
    // Parm is passed as text because the tests also need fractions, "nan" and values beyond an
    // int.
    void Op(int opcode, const std::string& parm)
    {
        Command("<Input Opcode=\"" + std::to_string(opcode) + "\" Parm=\"" + parm + "\"/>");
    }
    // Copies the five values into a vector, which can be compared as a whole and stays unchanged
    // by later commands.
    std::vector<int> Speeds() const
    {
        const int* s = control->GetHostSpeeds();
        return std::vector<int>(s, s + 5);
    }
    // A lens-only camera; absolute adds absolute zoom steps.
    void MakeLens(bool absolute)
    {
        Make("");
        // The reply has no pan or tilt range, which makes this a lens camera. Its zoom range of 1
        // to 10 is the limit the absolute steps run into.
        Configure(std::string("zoomsp.Valid=[-10..10]\r\nzoom.Valid=[1..10]\r\nRelativeMove=zoom,focus\r\n"
                              "irisevsp.Valid=[-10..10]\r\n") +
                  (absolute ? "AbsoluteMove=zoom\r\n" : ""));
    }
};

// For pan, tilt and zoom the parameter is cut to a whole number and one is added; the opcode gives
// the sign. So 0 is the slowest speed and not a stop. Opcode 33 turns 2.9 into 2, then 3, then -3,
// and turns -2.9 into -2, then -1, then 1. Focus and iris use a fixed 5.
TEST_F(PtzCommands, SpeedOpcodes)
{
    struct Case
    {
        int opcode;
        const char* parm;
        std::vector<int> speeds; // pan, tilt, zoom, focus, iris
    } cases[] = {
        {10, "0", {0, 0, 0, 0, 5}},   {11, "0", {0, 0, 0, 0, -5}},   {12, "0", {0, 0, 0, -5, 0}},
        {13, "0", {0, 0, 0, 5, 0}},   {17, "2", {0, 0, 3, 0, 0}},    {18, "2", {0, 0, -3, 0, 0}},
        {33, "2.9", {-3, 0, 0, 0, 0}}, {33, "-2.9", {1, 0, 0, 0, 0}}, {34, "63", {64, 0, 0, 0, 0}},
        {52, "0", {0, -1, 0, 0, 0}},  {53, "7", {0, 8, 0, 0, 0}},    {34, "-100", {-64, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        // A new controller per row, because a speed stays set until its axis gets another command
        // and would show up in the next row.
        Make("");
        Configure(FullPtzReply());
        Op(c.opcode, c.parm);
        EXPECT_EQ(Speeds(), c.speeds) << c.opcode << " " << c.parm;
        // These opcodes only store the speed; no request is queued while the command is handled.
        EXPECT_TRUE(device.requests.empty()) << c.opcode;
    }
    // The stops.
    Op(13, "0");
    Op(10, "0");
    Op(17, "0");
    Op(34, "0");
    Op(53, "0");
    // Each opcode touched its own axis and left the others alone, so all five run together before
    // the stops bring them back to 0.
    EXPECT_EQ(Speeds(), (std::vector<int>{1, 1, 1, 5, 5}));
    for (int stop : {31, 32, 54, 62, 63})
        Op(stop, "0");
    EXPECT_EQ(Speeds(), (std::vector<int>{0, 0, 0, 0, 0}));
}

// Opcodes that act at once, together with those that must send nothing. Automatic iris and focus
// react to 1 and not to 0. An id is passed on as given, even -2, but a parameter that is no int is
// refused.
TEST_F(PtzCommands, RequestOpcodesAndUnsupportedOnes)
{
    struct Case
    {
        int opcode;
        const char* parm;
        std::vector<std::string> urls;
        const char* log; // null: none expected
    } cases[] = {
        {9, "1", {"Kalo/ptzfi.cgi?action=AutoIris"}, nullptr},
        {9, "0", {}, nullptr},
        {14, "1", {"Kalo/ptzfi.cgi?action=AutoFocus"}, nullptr},
        {14, "0", {}, nullptr},
        {59, "4", {"Kalo/presets.cgi?action=Delete&id=4"}, "25 cam1: Remove Preset 4"},
        {60, "4", {"Kalo/presets.cgi?action=Goto&id=4"}, "0 cam1: Goto Preset 4"},
        {60, "-2", {"Kalo/presets.cgi?action=Goto&id=-2"}, nullptr},
        {69, "2", {"Kalo/patterns.cgi?action=Play&id=2"}, "0 cam1: Play pattern 2"},
        {71, "0", {"Kalo/patterns.cgi?action=EndRecord"}, "25 cam1: End record"},
        {68, "0", {}, nullptr},
        {15, "0", {}, nullptr},
        {46, "0", {}, nullptr},
        {8, "3", {}, "50 cam1 unsupported PTZ opcode 8 parm 3"},
        {40, "1", {}, "50 cam1 unsupported PTZ opcode 40 parm 1"},
        {72, "0", {}, "50 cam1 unsupported PTZ opcode 72 parm 0"},
        {61, "0", {}, "50 cam1 unsupported PTZ opcode 61 parm 0"},
        {60, "1e12", {}, nullptr}, // no int: refused
        {60, "nan", {}, nullptr},
    };
    for (const Case& c : cases)
    {
        // Both records are emptied per row; otherwise a URL or log line of an earlier opcode could
        // satisfy the check.
        device.requests.clear();
        log.lines.clear();
        Op(c.opcode, c.parm);
        EXPECT_EQ(device.Urls(), c.urls) << c.opcode << " " << c.parm;
        if (c.log)
        {
            EXPECT_TRUE(log.Has(c.log)) << c.log;
        }
    }
    // None of the opcodes in the table may change a speed.
    EXPECT_EQ(Speeds(), (std::vector<int>{0, 0, 0, 0, 0}));
}

// A goto remembers its preset and the time of the move, taken from the fixture's clock. A later
// pan leaves that position, so the current preset returns to 0.
TEST_F(PtzCommands, CurrentPresetFollowsTheCommand)
{
    Op(60, "4");
    EXPECT_EQ(control->GetCurrentPreset(), 4);
    EXPECT_EQ(control->GetLastMoveTime(), clock);
    Op(34, "4");
    EXPECT_EQ(control->GetCurrentPreset(), 0);
}

// Both attributes are required and the opcode has to be a number. An incomplete command is dropped
// without even the log line for unsupported opcodes.
TEST_F(PtzCommands, MissingOpcodeOrParmDoesNothing)
{
    log.lines.clear();
    Command("<Input Opcode=\"34\"/>");
    Command("<Input Parm=\"3\"/>");
    Command("<Input Opcode=\"x\" Parm=\"3\"/>");
    EXPECT_EQ(Speeds(), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(device.requests.empty());
    EXPECT_TRUE(log.lines.empty());
}

// Two separate conditions block a command: the host's Enabled flag, and the input's own bit in the
// support mask. Supported="2" is the bit of input 1, so input 0 is shut out although it is
// enabled. One element carries three commands here, and only autofocus gets through.
TEST_F(PtzCommands, SupportBitAndEnableGateOpcodesAndAreaZoomOnly)
{
    for (const char* config : {"<PTZ Enabled=\"0\"/>", "<PTZ Enabled=\"1\" Supported=\"2\"/>"})
    {
        Apply(config);
        device.requests.clear();
        Command("<Input Opcode=\"60\" Parm=\"4\"><AreaZoom Left=\"1\" Top=\"1\" Width=\"10\" Height=\"10\"/>"
                "<Focus/></Input>");
        EXPECT_EQ(device.Names(), (std::vector<std::string>{"AutoFocus"})) << config;
    }
}

// With an Alarm attribute, opcode 60 stores the preset under its Action number instead of moving
// the camera. Alarm 0 keeps Time as the end time, and Alarm 1 stores an end time of 0. A second
// command with the same Action replaces the entry.
TEST_F(PtzCommands, AlarmPresetsAreStored)
{
    Command("<Input Opcode=\"60\" Parm=\"4\" Time=\"1700000000\" Action=\"2\" Alarm=\"0\"/>");
    EXPECT_TRUE(device.requests.empty());
    EXPECT_EQ(control->GetCurrentPreset(), 0);
    ASSERT_EQ(control->GetAlarmPresets().count(2), 1u);
    EXPECT_EQ(control->GetAlarmPresets().at(2).endTime, 1700000000);
    EXPECT_EQ(control->GetAlarmPresets().at(2).preset, 4);
    Command("<Input Opcode=\"60\" Parm=\"6\" Time=\"1700000000\" Action=\"2\" Alarm=\"1\"/>");
    EXPECT_EQ(control->GetAlarmPresets().at(2).endTime, 0);
    EXPECT_EQ(control->GetAlarmPresets().at(2).preset, 6);
    // Without Alarm: an ordinary move.
    Command("<Input Opcode=\"60\" Parm=\"4\" Time=\"1700000000\" Action=\"3\"/>");
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/presets.cgi?action=Goto&id=4"}));
    EXPECT_EQ(control->GetCurrentPreset(), 4);
    EXPECT_EQ(control->GetAlarmPresets().size(), 1u);
    // A host cannot grow the table without end.
    for (int action = 0; action < 1000; ++action)
        Command("<Input Opcode=\"60\" Parm=\"1\" Time=\"0\" Action=\"" + std::to_string(action) + "\" Alarm=\"1\"/>");
    // Action 2 is already in the table and is replaced, so the limit of 256 counts different
    // actions.
    EXPECT_EQ(control->GetAlarmPresets().size(), 256u);
}

// Two opcodes that depend on lists read from the camera. Storing a preset needs a known mark,
// whose name goes into the URL, so id 9 sends nothing. Opcode 68 plays the pattern named "apple
// peel" and does nothing while none is known.
TEST_F(PtzCommands, PresetSetOpcodeAndPatternStop)
{
    Make("");
    device.AnswerLast("GotoPresetMark", "id=3,name=Door\r\n");
    // The handler is copied now because Configure empties the request list. Index 1 is the pattern
    // read queued by the constructor.
    const ipcam::ReplyHandler patterns = device.requests.at(1).handler;
    Configure(FullPtzReply());
    Op(58, "3");
    Op(58, "9");
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/presets.cgi?action=Update&id=3&name=Door"}));
    device.requests.clear();
    Op(68, "0");
    EXPECT_TRUE(device.requests.empty());
    Reply(patterns, "id=1,name=apple peel\r\n");
    Op(68, "0");
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/patterns.cgi?action=Play&id=1"}));
}

// A lens command sends one movement: a zoom step other than 0 comes first, then focus, then iris.
// Zoom steps 1 and 2 move by 0.1 and 0.2, and from 4 on the step is 1. Iris is scaled from the
// host's 5 to the camera's 10, so -5 is sent as -10.
TEST_F(PtzCommands, RelativeLensSteps)
{
    MakeLens(false);
    ASSERT_EQ(control->GetZoomMode(), 1);
    struct Case
    {
        const char* zfi;
        const char* url; // empty: none
    } cases[] = {
        {"Zoom=\"-2\"", "Kalo/ptzfi.cgi?action=RelativeMove&zoom=-0.200000003"},
        {"Zoom=\"1\" Focus=\"3\"", "Kalo/ptzfi.cgi?action=RelativeMove&zoom=0.100000001"},
        {"Zoom=\"4\"", "Kalo/ptzfi.cgi?action=RelativeMove&zoom=1"},
        {"Zoom=\"9\"", "Kalo/ptzfi.cgi?action=RelativeMove&zoom=1"},
        {"Zoom=\"-2147483648\"", "Kalo/ptzfi.cgi?action=RelativeMove&zoom=-1"},
        {"Zoom=\"0\" Focus=\"2\" Iris=\"3\"", "Kalo/ptzfi.cgi?action=RelativeMove&focus=2"},
        {"Iris=\"-5\"", "Kalo/ptzfi.cgi?action=RelativeMove&irisev=-10"},
        {"Zoom=\"0\"", ""},
    };
    for (const Case& c : cases)
    {
        device.requests.clear();
        Command(std::string("<Input><ZFI ") + c.zfi + "/></Input>");
        if (*c.url == '\0')
        {
            EXPECT_TRUE(device.requests.empty()) << c.zfi;
        }
        else
        {
            EXPECT_EQ(device.Urls(), (std::vector<std::string>{c.url})) << c.zfi;
        }
        // Built with as many names as there are requests, so the check also holds for rows that
        // send none.
        EXPECT_EQ(device.Names(), (std::vector<std::string>(device.requests.size(), "ZfiMove")));
    }
    // Lens steps act whatever the host's PTZ settings.
    Apply("<PTZ Enabled=\"0\" Supported=\"0\"/>");
    device.requests.clear();
    Command("<Input><ZFI Zoom=\"1\"/></Input>");
    EXPECT_EQ(device.requests.size(), 1u);
}

// An absolute step takes two requests. The command first asks for the status, and the reply's zoom
// plus the step gives the target, limited to the range 1 to 10. From 2, step 1 gives 2.0999999 as
// a float; from 1.5, step -4 would give 0.5 and is raised to 1.
TEST_F(PtzCommands, AbsoluteZoomSteps)
{
    MakeLens(true);
    ASSERT_EQ(control->GetZoomMode(), 2);
    struct Case
    {
        int zoom;
        const char* reply;
        const char* url; // empty: none
    } cases[] = {
        {3, "zoom=9.8\r\n", "Kalo/ptzfi.cgi?action=AbsoluteMove&zoom=10"},
        {3, "zoom=10\r\n", ""},
        {1, "zoom=2\r\n", "Kalo/ptzfi.cgi?action=AbsoluteMove&zoom=2.0999999"},
        {-4, "zoom=1.5\r\n", "Kalo/ptzfi.cgi?action=AbsoluteMove&zoom=1"},
        {-1, "zoom=1\r\n", ""},
        {2, "focus=1\r\n", ""},
    };
    for (const Case& c : cases)
    {
        device.requests.clear();
        Command("<Input><ZFI Zoom=\"" + std::to_string(c.zoom) + "\"/></Input>");
        ASSERT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/ptzfi.cgi?action=Status"}));
        EXPECT_FALSE(device.Answer(0, c.reply));
        if (*c.url == '\0')
        {
            EXPECT_EQ(device.requests.size(), 1u) << c.reply;
        }
        else
        {
            EXPECT_EQ(device.Last().url, c.url) << c.zoom << " " << c.reply;
        }
        // The step is used once.
        EXPECT_FALSE(device.Answer(0, "zoom=5\r\n"));
    }
    EXPECT_TRUE(log.Has("25 cam1: Got response GetPTZFIStatus"));
}

// Absolute mode is chosen without a range, but then no limits exist for the target. The one
// request is the status read; no move follows its answer.
TEST_F(PtzCommands, AbsoluteZoomStepWithoutAZoomRangeIsIgnored)
{
    Make("");
    Configure("zoomsp.Valid=[-10..10]\r\nAbsoluteMove=zoom\r\n");
    ASSERT_EQ(control->GetZoomMode(), 2);
    Command("<Input><ZFI Zoom=\"1\"/></Input>");
    device.Answer(0, "zoom=3\r\n");
    EXPECT_EQ(device.requests.size(), 1u);
}

// The rectangle's centre becomes a shift in fractions of the view: (Left - 1 + Width / 2) / 9999 -
// 0.5. Left 1 and Width 5000 give 2500 / 9999 - 0.5 = -0.249975. Tilt is computed the same way and
// negated, unless the device keeps its sign. A side of 5000 gives zoom 10000 / 5000 = 2.
TEST_F(PtzCommands, AreaZoom)
{
    struct Case
    {
        const char* rect;
        bool keepTilt;
        const char* url;
    } cases[] = {
        {"Left=\"1\" Top=\"1\" Width=\"5000\" Height=\"5000\"", false,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.249974996&tilt=0.249974996&zoom=2"},
        {"Left=\"1\" Top=\"1\" Width=\"5000\" Height=\"5000\"", true,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.249974996&tilt=-0.249974996&zoom=2"},
        {"Left=\"1\" Top=\"1\" Width=\"9999\" Height=\"9999\"", false,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=0&tilt=-0&zoom=1.00010002"},
        // The zoom range [1..30] bounds the factor.
        {"Left=\"100\" Top=\"100\" Width=\"100\" Height=\"50\"", false,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.485098511&tilt=0.487598747&zoom=30"},
        {"Left=\"1\" Top=\"1\" Width=\"0\" Height=\"-5\"", false,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.5&tilt=0.500250041&zoom=30"},
        {"Left=\"1\" Top=\"1\" Width=\"20000\" Height=\"1\"", false,
         "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=0.500100017&tilt=0.499949992&zoom=1"},
    };
    for (const Case& c : cases)
    {
        device.keepTiltSign = c.keepTilt;
        device.requests.clear();
        Command(std::string("<Input><AreaZoom ") + c.rect + "/></Input>");
        EXPECT_EQ(device.Urls(), (std::vector<std::string>{c.url})) << c.rect;
        EXPECT_EQ(device.Names(), (std::vector<std::string>{"PTZRelativeMove"}));
    }
    EXPECT_EQ(control->GetLastMoveTime(), clock);
    // The function builds only the pan and tilt part. The zoom factor seen in the table is added
    // afterwards by the controller.
    EXPECT_EQ(MakeAreaZoomUrl(1, 1, 5000, 5000, false),
              "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.249974996&tilt=0.249974996");
    // Incomplete rectangles do nothing.
    device.requests.clear();
    Command("<Input><AreaZoom Left=\"1\" Top=\"1\" Width=\"5000\"/></Input>");
    EXPECT_TRUE(device.requests.empty());
}

// The name has to be one the camera offered, and the value has to be either that name or one of
// its options. A value equal to the name sends the bare action, while an option follows it as a
// parameter. The image source id comes last. An element with another name is not treated as an aux
// command.
TEST_F(PtzCommands, AuxCommands)
{
    Make("4");
    Configure(FullPtzReply() + "PanShakeToDry=\r\nUnitTest=Run a&b,Stop\r\n");
    struct Case
    {
        const char* element;
        const char* url; // empty: none
    } cases[] = {
        {"<AuxCommand Name=\"PanShakeToDry\" Value=\"PanShakeToDry\"/>",
         "Kalo/ptzfi.cgi?action=PanShakeToDry&ImageSourceId=4"},
        {"<AuxCommand Name=\"PanShakeToDry\" Value=\"On\"/>", ""},
        {"<AuxCommand Name=\"UnitTest\" Value=\"Stop\"/>", "Kalo/ptzfi.cgi?action=UnitTest&Stop&ImageSourceId=4"},
        // Host text goes into the URL encoded.
        {"<AuxCommand Name=\"UnitTest\" Value=\"Run a&amp;b\"/>",
         "Kalo/ptzfi.cgi?action=UnitTest&Run%20a%26b&ImageSourceId=4"},
        {"<AuxCommand Name=\"UnitTest\" Value=\"Halt\"/>", ""},
        {"<AuxCommand Name=\"Wiper\" Value=\"Wiper\"/>", ""},
        {"<Input Name=\"UnitTest\" Value=\"UnitTest\"/>", ""},
    };
    for (const Case& c : cases)
    {
        device.requests.clear();
        Command(c.element);
        if (*c.url == '\0')
        {
            EXPECT_TRUE(device.requests.empty()) << c.element;
        }
        else
        {
            EXPECT_EQ(device.Urls(), (std::vector<std::string>{c.url})) << c.element;
        }
    }
    device.requests.clear();
    Command("<AuxCommand Name=\"UnitTest\" Value=\"UnitTest\"/>");
    // The request carries the command's name, and the same name is the label under which its reply
    // is checked.
    ASSERT_EQ(device.Names(), (std::vector<std::string>{"UnitTest"}));
    device.Answer(0, "OK\r\n");
    EXPECT_EQ(device.checked, (std::vector<std::string>{"UnitTest"}));
}

// The controller has not received a capability reply here, so autofocus does not wait for one. The
// three requests from construction are still in the list, which is why the last one is examined.
TEST_F(PtzCommands, AutoFocusChild)
{
    Make("4");
    Command("<Input><Focus/></Input>");
    EXPECT_EQ(device.Last().url, "Kalo/ptzfi.cgi?action=AutoFocus&ImageSourceId=4");
    device.Answer(device.requests.size() - 1, "OK\r\n");
    EXPECT_EQ(device.checked, (std::vector<std::string>{"AutoFocus"}));
}

} // namespace
