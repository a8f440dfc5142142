/*
 * Checks how WDR and exposure settings travel between the camera's key=value reply, the state kept
 * in WDRSettings and the XML exchanged with the host. The usual path loads a reply with Read,
 * looks at the resulting XML with Describe and turns host XML into an update URL with Apply. The
 * fake device only records requests, so a test has to answer one itself before its handler runs.
 * Order matters, because the choices and ranges learned from one reply decide what a later Apply
 * accepts and how it is written into the URL.
 */
#include "control/imaging/ExposureTemplate.h"
#include "control/imaging/WDRSettings.h"

#include "ImagingTestKit.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>

using imagingtest::FakeDevice;
using imagingtest::Print;
using kalo3::wdr::WDRSettings;

namespace
{

// One explain request asks for all three groups, so a single reply can update mode, level and
// exposure mode together. The caller's suffix is appended at the end as it was passed.
const char* const kExplain = "Kalo/element.cgi?action=explain&group=ImageSource.Exposure.Auto.WdrMode"
                             "&group=ImageSource.Exposure.Auto.WdrLevel&group=ImageSource.Exposure.Mode";
// Ends right at the mode value. Tests append the expected mode, then the level key if a level is
// sent, then the suffix.
const char* const kUpdate = "Kalo/element.cgi?action=update&ImageSource.Exposure.Auto.WdrMode=";

// Holds one settings object with its own device, so state learned in one test cannot reach
// another.
struct Fixture
{
    // The device has to be declared before the settings: they take its address when constructed,
    // and since members are destroyed in reverse order the device also outlives them.
    FakeDevice device;
    WDRSettings settings{&device};

    // Queues a real read and answers that same request, so the reply passes through the handler
    // WDRSettings registered. The result is whatever that handler returned.
    bool Read(const std::string& reply)
    {
        settings.GetWDRSettings(false, "");
        return device.AnswerLast(reply);
    }
    // Applies a host input element; returns the URL sent, "" for none.
    std::string Apply(const char* xml, bool fromFile = false)
    {
        // The count is taken first because back() alone would return the URL of an older request
        // when the element sends nothing.
        const std::size_t before = device.requests.size();
        TiXmlDocument doc;
        doc.Parse(xml);
        // The same root goes to both setters, since WDR and the exposure template sit side by side
        // under Input. If both sent a request, only the later exposure URL would be returned.
        settings.FromXML(doc.RootElement(), fromFile, "");
        settings.SetExposureMode(doc.RootElement(), fromFile, "");
        return device.requests.size() == before ? std::string() : device.requests.back().url;
    }
    // Lets both writers add to one empty Input element, so a part that has nothing to show leaves
    // no trace in the printed text.
    std::string Describe() const
    {
        TiXmlElement input("Input");
        settings.ToXML(&input);
        settings.AddExposureProfileOptions(&input);
        return Print(input);
    }
};

// A camera that offers its modes as Off plus the numbers 1 to 10. The CRLF belongs to the
// constant, so further keys can be appended directly.
const char* const kLevelModes = "ImageSource.Exposure.Auto.WdrMode.Valid=Off|1|2|3|4|5|6|7|8|9|10\r\n";

} // namespace

// Without a reply there are no choices to offer, so neither a WDR element nor a template is
// written. The read carries the caller's suffix.
TEST(WdrSettings, NothingShownBeforeTheFirstReply)
{
    Fixture f;
    EXPECT_EQ(f.Describe(), "<Input />");
    f.settings.GetWDRSettings(true, "&ImageSourceId=1");
    EXPECT_EQ(f.device.requests.at(0).name, "GetWDRSettings");
    EXPECT_EQ(f.device.requests.at(0).url, std::string(kExplain) + "&ImageSourceId=1");
    EXPECT_TRUE(f.device.Logged("0 Attempting to get WDR settings"));
}

// Eleven camera choices collapse into four host names. Reading goes from number to name, so 5
// becomes Mid; writing goes back to one number per name, so High is sent as 9.
TEST(WdrSettings, LevelNumberModesShownAsNames)
{
    Fixture f;
    EXPECT_TRUE(f.Read(std::string(kLevelModes) + "ImageSource.Exposure.Auto.WdrMode=5\r\n"));
    EXPECT_TRUE(f.settings.GetState().modesAreLevels);
    EXPECT_EQ(f.Describe(), "<Input><WDR Auto=\"Mid\"><Option Value=\"Off\" /><Option Value=\"Low\" />"
                            "<Option Value=\"Mid\" /><Option Value=\"High\" /></WDR></Input>");
    EXPECT_TRUE(f.device.Logged("0 Valid WDR mode choices are: Off|1|2|3|4|5|6|7|8|9|10"));
    // The trailing word does not stop the match: "High now" is still taken as High. "Bright"
    // matches no name, so it is logged and nothing is sent.
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"High now\" /></Input>"), std::string(kUpdate) + "9");
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"Bright\" /></Input>"), "");
    EXPECT_TRUE(f.device.Logged("75 Cannot set WDR Mode"));
}

// The first reply sets up known values. In the second, mode 12 has no name, so the handler returns
// false and the level 4 and exposure mode Night that follow it are not taken over either. The
// state stays at Low (from 3), level 0 and Auto.
TEST(WdrSettings, UnnamedCameraModeStopsTheReply)
{
    Fixture f;
    f.Read(std::string(kLevelModes) + "ImageSource.Exposure.Auto.WdrMode=3\r\nImageSource.Exposure.Mode=Auto\r\n");
    EXPECT_FALSE(f.Read(std::string(kLevelModes) + "ImageSource.Exposure.Auto.WdrMode=12\r\n"
                        "ImageSource.Exposure.Auto.WdrLevel=4\r\nImageSource.Exposure.Mode=Night\r\n"));
    EXPECT_EQ(f.settings.GetState().mode, "Low");
    EXPECT_EQ(f.settings.GetState().level, 0);
    EXPECT_EQ(f.settings.GetExposureMode(), "Auto");
}

// With real mode names the list is passed on to the host unchanged, here split at commas instead
// of bars. The level range adds Min, Max and Value to the element.
TEST(WdrSettings, NamedModesWithDigitalLevel)
{
    Fixture f;
    EXPECT_TRUE(f.Read("ImageSource.Exposure.Auto.WdrMode.Valid=Off,On,DigitalWDR\r\n"
                       "ImageSource.Exposure.Auto.WdrLevel.Valid=[0..100]\r\n"
                       "ImageSource.Exposure.Auto.WdrMode=DigitalWDR\r\nImageSource.Exposure.Auto.WdrLevel=40\r\n"));
    EXPECT_FALSE(f.settings.GetState().modesAreLevels);
    EXPECT_EQ(f.Describe(), "<Input><WDR Auto=\"DigitalWDR\" Min=\"0\" Max=\"100\" Value=\"40\"><Option Value=\"Off\" />"
                            "<Option Value=\"On\" /><Option Value=\"DigitalWDR\" /></WDR></Input>");
    // The same state again still sends; the stored file never does.
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"DigitalWDR\" Value=\"40\" /></Input>"),
              std::string(kUpdate) + "DigitalWDR&ImageSource.Exposure.Auto.WdrLevel=40");
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"On\" Value=\"40\" /></Input>", true), "");
    // The stored element still became the requested state. Host levels are
    // kept within 0..Max.
    EXPECT_EQ(f.Apply("<Input><WDR Value=\"-1\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=0");
    EXPECT_EQ(f.Apply("<Input><WDR Value=\"5000\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=100");
    // The host's level is its leading number; beyond 32 bits it is no level.
    EXPECT_EQ(f.Apply("<Input><WDR Value=\" 30x\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=30");
    // 4294967336 is 2^32 + 40, so a parser that wrapped to 32 bits would send 40. The expected 30
    // is the level left from the step before.
    EXPECT_EQ(f.Apply("<Input><WDR Value=\"4294967336\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=30");
    // A mode the camera does not offer never reaches the URL.
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"On&amp;Reboot=1\" /></Input>"), "");
}

// No reply has been read, so there is no list to check the mode against and the text is sent.
// Encoding keeps it one value: the parsed "&" becomes %26 and "=" becomes %3d, so it cannot add a
// parameter.
TEST(WdrSettings, ModeTextUrlEncodedBeforeChoicesAreKnown)
{
    Fixture f;
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"On&amp;x=1\" /></Input>"), std::string(kUpdate) + "On%26x%3d1");
}

// For an enumerated level the host works with the index and the camera with the name. Low|Mid|High
// gives a maximum of 2, Mid reads as 1, and Value 2 is sent as High. Value 7 is first limited to 2
// and so is sent as High too.
TEST(WdrSettings, EnumeratedLevels)
{
    Fixture f;
    f.Read("ImageSource.Exposure.Auto.WdrLevel.Type=Enum\r\nImageSource.Exposure.Auto.WdrMode.Valid=Off|On\r\n"
           "ImageSource.Exposure.Auto.WdrLevel.Valid=Low|Mid|High\r\nImageSource.Exposure.Auto.WdrLevel=Mid\r\n"
           "ImageSource.Exposure.Auto.WdrMode=On\r\n");
    EXPECT_EQ(f.settings.GetState().levelMax, 2);
    EXPECT_EQ(f.settings.GetState().level, 1);
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"On\" Value=\"2\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=High");
    EXPECT_EQ(f.Apply("<Input><WDR Value=\"7\" /></Input>"),
              std::string(kUpdate) + "On&ImageSource.Exposure.Auto.WdrLevel=High");
    // An empty enumeration cannot be sent.
    f.Read("ImageSource.Exposure.Auto.WdrMode.Valid=Off|On\r\nImageSource.Exposure.Auto.WdrLevel.Valid=[]\r\n");
    EXPECT_EQ(f.Apply("<Input><WDR Auto=\"On\" /></Input>"), "");
    EXPECT_TRUE(f.device.Logged("75 Received invalid WDR Level to set"));
}

// Follows a set through its reply. Both an accepted and a refused set are followed by a fresh
// read, so the state comes from the camera again; the two differ in the handler's result and the
// log line.
TEST(WdrSettings, SetIsReadBackAndRefusalReported)
{
    Fixture f;
    // A missing element is allowed and sends nothing.
    f.settings.FromXML(nullptr, false, "");
    EXPECT_TRUE(f.device.requests.empty());
    TiXmlElement input("Input");
    TiXmlElement wdr("WDR");
    wdr.SetAttribute("Auto", "Off");
    input.InsertEndChild(wdr);
    f.settings.FromXML(&input, false, "&s=1");
    ASSERT_EQ(f.device.requests.size(), 1u);
    EXPECT_EQ(f.device.requests[0].url, std::string(kUpdate) + "Off&s=1");
    EXPECT_FALSE(f.device.AnswerLast("OK\r\n"));
    // The read that follows reuses the suffix of the set, so it asks about the same source.
    EXPECT_EQ(f.device.requests.back().url, std::string(kExplain) + "&s=1");
    f.settings.FromXML(&input, false, "");
    // Index 2 is the second set: 0 was the first set and 1 the read that followed it.
    EXPECT_TRUE(f.device.Answer(2, "[Error 400] bad value\r\n"));
    EXPECT_TRUE(f.device.Logged("75 SetWDRSettings refused: [Error 400] bad value"));
    EXPECT_EQ(f.device.requests.back().url, kExplain);
}

// Calls the parsers directly, without a device or a reply.
TEST(WdrSettings, ModeChoiceParsing)
{
    kalo3::wdr::WdrState s;
    // 0, -3, 11 and 99999999999 lie outside 1 to 10 and are dropped. 2 and 3 both mean Low and
    // give one entry, yet the second Off is kept, so the list may hold a name twice.
    s.ParseModeChoices("Off|0|-3|11|99999999999|2|3|Off");
    EXPECT_TRUE(s.modesAreLevels);
    EXPECT_EQ(s.modeNames, (std::vector<std::string>{"Off", "Low", "Off"}));
    // On is neither Off nor a number, so the list counts as named modes although it also contains
    // 11.
    s.ParseModeChoices("Off|On|11");
    EXPECT_FALSE(s.modesAreLevels);
    // Text without ".." gives a maximum of 1 here, while an unreadable upper bound gives 0.
    s.ParseLevelRange("[0]");
    EXPECT_EQ(s.levelMax, 1);
    s.ParseLevelRange("[0..abc]");
    EXPECT_EQ(s.levelMax, 0);
}

// Exposure modes reach the host as options of a template property. The quotes around the camera's
// list are removed, and a name with a space stays one option.
TEST(ExposureProfiles, OffersAndSelection)
{
    Fixture f;
    f.Read("ImageSource.Exposure.Mode=Auto\r\nImageSource.Exposure.Mode.Valid=\"Auto|Low Light|Sports\"\r\n");
    EXPECT_EQ(f.Describe(), "<Input><Template ID=\"1\"><Property Name=\"ExposureProfiles\" Default=\"Auto\" "
                            "Value=\"Auto\"><Option Value=\"Auto\" /><Option Value=\"Low Light\" />"
                            "<Option Value=\"Sports\" /></Property></Template></Input>");
    // The mode read above stays Auto through the whole table, since sending an update does not
    // change it. Rows with an empty URL ask for the current mode, give no usable value, address
    // another template or name a mode not on offer. The fourth row shows that a foreign template
    // is skipped and that the property's Name is not checked.
    struct Row
    {
        const char* xml;
        const char* url;
    } rows[] = {
        {"<Input><Template ID=\"1\"><Property Value=\"Auto\" /></Template></Input>", ""},
        {"<Input><Template ID=\"1\"><Property Value=\"\" /></Template></Input>", ""},
        {"<Input><Template ID=\"2\"><Property Value=\"Sports\" /></Template></Input>", ""},
        {"<Input><Template ID=\"2\" /><Template ID=\"1\"><Property Name=\"x\" Value=\"Sports\" /></Template></Input>",
         "Kalo/element.cgi?action=update&ImageSource.Exposure.Mode=Sports"},
        {"<Input><Template ID=\"1\"><Property Value=\"Low Light\" /></Template></Input>",
         "Kalo/element.cgi?action=update&ImageSource.Exposure.Mode=Low%20Light"},
        {"<Input><Template ID=\"1\"><Property Value=\"Sports&amp;x=1\" /></Template></Input>", ""},
        {"<Input><Template ID=\"1\"><Property /></Template></Input>", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(f.Apply(row.xml), row.url) << row.xml;
    EXPECT_EQ(f.Apply("<Input><Template ID=\"1\"><Property Value=\"Sports\" /></Template></Input>", true), "");
}

// The current mode changes with the camera's reply, not with the request, so it is still Auto
// after Sports has been sent. The handler returns true when the mode changes, false when the same
// mode arrives again, and true for an error reply.
TEST(ExposureProfiles, ReplyUpdatesCurrentMode)
{
    Fixture f;
    f.Read("ImageSource.Exposure.Mode=Auto\r\nImageSource.Exposure.Mode.Valid=Auto|Sports\r\n");
    f.Apply("<Input><Template ID=\"1\"><Property Value=\"Sports\" /></Template></Input>");
    EXPECT_EQ(f.settings.GetExposureMode(), "Auto");
    EXPECT_TRUE(f.device.AnswerLast("ImageSource.Exposure.Mode=Sports\r\n"));
    EXPECT_EQ(f.settings.GetExposureMode(), "Sports");
    EXPECT_FALSE(f.device.AnswerLast("ImageSource.Exposure.Mode=Sports\r\n"));
    EXPECT_TRUE(f.device.AnswerLast("[Error 403] denied\r\n"));
    // A reply without the exposure keys empties the list: no template.
    f.Read("ImageSource.Exposure.Auto.WdrMode=Off\r\n");
    // The WDR element is absent as well: the reply had a mode but no list of valid modes.
    EXPECT_EQ(f.Describe(), "<Input />");
}

// The caller owns the returned element, hence the unique_ptr. Its ID of 1 is the one Apply has to
// name to select an exposure mode.
TEST(ExposureProfiles, DeviceTemplate)
{
    std::unique_ptr<TiXmlElement> t(BuildExposureTemplate());
    ASSERT_TRUE(t);
    EXPECT_EQ(Print(*t), "<Template ID=\"1\" Name=\"ExposureTemplate\"><Property Name=\"ExposureProfiles\" Type=\"2\" />"
                         "</Template>");
}

// The device outlives the settings and still holds both handlers. Each must notice that its object
// is gone and return false without touching it. The request count stays at 2, so no further read
// is queued.
TEST(WdrSettings, ReplyAfterTheObjectIsGoneIsIgnored)
{
    FakeDevice device;
    {
        WDRSettings settings(&device);
        settings.GetWDRSettings(false, "");
        settings.SetWDRSettings("");
    }
    EXPECT_FALSE(device.Answer(0, "ImageSource.Exposure.Auto.WdrMode=On\r\n"));
    EXPECT_FALSE(device.Answer(1, "[Error 400] x\r\n"));
    EXPECT_EQ(device.requests.size(), 2u);
}
