/*
 * Checks what a PTZ controller learns from the camera's capability reply and what it then reports
 * to the host. Range texts are parsed into pairs of camera and host limits; the reply as a whole
 * sets the support and lens masks, the zoom mode and the aux commands, and BuildPTZXml turns these
 * into XML. Settings from the host come in through Apply and share the support mask with the
 * camera's reply. Constructing a controller queues requests at once, so a test either answers
 * those or uses Configure, which answers the capability request and then empties the list.
 */
#include "PtzTestKit.h"

#include "control/ptz/PtzRange.h"

#include <gtest/gtest.h>

using namespace ptztest;

namespace
{

// Adds printed forms of BuildPTZXml. The method decides by the name of the element it is given, so
// the two helpers show two different outputs of one controller.
class PtzCapabilities : public PtzFixture
{
protected:
    // The context is passed through unchanged; area zoom is offered for 0 and not for 1.
    std::string BuildPtz(int context = 0)
    {
        TiXmlElement element("PTZ");
        control->BuildPTZXml(&element, context);
        return Print(element);
    }
    // An Input element receives the lens parts, ZFI or Focus, instead of the pan and tilt
    // description.
    std::string BuildInput()
    {
        TiXmlElement element("Input");
        control->BuildPTZXml(&element, 0);
        return Print(element);
    }
};

// Walks through texts around the accepted form "[low..high]". Signs and a missing leading digit
// are fine. The whole text has to match, both numbers have to fit a float, and equal ends count as
// no range.
TEST(PtzRangeParsers, RangeTexts)
{
    struct Case
    {
        const char* text;
        bool ok;
        float low;
        float high;
    } cases[] = {
        {"[-100..100]", true, -100.0f, 100.0f},
        {"[-1.5..+2]", true, -1.5f, 2.0f},
        {"[.5..10]", true, 0.5f, 10.0f},
        {"[5..5]", false, 0, 0},        // degenerate
        {"[0..0]", false, 0, 0},        // degenerate: absent
        {" [-100..100]", false, 0, 0},  // must match as a whole
        {"[1..2] ", false, 0, 0},
        {"[1..2]x", false, 0, 0},
        {"[a..b]", false, 0, 0},
        {"[1e99..2]", false, 0, 0},     // no float
        {"", false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // A new range for each row, so IsPresent can only come from this text and not from an
        // earlier success.
        SPtzRange range;
        EXPECT_EQ(ParseSpeedRange(range, c.text, -64.0f, 64.0f), c.ok) << c.text;
        EXPECT_EQ(range.IsPresent(), c.ok) << c.text;
        // The limits are compared only after a successful parse; the table's zeros for failed rows
        // are fillers.
        if (c.ok)
        {
            EXPECT_EQ(range.cameraMin.value, c.low) << c.text;
            EXPECT_EQ(range.cameraMax.value, c.high) << c.text;
        }
    }
}

// Parsing must not write half a result. After "junk" the host limit is still 4 rather than 64, and
// a valid camera range paired with a bad second text does not replace the 10 either.
TEST(PtzRangeParsers, MismatchLeavesRangeAsItWas)
{
    SPtzRange range;
    ASSERT_TRUE(ParseSpeedRange(range, "[-10..10]", -4.0f, 4.0f));
    EXPECT_FALSE(ParseSpeedRange(range, "junk", -64.0f, 64.0f));
    EXPECT_TRUE(range.IsPresent());
    EXPECT_EQ(range.hostMax.value, 4.0f);
    EXPECT_FALSE(ParseZoomRange(range, "[1..30]", "junk"));
    EXPECT_EQ(range.cameraMax.value, 10.0f);
}

// The last argument divides the camera's limits: -100 / 20 = -5. With host limits of -5 to 5 the
// mapping is then one to one, so 3 stays 3.
TEST(PtzRangeParsers, ScaledRangeAndMapping)
{
    SPtzRange focus;
    ASSERT_TRUE(ParseScaledRange(focus, "[-100.0..100.0]", -5.0f, 5.0f, 20.0f));
    EXPECT_EQ(focus.cameraMin.value, -5.0f);
    EXPECT_EQ(focus.MapHostToCamera(3.0f), 3.0f);
    SPtzRange pan;
    ASSERT_TRUE(ParseSpeedRange(pan, "[-100..100]", -64.0f, 64.0f));
    // A host speed is stretched to the camera's range: 33 * 100 / 64 = 51.5625. Zero has to stay
    // exactly zero.
    EXPECT_EQ(pan.MapHostToCamera(33.0f), 51.5625f);
    EXPECT_EQ(pan.MapHostToCamera(0.0f), 0.0f);
}

// Floats are written with up to nine significant digits and without trailing zeros. Nine digits
// are enough to identify a float, which is why 0.1f shows as 0.100000001. The URLs expected from
// zoom and area zoom steps depend on this form.
TEST(PtzRangeParsers, FloatTextOfCameraUrls)
{
    EXPECT_EQ(FormatPtzFloat(0.0f), "0");
    EXPECT_EQ(FormatPtzFloat(51.5625f), "51.5625");
    EXPECT_EQ(FormatPtzFloat(-5.0f), "-5");
    EXPECT_EQ(FormatPtzFloat(0.1f), "0.100000001");
    EXPECT_EQ(FormatPtzFloat(2.0f), "2");
    EXPECT_EQ(FormatPtzFloat(-0.2f), "-0.200000003");
    EXPECT_EQ(FormatPtzFloat(10.3f), "10.3000002");
}

// The order of the requests is fixed: preset marks, pattern marks, capabilities. Other tests rely
// on it when they pick a request by index. A non-empty image source id is added to each of the
// three URLs.
TEST_F(PtzCapabilities, ConstructionReadsMarksThenCapabilities)
{
    EXPECT_EQ(device.Names(), (std::vector<std::string>{"GotoPresetMark", "ReadPatternMarks", "GetPTZConfig"}));
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/presets.cgi?action=read", "Kalo/patterns.cgi?action=read",
                                                       "Kalo/ptzfi.cgi?action=explain"}));
    Make("2");
    EXPECT_EQ(device.Urls(),
              (std::vector<std::string>{"Kalo/presets.cgi?action=read&ImageSourceId=2",
                                        "Kalo/patterns.cgi?action=read&ImageSourceId=2",
                                        "Kalo/ptzfi.cgi?action=explain&ImageSourceId=2"}));
}

// Follows the reply of a camera without zoom from the parsed keys to the XML. Input 0 owns bit 0,
// so the support mask is 1, while the lens mask stays 0.
TEST_F(PtzCapabilities, PanTiltCamera)
{
    // Answers the device directly, because Configure would empty the request list that is checked
    // below.
    EXPECT_TRUE(device.AnswerLast("GetPTZConfig", "pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\n"));
    EXPECT_TRUE(control->IsPanAvailable());
    EXPECT_TRUE(control->IsTiltAvailable());
    EXPECT_FALSE(control->IsZoomSpeedAvailable());
    EXPECT_TRUE(control->IsConfigured());
    EXPECT_EQ(control->GetSupportMask(), 1u);
    EXPECT_EQ(control->GetZfiMask(), 0u);
    EXPECT_EQ(control->GetZoomMode(), 0);
    // The reply itself queued the last two requests, which ask for the details of presets and
    // patterns. They follow the three from construction, at index 3 and 4.
    EXPECT_EQ(device.Names(), (std::vector<std::string>{"GotoPresetMark", "ReadPatternMarks", "GetPTZConfig",
                                                        "ExplainPresets", "ExplainPatterns"}));
    EXPECT_EQ(device.requests[3].url, "Kalo/presets.cgi?action=explain");
    EXPECT_EQ(device.requests[4].url, "Kalo/patterns.cgi?action=explain");
    EXPECT_EQ(BuildPtz(), "<PTZ Supported=\"1\" Enabled=\"1\" Zoom=\"0\"><Presets Input=\"0\" TourEnabled=\"0\" "
                          "TourDwell=\"0\" TourIdle=\"10\" TourMax=\"100\" MaxPresets=\"0\" /><Patterns Input=\"0\" "
                          "ApplePeel=\"0\" MaxPatterns=\"0\" /></PTZ>");
    EXPECT_TRUE(log.Has("50 cam1: No Zoom speed information from camera. Zoom will not be available"));
    // Nothing changed the second time.
    EXPECT_FALSE(Feed("pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\n"));
    // An input of a pan-tilt camera carries no lens elements.
    EXPECT_EQ(BuildInput(), "<Input />");
}

// Shows how a camera without pan and tilt is classed by its zoom keys. Zoom mode 0 offers no zoom
// steps, 1 means relative and 2 absolute steps. Relative steps need a zoom range; absolute mode is
// chosen even without one.
TEST_F(PtzCapabilities, LensClassesByZoomRangeAndZoomOperation)
{
    struct Case
    {
        const char* reply;
        bool zoomOperation;
        int zoomMode;
        uint32_t support;
        uint32_t zfi;
        // The text expected from BuildInput. A lens with neither zoom steps, focus nor iris adds
        // nothing, and a camera with only autofocus gets a Focus element although both masks are
        // 0.
        const char* input;
    } cases[] = {
        {"zoomsp.Valid=[-10..10]\r\nzoom.Valid=[1..30]\r\nRelativeMove=zoom\r\n", false, 1, 1, 1,
         "<Input><ZFI Zoom=\"1\" Focus=\"0\" Iris=\"0\" /></Input>"},
        // No zoom range: no relative zoom steps.
        {"zoomsp.Valid=[-10..10]\r\nRelativeMove=zoom\r\n", false, 0, 1, 1, "<Input />"},
        {"zoomsp.Valid=[-10..10]\r\nRelativeMove=zoom,focus\r\nirisevsp.Valid=[-3..3]\r\n", false, 0, 1, 1,
         "<Input><ZFI Zoom=\"0\" Focus=\"1\" Iris=\"1\" /></Input>"},
        // Absolute wins.
        {"zoomsp.Valid=[-10..10]\r\nRelativeMove=zoom\r\nAbsoluteMove=zoom\r\n", false, 2, 1, 1,
         "<Input><ZFI Zoom=\"1\" Focus=\"0\" Iris=\"0\" /></Input>"},
        // Zoom as an operation makes a PTZ camera of it.
        {"zoomsp.Valid=[-10..10]\r\nzoom.Valid=[1..30]\r\nRelativeMove=zoom\r\n", true, 0, 1, 0, "<Input />"},
        {"Autofocus=1\r\n", false, 0, 0, 0, "<Input><Focus /></Input>"},
    };
    for (const Case& c : cases)
    {
        // Set before the controller is built and configured, so the reply is judged with the
        // device's answer for this row.
        device.zoomOperation = c.zoomOperation;
        Make("");
        Configure(c.reply);
        EXPECT_EQ(control->GetZoomMode(), c.zoomMode) << c.reply;
        EXPECT_EQ(control->GetSupportMask(), c.support) << c.reply;
        EXPECT_EQ(control->GetZfiMask(), c.zfi) << c.reply;
        EXPECT_EQ(BuildInput(), c.input) << c.reply;
    }
}

// Input n owns the bit 1 << n in both masks. The host sets 5, input 3 adds 8, which gives 13; the
// empty reply takes the 8 away again and leaves the host's 5.
TEST_F(PtzCapabilities, MaskBitIsTheInputNumber)
{
    Make("", 3);
    Apply("<PTZ Supported=\"5\"/>");
    Configure("zoomsp.Valid=[-10..10]\r\n");
    EXPECT_EQ(control->GetSupportMask(), 13u);
    EXPECT_EQ(control->GetZfiMask(), 8u);
    Feed("");
    EXPECT_EQ(control->GetSupportMask(), 5u) << "only the own bit is cleared";
    // Input 31's bit is written unsigned and reads back.
    Make("", 31);
    Configure(FullPtzReply());
    EXPECT_NE(BuildPtz().find("Supported=\"2147483648\""), std::string::npos);
    for (const char* text : {"-2147483648", "2147483648"})
    {
        // Cleared first, so each spelling of bit 31 has to set it by itself. As 32 bits,
        // -2147483648 and 2147483648 are the same pattern.
        Apply("<PTZ Supported=\"0\"/>");
        Apply(std::string("<PTZ Supported=\"") + text + "\"/>");
        EXPECT_EQ(control->GetSupportMask(), 0x80000000u) << text;
    }
    // 4294967296 is 2^32. Cut to 32 bits it would clear the mask; ignoring it keeps the previous
    // value.
    Apply("<PTZ Supported=\"4294967296\"/>");
    EXPECT_EQ(control->GetSupportMask(), 0x80000000u) << "out of range: ignored";
    // Inputs beyond 31 have no bit.
    Make("", 40);
    Configure(FullPtzReply());
    // Shifting a 32-bit one by 40 is undefined, so such an input must not reach the shift.
    EXPECT_EQ(control->GetSupportMask(), 0u);
}

// The length has to include the terminating zero, otherwise no key is read at all. The controller
// still counts as configured, but with no capabilities, and logs what is unavailable.
TEST_F(PtzCapabilities, UnterminatedReplyHasNoKeys)
{
    const std::string reply = "pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\n";
    // The same bytes without the terminating zero in the length.
    EXPECT_FALSE(control->HandlePTZConfiguration(reply.c_str(), static_cast<unsigned>(reply.size())));
    EXPECT_FALSE(control->IsPanAvailable());
    EXPECT_TRUE(control->IsConfigured());
    // The three are those sent by the constructor.
    EXPECT_EQ(device.requests.size(), 3u) << "no explain requests";
    EXPECT_TRUE(log.Has("50 cam1: No Pan speed information from camera. Pan will not be available"));
    EXPECT_TRUE(log.Has("0 cam1: No Focus information from camera. Config Focus will not be available"));
    // A null reply of length 0 is accepted and changes nothing.
    EXPECT_FALSE(control->HandlePTZConfiguration(nullptr, 0));
    // With the zero counted, the same text is read.
    EXPECT_TRUE(control->HandlePTZConfiguration(reply.c_str(), static_cast<unsigned>(reply.size() + 1)));
    EXPECT_TRUE(control->IsPanAvailable());
}

// FullPtzReply offers pan, tilt and zoom, relative moves and the fov unit. The second camera lacks
// the relative moves and names only degrees, so it gets no area zoom in context 0 either.
TEST_F(PtzCapabilities, AreaZoomOnlyForTheFirstStreamOfAFullHead)
{
    Configure(FullPtzReply());
    EXPECT_TRUE(control->IsFovUnits());
    EXPECT_NE(BuildPtz(0).find("AreaZoomEnabled=\"1\""), std::string::npos);
    EXPECT_EQ(BuildPtz(1).find("AreaZoomEnabled"), std::string::npos);
    EXPECT_EQ(BuildPtz(0).find("Zoom=\"0\""), std::string::npos);
    Make("");
    Configure("pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\nzoomsp.Valid=[-10..10]\r\nzoom.Valid=[1..30]\r\n"
              "RelativeMove.units=degrees\r\n");
    EXPECT_EQ(BuildPtz(0).find("AreaZoomEnabled"), std::string::npos);
    // Other element names get nothing.
    TiXmlElement other("Other");
    control->BuildPTZXml(&other, 0);
    EXPECT_EQ(Print(other), "<Other />");
}

// Iris comes from its speed range and focus from the relative moves. Both attributes appear on a
// head with pan and tilt; in the second reply tilt is missing and Iris is left out although its
// range is present.
TEST_F(PtzCapabilities, IrisAndFocusOnlyWithPanAndTilt)
{
    Configure("pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\nirisevsp.Valid=[-5..5]\r\n"
              "RelativeMove=pan,focus\r\n");
    EXPECT_NE(BuildPtz().find("Iris=\"1\" Focus=\"1\""), std::string::npos);
    Make("");
    Configure("pansp.Valid=[-100..100]\r\nirisevsp.Valid=[-5..5]\r\n");
    EXPECT_EQ(BuildPtz().find("Iris="), std::string::npos);
}

// Besides fixed keys such as pansp.Valid, a reply can name extra commands. An empty value makes a
// command without options, and a comma list gives the options it accepts.
TEST_F(PtzCapabilities, AuxCommands)
{
    EXPECT_TRUE(Configure("pansp.Valid=[-100..100]\r\nPanShakeToDry=\r\n"));
    ASSERT_EQ(control->GetAuxCommands().size(), 1u);
    std::string xml = BuildPtz();
    EXPECT_NE(xml.find("<AuxCommands Input=\"0\"><AuxCommand Name=\"PanShakeToDry\" /></AuxCommands>"),
              std::string::npos)
        << xml;

    // An aux command alone still reports a change (the mask did not change).
    Make("");
    Configure("pansp.Valid=[-100..100]\r\n");
    EXPECT_TRUE(Feed("pansp.Valid=[-100..100]\r\nUnitTest=Run,Stop\r\nUnitTest.units=s,m\r\n"
                     "Run.Valid=[0..5]\r\nStatus=pantilt,unittest\r\n"));
    // The entry gathers several keys: UnitTest gives the options, UnitTest.units the units and
    // Run.Valid the range of one option. Option names are stored in lower case, an option without
    // a range gets an empty text, and "unittest" in Status matches despite its case.
    const SAuxCommand& unit = control->GetAuxCommands().at("UnitTest");
    EXPECT_EQ(unit.optionText, "Run,Stop");
    EXPECT_TRUE(unit.inStatus);
    EXPECT_EQ(unit.units, (std::vector<std::string>{"s", "m"}));
    EXPECT_EQ(unit.optionPairs, (std::vector<std::pair<std::string, std::string>>{{"run", "[0..5]"}, {"stop", ""}}));
    EXPECT_EQ(control->GetStatusKeys().size(), 2u);
    xml = BuildPtz();
    EXPECT_NE(xml.find("<AuxCommand Name=\"UnitTest\"><Option Value=\"Run,Stop\" /></AuxCommand>"), std::string::npos)
        << xml;

    // No aux commands while no input is supported.
    Make("");
    Configure("PanShakeToDry=\r\n");
    EXPECT_EQ(BuildPtz().find("AuxCommands"), std::string::npos);
}

// Combines marks read from the camera with tour positions from the host. A position holds the
// number of the preset to visit. Position 101 lies above TourMax and 0 below the first, so both
// are dropped.
TEST_F(PtzCapabilities, HostPresetsAndTour)
{
    device.AnswerLast("GotoPresetMark", "id=3,name=Door\r\nid=5,name=Gate%20A\r\n");
    EXPECT_TRUE(Apply("<PTZ><Presets><Preset Number=\"3\" Name=\"Door\"><Tour Position=\"1\"/><Tour Position=\"101\"/>"
                      "<Tour Position=\"0\"/></Preset><Preset Number=\"5\"><Tour Position=\"4\"/></Preset></Presets></PTZ>"));
    EXPECT_EQ(control->GetTourPosition(1), 3);
    EXPECT_EQ(control->GetTourPosition(4), 5);
    std::string xml = BuildPtz();
    // Preset 5 came from the host without a name; the XML shows the camera's name for it, with %20
    // decoded to a space.
    EXPECT_NE(xml.find("<Preset Number=\"3\" Name=\"Door\"><Tour Position=\"1\" /></Preset><Preset Number=\"5\" "
                       "Name=\"Gate A\"><Tour Position=\"4\" /></Preset>"),
              std::string::npos)
        << xml;

    // Tour settings; a missing TourIdle keeps its value.
    EXPECT_TRUE(Apply("<PTZ><Presets TourEnabled=\"1\" TourDwell=\"7\"/></PTZ>"));
    EXPECT_TRUE(control->IsTourEnabled());
    EXPECT_EQ(control->GetTourDwell(), 7);
    EXPECT_EQ(control->GetTourIdle(), 10);
    EXPECT_EQ(control->GetTourPosition(1), 0) << "a Presets element without Preset empties the tour";

    // Without tour attributes or tours nothing counts as changed.
    EXPECT_FALSE(Apply("<PTZ><Presets/></PTZ>"));
    EXPECT_FALSE(Apply("<PTZ Enabled=\"1\"/>"));
    EXPECT_TRUE(Apply("<PTZ Enabled=\"0\" Supported=\"1\"/>"));
    EXPECT_FALSE(control->IsEnabled());
    // A Patterns element counts as a change even when it is empty.
    EXPECT_TRUE(Apply("<PTZ><Patterns/></PTZ>"));
}

// Two valid image sources remove the Patterns element, while a count of 0 keeps it, as the
// fixture's default of 1 does.
TEST_F(PtzCapabilities, PatternsOnlyForInputsWithOneImageSource)
{
    device.validImageSources = 2;
    EXPECT_EQ(BuildPtz().find("Patterns"), std::string::npos);
    device.validImageSources = 0;
    EXPECT_NE(BuildPtz().find("Patterns"), std::string::npos);
}

// The device still holds the three handlers from construction after the last shared pointer is
// gone. Each must return false and leave the destroyed controller alone.
TEST_F(PtzCapabilities, ReplyAfterTheControllerIsGoneIsDropped)
{
    FakePtzDevice& dev = device;
    // The fixture holds the only reference shown here, so the reset destroys the controller and
    // writes the log line checked next.
    control.reset();
    EXPECT_TRUE(log.Has("25 cam1: Deleting PTZControl class"));
    EXPECT_FALSE(dev.AnswerLast("GetPTZConfig", FullPtzReply()));
    EXPECT_FALSE(dev.AnswerLast("GotoPresetMark", "id=1,name=a\r\n"));
    EXPECT_FALSE(dev.AnswerLast("ReadPatternMarks", "id=1,name=a\r\n"));
}

} // namespace
