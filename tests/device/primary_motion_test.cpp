// Motion configuration of stream 0: the camera's explain read, the default
// region for a camera with motion off, host edits as update requests, and
// the motion-zone rules.

#include "PrimaryContextTestKit.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

using devicetest::CountLogged;
using devicetest::Logged;

namespace
{

// Plays both the camera and the host against a PrimaryContext and compares the request URLs, log
// lines and zone-rule calls that come out. The fixture tests run the request loop: Start builds a
// fresh context, Read answers its explain request, ApplyChannelXml feeds in a host edit, and Reply
// answers the pending request and returns that request's URL, while Current shows what is pending
// next. The MotionUpdates tests skip the loop and call the static URL builders through MaskUpdates
// and WindowUpdates. Start has to come before Read, LoggedLine or Masks, because it creates the
// context and the log prefix they use.
const std::string kUpdate = "Kalo/element.cgi?action=update";
// Used both as the expected first read and as the expected reread after a sequence of updates.
const std::string kExplain = "Kalo/element.cgi?action=explain&group=Motion";

// Three enabled mask regions on a 4 x 2 cell grid.
const char kThreeMasks[] = "Motion.Enabled=1\r\nMotion.Count=3\r\n"
                           "Motion.1.Enabled=1\r\nMotion.1.Mask=w4,h2,xA5\r\nMotion.1.Sensitivity=Medium\r\n"
                           "Motion.2.Enabled=1\r\nMotion.2.Mask=w4,h2,x5A\r\nMotion.2.Sensitivity=Low\r\n"
                           "Motion.3.Enabled=1\r\nMotion.3.Mask=w4,h2,xFF\r\nMotion.3.Sensitivity=High\r\n";
// One enabled region is a case of its own for the zone rules: they are removed instead of set.
const char kOneMask[] = "Motion.Enabled=1\r\nMotion.Count=1\r\nMotion.1.Enabled=1\r\nMotion.1.Mask=w4,h2,xA5\r\n";

// One recorded call on the sink. A removal has set == false and an empty names list, so a test can
// check kind, key and order of calls from one vector.
struct SZoneCall
{
    bool set;
    uint32_t key;
    std::vector<std::string> names;
};

// Stands in for the analytics side. It checks the properties that are the same for each rule on
// the spot and records just what varies, the key and the rule names, for the test to compare
// later.
class FakeZoneSink : public IMotionZoneRuleSink
{
public:
    void SetMotionZoneRules(const SAnalyticInputKey& key, const std::vector<SMotionZoneRule>& rules) override
    {
        SZoneCall call{true, key.Packed(), {}};
        for (const SMotionZoneRule& rule : rules)
        {
            EXPECT_EQ(rule.friendlyName, rule.name);
            EXPECT_EQ(rule.type, 2);
            EXPECT_EQ(rule.kind, 12);
            EXPECT_EQ(rule.value, 5);
            EXPECT_TRUE(rule.enabled);
            // Compares size and content at once: exactly five flags, none of them set.
            EXPECT_EQ(rule.flags, std::vector<bool>(5, false));
            call.names.push_back(rule.name);
        }
        calls.push_back(call);
    }
    void RemoveMotionZoneRules(const SAnalyticInputKey& key, int reserved) override
    {
        EXPECT_EQ(reserved, 0);
        calls.push_back(SZoneCall{false, key.Packed(), {}});
    }
    std::vector<SZoneCall> calls;
};

// Owns the parsed document behind the element that Get returns. The element is valid only while
// the SChannel lives, so tests keep it as a named local across the call that reads it.
struct SChannel
{
    explicit SChannel(const std::string& xml)
    {
        doc.Parse(xml.c_str());
        EXPECT_NE(doc.RootElement(), nullptr) << xml;
    }
    const TiXmlElement* Get() const { return doc.RootElement(); }
    TiXmlDocument doc;
};

// Builds the mask parameter for a camera region, counted from 1: Mask(2) gives "&Motion.2.Mask=".
std::string Mask(int region) { return "&Motion." + std::to_string(region) + ".Mask="; }

class MotionTest : public primarytest::PrimaryContextTest
{
protected:
    // Gives the test a context that has read nothing yet, so loops over rows call it again for
    // each row. The image size matters to the expectations: cell sizes and window coordinates are
    // computed from it. A zone sink belongs to the context and must be set again after this call.
    void Start(int width = 1920, int height = 1080)
    {
        // Drops the old context first, so that it is gone before MakePrimary builds its successor.
        m_primary.reset();
        MakePrimary();
        m_primary->GetStreamConfig().m_current.width = width;
        m_primary->GetStreamConfig().m_current.height = height;
        m_primary->SetAnalyticInputKey(SAnalyticInputKey(0x00460100u));
        m_primary->SetName("Front");
        // Uses the same name as SetName above; the two must change together or LoggedLine finds
        // nothing.
        m_prefix = m_device->GetName() + ": Context Front. ";
    }
    // A log line of the context at level.
    bool LoggedLine(int level, const std::string& text) const
    {
        return Logged(std::to_string(level) + " " + m_prefix + text);
    }
    // Stream start read answered with reply; returns the next request's URL.
    std::string Read(const std::string& reply, bool notify = false)
    {
        // The explain request must be pending before Reply can answer it, and its URL is checked
        // on the way. An empty return value means the reply led to no further request.
        m_primary->GetMotionConfig(notify);
        EXPECT_EQ(Reply(reply), kExplain);
        return Current();
    }
    // Lists the motion requests in sending order, cut down to the part from "Kalo/" on so that
    // they compare equal to kUpdate and kExplain strings. Tests clear m_sent first to count just
    // what follows. A motion URL without "Kalo/" would make substr throw.
    std::vector<std::string> MotionUrls() const
    {
        std::vector<std::string> urls;
        for (const std::string& url : m_sent)
            if (url.find("Motion") != std::string::npos)
                urls.push_back(url.substr(url.find("Kalo/")));
        return urls;
    }
    const SMotionMaskSettings& Masks() const
    {
        // The pointer form of boost::get yields null when the settings hold the window form, where
        // the reference form would throw.
        const SMotionMaskSettings* masks = boost::get<SMotionMaskSettings>(&m_primary->GetMotionSettings());
        EXPECT_NE(masks, nullptr);
        // EXPECT_NE doesn't stop the test, so a wrong form must still return something that can be
        // read: an empty settings object.
        static const SMotionMaskSettings none;
        return masks != nullptr ? *masks : none;
    }
    static bool HandlerResult(std::function<bool(const char*, unsigned)> handler, const std::string& body)
    {
        // The length passed to a reply handler counts the terminating zero, hence the + 1.
        return handler(body.c_str(), static_cast<unsigned>(body.size() + 1));
    }

    FakeZoneSink m_sink;
    std::string m_prefix;
};

// Settings as they would stand after a camera read. The first two arguments are the size of one
// cell in pixels, not the number of cells: 480 x 540 on a 1920 x 1080 image is a 4 x 2 grid. Each
// region starts with sensitivity 1, which lets a test see whether an update changed it.
SMotionMaskSettings MaskSettings(int cellWidth, int cellHeight, int regions)
{
    SMotionMaskSettings settings;
    settings.maskWidth = cellWidth;
    settings.maskHeight = cellHeight;
    settings.windowCount = regions;
    for (int i = 0; i < regions; ++i)
        settings.masks.emplace_back("", 1);
    return settings;
}

// Runs the mask builder without a context. The settings are passed by reference because the
// builder also writes the host's new sensitivities into them. The channel and the size array are
// locals that outlive the builder call, which is as long as the update context needs them.
std::vector<std::string> MaskUpdates(const std::string& xml, SMotionMaskSettings& settings, bool rotated = false,
                                     uint16_t width = 1920, uint16_t height = 1080)
{
    SChannel channel(xml);
    const uint16_t size[2] = {width, height};
    SMotionUpdateContext context;
    context.channel = channel.Get();
    context.imageSize = size;
    context.rotated = rotated;
    context.logPrefix = "cam: Context Stream.1. ";
    return PrimaryContext::BuildMotionMaskUpdates(context, settings);
}

// Window counterpart of MaskUpdates. windowCount is the number of regions the camera has; regions
// the host does not mention are turned off up to that number.
std::vector<std::string> WindowUpdates(const std::string& xml, int windowCount = 4)
{
    SChannel channel(xml);
    const uint16_t size[2] = {1920, 1080};
    SMotionUpdateContext context;
    context.channel = channel.Get();
    context.imageSize = size;
    SMotionWindowSettings settings;
    settings.windowCount = windowCount;
    return PrimaryContext::BuildMotionWindowUpdates(context, settings);
}

} // namespace

// ---------------------------------------------------------------------------
// Default configuration.

TEST_F(MotionTest, MotionOffEverywhereGetsDefaultConfiguration)
{
    // The reply decides the form. Mask.Valid=Bitmask marks the window form, whose default is a
    // pixel rectangle; otherwise the default fills the cell grid, here 4 x 2 = 8 cells and so two
    // hex digits, xFF. Motion.Enabled=1 is added for a mask camera that reported the switch, not
    // for the window camera.
    struct Row
    {
        const char* name;
        const char* reply;
        std::string url;
    } rows[] = {
        {"window camera: whole 1920x1080 image",
         "Motion.Enabled=0\r\nMotion.Count=2\r\nMotion.1.Mask.Valid=Bitmask\r\n",
         kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=0,0,1920,1080"},
        {"mask camera with global switch: every cell of region 1's grid",
         "Motion.Enabled=0\r\nMotion.Count=2\r\nMotion.1.Mask=w4,h2,x00\r\n",
         kUpdate + "&Motion.Enabled=1&Motion.1.Enabled=1&Motion.1.Mask=w4,h2,xFF"},
        {"mask camera without global switch", "Motion.Count=2\r\nMotion.1.Mask=w4,h2,x00\r\n",
         kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=w4,h2,xFF"},
    };
    for (const Row& row : rows)
    {
        Start();
        EXPECT_EQ(Read(row.reply), row.url) << row.name;
        // Reply returns the URL it answered, so this is the same default update that Read saw
        // pending, now accepted.
        EXPECT_EQ(Reply("OK\r\n"), row.url) << row.name;
        EXPECT_EQ(Current(), kExplain) << row.name << ": the default is read back";
    }
}

TEST_F(MotionTest, CameraWithoutRegionsIsSentNoEmptyDefault)
{
    Start();
    // With a region count of 0 there is no region 1 to enable, so the read ends without a pending
    // request.
    EXPECT_EQ(Read("Motion.Enabled=0\r\nMotion.Count=0\r\n"), "");
    EXPECT_TRUE(Logged("no default motion configuration sent"));
}

TEST_F(MotionTest, ForbiddenDefaultIsIgnoredAndCameraKeepsItsOwn)
{
    Start();
    const char off[] = "Motion.Enabled=0\r\nMotion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\n"
                       "Motion.1.Mask=0,0,960,540\r\n";
    // The camera's own rectangle covers a quarter of the image; the default would replace it with
    // the whole image.
    ASSERT_EQ(Read(off), kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=0,0,1920,1080");
    Reply("[Error 403] Forbidden\r\n");
    EXPECT_TRUE(LoggedLine(25, "Ignoring '[Error 403] Forbidden' on setting default configuration settings"));
    EXPECT_EQ(Current(), kExplain);

    // Still off: the camera's own configuration stands, no second default.
    Reply(off);
    // The reread reports motion off again. Without a stop here, default and reread would follow
    // each other endlessly on a camera that refuses the update.
    EXPECT_EQ(Current(), "");
    EXPECT_TRUE(Logged("Motion detection stays off after the default configuration"));
    EXPECT_NE(boost::get<SMotionWindowSettings>(&m_primary->GetMotionSettings()), nullptr);

    // The next stream start tries the default once more.
    EXPECT_EQ(Read(off), kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=0,0,1920,1080");
}

// The two flags act independently. reloadAfter alone decides whether the configuration is read
// again, also after a refusal, so the model returns to what the camera really holds. ignore403
// turns a 403, but no other error, into a level 25 line and a false result; other errors give
// level 75 and true. The last row has its error on the second line of the body, so the first line
// alone doesn't settle the outcome.
TEST_F(MotionTest, UpdateRepliesLogReportAndReread)
{
    struct Row
    {
        const char* name;
        const char* body;
        bool reloadAfter;
        bool ignore403;
        bool result;
        bool reread;
        const char* log;
    } rows[] = {
        {"accepted, last of a sequence", "OK\r\n", true, false, false, true, nullptr},
        {"accepted, not last", "OK\r\n", false, false, false, false, nullptr},
        {"403 on the default", "[Error 403] Forbidden\r\n", true, true, false, true,
         "25 Ignoring '[Error 403] Forbidden' on setting default configuration settings"},
        {"403 on a host change", "[Error 403] Forbidden\r\n", true, false, true, true,
         "75 Error '[Error 403] Forbidden' received from attempt to change a motion configuration setting"},
        {"other refusal of the default", "[Error 400] Bad\r\n", true, true, true, true,
         "75 Error '[Error 400] Bad' received from attempt to change a motion configuration setting"},
        {"refusal of an update that is not last", "x=1\r\n[Error 12] Nope\r\n", false, false, true, false,
         "75 Error '[Error 12] Nope' received from attempt to change a motion configuration setting"},
    };
    for (const Row& row : rows)
    {
        Start();
        // Start may log too, and the accepted rows expect no log line at all.
        devicetest::Logs().clear();
        const bool result = HandlerResult(
            [&](const char* d, unsigned l) {
                return m_primary->OnMotionChangeReply(d, l, row.reloadAfter, row.ignore403);
            },
            row.body);
        EXPECT_EQ(result, row.result) << row.name;
        EXPECT_EQ(Current(), row.reread ? kExplain : "") << row.name;
        if (row.log != nullptr)
        {
            const std::string log = row.log;
            // row.log starts with a two-digit level and a space. stoi stops at the space and
            // substr(3) skips both, so "25 Ignoring..." becomes level 25 and "Ignoring...".
            EXPECT_TRUE(LoggedLine(std::stoi(log), log.substr(3))) << row.name;
        }
        else
            EXPECT_TRUE(devicetest::Logs().empty()) << row.name;
    }
}

// ---------------------------------------------------------------------------
// Reading the camera.

TEST_F(MotionTest, ReadReturnsNotifyAndBuildsModel)
{
    Start();
    // On a good reply the handler's result is just the notify flag it was given; the model is
    // built either way.
    for (bool notify : {false, true})
        EXPECT_EQ(HandlerResult([&](const char* d, unsigned l) { return m_primary->OnMotionConfig(d, l, notify); },
                                kThreeMasks),
                  notify);
    const SMotionMaskSettings& masks = Masks();
    ASSERT_EQ(masks.masks.size(), 3u);
    EXPECT_EQ(masks.maskWidth, 480); // 1920 / 4 cells
    EXPECT_EQ(masks.maskHeight, 540);
    EXPECT_EQ(masks.windowCount, 3);
}

// A reply that fails to parse must leave no trace but the log line. Each row first loads three
// good regions, so a half-applied bad reply would show up as a different region count or as a call
// on the sink.
TEST_F(MotionTest, UnreadableExplainIsLoggedAndModelKept)
{
    struct Row
    {
        const char* reply;
        const char* error;
    } rows[] = {
        {"Motion.Enabled=1\r\nMotion.Count=abc\r\n", "region count not found in explain motion response"},
        {"[Error 500] Internal\r\n", "region count not found in explain motion response"},
        {"Motion.Enabled=1\r\nMotion.Count=1\r\nMotion.1.Enabled=1\r\nMotion.1.Mask=junk\r\n",
         "Could not parse motion mask"},
        {"Motion.Enabled=1\r\nMotion.Count=1\r\nMotion.1.Sensitivity.Valid=\r\n", "failed to parse range"},
    };
    for (const Row& row : rows)
    {
        Start();
        m_primary->SetMotionZoneRuleSink(&m_sink);
        Read(kThreeMasks);
        // The good read has already set rules; clearing them leaves just the calls caused by the
        // bad reply.
        m_sink.calls.clear();
        EXPECT_EQ(Read(row.reply, true), "") << row.reply;
        EXPECT_TRUE(LoggedLine(50, std::string("Error '") + row.error + "' parsing motion configuration response"))
            << row.reply;
        EXPECT_EQ(Masks().masks.size(), 3u) << row.reply;
        EXPECT_TRUE(m_sink.calls.empty()) << row.reply;
    }
}

// The camera knows named levels while the host uses numbers, so several numbers share one level. A
// plain reread would turn the host's 6 into 7, the top of "Medium"; the model keeps its own number
// as long as it falls within the level the camera reports.
TEST_F(MotionTest, HostSensitivitySurvivesRereadOfSameLevel)
{
    Start();
    Read(kThreeMasks);
    EXPECT_EQ(Masks().masks[0].sensitivity, 7); // "Medium" holds 6..7: its max

    // 6 is "Medium" too: the host's number stays after the camera's re-read.
    SChannel channel("<Channel Sensitivity=\"6\"/>");
    m_sent.clear();
    EXPECT_TRUE(m_primary->ApplyChannelXml(channel.Get(), false));
    EXPECT_EQ(Masks().masks[0].sensitivity, 6);
    // The channel's own attributes address region 1. It has no Motion children, so regions 2 and 3
    // are turned off.
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.1.Enabled=1&Motion.1.Sensitivity=Medium");
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.2.Enabled=0");
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.3.Enabled=0");
    EXPECT_EQ(Reply(kThreeMasks), kExplain);
    EXPECT_EQ(Masks().masks[0].sensitivity, 6);
    // Region 2 is reported as "Low", whose highest number is 5.
    EXPECT_EQ(Masks().masks[1].sensitivity, 5);
}

// ---------------------------------------------------------------------------
// Host edits.

TEST_F(MotionTest, HostChannelQueuedInOrderAndOnlyLastRereads)
{
    Start();
    Read(kThreeMasks);
    m_sent.clear();
    SChannel channel("<Channel><Motion Sensitivity=\"10\"/></Channel>");
    EXPECT_TRUE(m_primary->ApplyChannelXml(channel.Get(), false));
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.2.Enabled=1&Motion.2.Sensitivity=Highest");
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.3.Enabled=0");
    EXPECT_EQ(Current(), kExplain);
    // Two updates and a single reread; a reread after each update would give four requests and
    // could overwrite the model halfway through the sequence.
    EXPECT_EQ(MotionUrls().size(), 3u);
}

// Camera region 1 off, 2 and 3 on: the host sees them as its regions 1 and
// 2. Sent back unchanged they land on camera regions 1 and 2, and region 3
// must go off, or the camera would hold region 3's mask twice.
TEST_F(MotionTest, UnchangedHostElementAfterAnOffRegionLeavesNoExtraRegion)
{
    Start();
    const char gap[] = "Motion.Enabled=1\r\nMotion.Count=3\r\n"
                       "Motion.1.Enabled=0\r\nMotion.1.Mask=w4,h2,x00\r\n"
                       "Motion.2.Enabled=1\r\nMotion.2.Mask=w4,h2,x5A\r\nMotion.2.Sensitivity=Low\r\n"
                       "Motion.3.Enabled=1\r\nMotion.3.Mask=w4,h2,xFF\r\nMotion.3.Sensitivity=High\r\n";
    Read(gap);
    // Only enabled regions enter the model, so its index no longer matches the camera's region
    // number: masks[0] comes from camera region 2.
    ASSERT_EQ(Masks().masks.size(), 2u);
    TiXmlElement channel("Channel");
    // Writes the model in the host's own XML form, so the edit below is a true round trip.
    WriteMotionSettingsXml(m_primary->GetMotionSettings(), &channel);
    m_sent.clear();
    ASSERT_TRUE(m_primary->ApplyChannelXml(&channel, false));
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.1.Enabled=1" + Mask(1) + "w4,h2,x5A&Motion.1.Sensitivity=Low");
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.2.Enabled=1" + Mask(2) + "w4,h2,xFF&Motion.2.Sensitivity=High");
    EXPECT_EQ(Reply("OK\r\n"), kUpdate + "&Motion.3.Enabled=0");
    EXPECT_EQ(Current(), kExplain);
    // Three updates and one reread.
    EXPECT_EQ(MotionUrls().size(), 4u);
}

// Until the camera has been read its form and region count are unknown, so a host edit yields no
// request. Settings loaded from file, marked by the second argument, fill the model but are not
// sent to the camera either; the call returns false in both cases.
TEST_F(MotionTest, NoUpdateBeforeCameraReadOrFromFile)
{
    Start();
    SChannel edit("<Channel Mask=\"\" Sensitivity=\"3\"><Motion Mask=\"\"/></Channel>");
    EXPECT_FALSE(m_primary->ApplyChannelXml(edit.Get(), false));
    EXPECT_TRUE(MotionUrls().empty());

    SChannel stored("<Channel MaskWidth=\"16\" MaskHeight=\"16\" Mask=\"\" Sensitivity=\"3\"/>");
    EXPECT_FALSE(m_primary->ApplyChannelXml(stored.Get(), true));
    EXPECT_TRUE(MotionUrls().empty());
    EXPECT_EQ(Masks().maskWidth, 16);
    ASSERT_EQ(Masks().masks.size(), 1u);
    EXPECT_EQ(Masks().masks[0].sensitivity, 3);
}

// An empty Mask attribute selects every cell. Cells of 16 pixels give 1920 / 16 = 120 columns and
// 1080 / 16 = 67.5, rounded up to 68 rows. That is 8160 cells, four to a hex digit, so 2040 digits
// F. Rotation swaps the columns and rows but keeps the number of digits.
TEST(MotionUpdates, MaskGridFollowsCellSizeAndRotation)
{
    for (bool rotated : {false, true})
    {
        SMotionMaskSettings settings = MaskSettings(16, 16, 1);
        const std::vector<std::string> urls = MaskUpdates("<Channel Mask=\"\"/>", settings, rotated);
        ASSERT_EQ(urls.size(), 1u);
        const std::string grid = rotated ? "w68,h120,x" : "w120,h68,x";
        EXPECT_EQ(urls[0], kUpdate + "&Motion.1.Enabled=1" + Mask(1) + grid + std::string(120 * 68 / 4, 'F'));
    }
}

TEST(MotionUpdates, MaskRegionsFromChannelAndChildren)
{
    SMotionMaskSettings settings = MaskSettings(480, 540, 3); // a 4 x 2 grid
    // The camera has five regions although the model holds three, as after a read in which two
    // were off.
    settings.windowCount = 5;
    // "H%#_" is the six-bit text of the rows 1010 and 0101 (A0 50 FF).
    const std::vector<std::string> urls = MaskUpdates(
        "<Channel Mask=\"H%#_\" Sensitivity=\"abc\"><Motion/><Motion Sensitivity=\"99999999999\"/></Channel>",
        settings);
    // The host pads each row to a full byte, while the camera's text packs the cells without gaps:
    // rows 1010 and 0101 become xA5. Sensitivities that are no number or overflow, "abc" and
    // 99999999999, fall back to Medium, stored as 7.
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[0], kUpdate + "&Motion.1.Enabled=1" + Mask(1) + "w4,h2,xA5&Motion.1.Sensitivity=Medium");
    // The empty child uses up region 2.
    EXPECT_EQ(urls[1], kUpdate + "&Motion.3.Enabled=1&Motion.3.Sensitivity=Medium");
    // The camera's regions beyond the host's go off, enabled ones or not.
    EXPECT_EQ(urls[2], kUpdate + "&Motion.4.Enabled=0");
    EXPECT_EQ(urls[3], kUpdate + "&Motion.5.Enabled=0");
    EXPECT_EQ(settings.masks[0].sensitivity, 7);
    // The empty child left region 2 as it was, with the starting value 1.
    EXPECT_EQ(settings.masks[1].sensitivity, 1);
    EXPECT_EQ(settings.masks[2].sensitivity, 7);
}

TEST(MotionUpdates, BareChannelDisablesFurtherMaskRegions)
{
    SMotionMaskSettings settings = MaskSettings(480, 540, 3);
    // Region 1 is missing from the list because a channel without attributes asks for no change
    // there, whereas missing children mean that their regions are off.
    EXPECT_EQ(MaskUpdates("<Channel/>", settings),
              (std::vector<std::string>{kUpdate + "&Motion.2.Enabled=0", kUpdate + "&Motion.3.Enabled=0"}));
    // A cell width of 0 gives no grid to divide the image into, so nothing is built, not even the
    // requests that turn regions off.
    SMotionMaskSettings unread = MaskSettings(0, 16, 3);
    EXPECT_TRUE(MaskUpdates("<Channel Mask=\"\"/>", unread).empty());
}

// A refused mask costs just the mask part. A sensitivity beside it is still sent; with nothing
// else left, that region gets no request. In the last row the child still counts as region 2, so
// the region is not turned off.
TEST_F(MotionTest, RefusedHostMaskSendsNoMaskPart)
{
    Start();
    SMotionMaskSettings settings = MaskSettings(480, 540, 2);
    struct Row
    {
        const char* name;
        const char* xml;
        std::vector<std::string> urls;
    } rows[] = {
        {"too long, with sensitivity", "<Channel Mask=\"!!!!!!!!\" Sensitivity=\"10\"/>",
         {kUpdate + "&Motion.1.Enabled=1&Motion.1.Sensitivity=Highest", kUpdate + "&Motion.2.Enabled=0"}},
        {"outside the alphabet, nothing else left", "<Channel Mask=\"!!!a\"/>", {kUpdate + "&Motion.2.Enabled=0"}},
        {"the camera's hex form is not the host's", "<Channel><Motion Mask=\"A5\"/></Channel>", {}},
    };
    for (const Row& row : rows)
    {
        devicetest::Logs().clear();
        EXPECT_EQ(MaskUpdates(row.xml, settings), row.urls) << row.name;
        // Exactly one line per row: each row holds one bad mask.
        EXPECT_EQ(CountLogged("50 cam: Context Stream.1. Motion mask of region"), 1) << row.name;
    }
    // An image size not known yet gives no grid to send a mask for.
    devicetest::Logs().clear();
    // The mask is refused for lack of a grid, but turning region 2 off needs no grid and still
    // goes out.
    EXPECT_EQ(MaskUpdates("<Channel Mask=\"\"/>", settings, false, 0, 0),
              (std::vector<std::string>{kUpdate + "&Motion.2.Enabled=0"}));
    EXPECT_TRUE(Logged("refused: not in the expected form for a 0 x 0 grid"));
}

// Limits the work that a long host list or a huge camera count can cause. The mask channel itself
// is region 1 and bare here, so children fill regions 2 to 64 and give 63 requests. Window
// children start at region 1 and give 64, as does a bare channel with the largest int as region
// count.
TEST(MotionUpdates, HostRegionsBounded)
{
    std::string xml = "<Channel>";
    for (int i = 0; i < 200; ++i)
        xml += "<Motion Sensitivity=\"1\"/>";
    xml += "</Channel>";
    SMotionMaskSettings masks = MaskSettings(480, 540, 1);
    const std::vector<std::string> maskUrls = MaskUpdates(xml, masks);
    ASSERT_EQ(maskUrls.size(), static_cast<std::size_t>(kMaxMotionRegions - 1));
    EXPECT_EQ(maskUrls.back(), kUpdate + "&Motion.64.Enabled=1&Motion.64.Sensitivity=Lowest");
    EXPECT_EQ(WindowUpdates(xml, 2147483647).size(), static_cast<std::size_t>(kMaxMotionRegions));
    EXPECT_EQ(WindowUpdates("<Channel/>", 2147483647).size(), static_cast<std::size_t>(kMaxMotionRegions));
}

// Window edges are in ten-thousandths of the image: Left 2500 gives 1920 * 2500 / 10000 = 480.
// Values outside the range are clamped, so Top -7 becomes 0 and Right 20000 becomes 1920;
// unreadable edges such as "wide" fall back to the image border.
TEST(MotionUpdates, WindowChildren)
{
    const std::vector<std::string> urls =
        WindowUpdates("<Channel>"
                      "<Motion Left=\"2500\" Top=\"0\" Right=\"wide\" Bottom=\"10000\"/>"
                      "<Motion Left=\"0\" Top=\"0\" Right=\"5000\" Sensitivity=\"x\"/>"
                      "<Motion Left=\"0\" Top=\"0\" Right=\"5000\"/>"
                      "<Motion Left=\"99999999999\" Top=\"-7\" Right=\"20000\" Bottom=\"5000\" Sensitivity=\"2\"/>"
                      "</Channel>",
                      6);
    // The second and third child lack Bottom, so no rectangle is sent for them. The second still
    // sends its sensitivity, without Enabled; the third sends nothing but uses up region 3, which
    // is why the next child is region 4.
    EXPECT_EQ(urls, (std::vector<std::string>{
                        kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=480,0,1920,1080",
                        kUpdate + "&Motion.2.Sensitivity=Medium",
                        kUpdate + "&Motion.4.Enabled=1&Motion.4.Mask=0,0,1920,540&Motion.4.Sensitivity=Lowest",
                        kUpdate + "&Motion.5.Enabled=0",
                        kUpdate + "&Motion.6.Enabled=0",
                    }));
}

TEST(MotionUpdates, DefaultUpdates)
{
    const uint16_t size[2] = {1280, 720};
    EXPECT_EQ(PrimaryContext::BuildDefaultMotionWindowUpdate(size),
              kUpdate + "&Motion.1.Enabled=1&Motion.1.Mask=0,0,1280,720");
    // An empty grid yields an empty string, which stands for "send nothing".
    EXPECT_EQ(PrimaryContext::BuildDefaultMotionMaskUpdate(true, {}), "");
}

// The result keeps the region order, so position i in the list belongs to region i of the
// settings.
TEST(MotionUpdates, CollectSensitivitiesInOrder)
{
    SMotionWindowSettings windows;
    windows.windows.resize(2);
    windows.windows[0].sensitivity = 3;
    windows.windows[1].sensitivity = 9;
    EXPECT_EQ(PrimaryContext::CollectWindowSensitivities(windows), (std::vector<int>{3, 9}));
    SMotionMaskSettings masks = MaskSettings(1, 1, 0);
    masks.masks = {SMotionMask("", 4), SMotionMask("", 8)};
    EXPECT_EQ(PrimaryContext::CollectMaskSensitivities(masks), (std::vector<int>{4, 8}));
}

// ---------------------------------------------------------------------------
// Motion-zone rules.

TEST_F(MotionTest, ZoneRulesFollowMaskRegions)
{
    Start();
    m_primary->SetMotionZoneRuleSink(&m_sink);
    Read(kOneMask);
    Read(kThreeMasks);
    Read("Motion.Enabled=1\r\nMotion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\nMotion.1.Enabled=1\r\n");
    ASSERT_EQ(m_sink.calls.size(), 2u) << "the window form sets no rules";
    EXPECT_FALSE(m_sink.calls[0].set);
    // The key is the one given to the context in Start, unchanged by packing.
    EXPECT_EQ(m_sink.calls[0].key, 0x00460100u);
    EXPECT_TRUE(m_sink.calls[1].set);
    EXPECT_EQ(m_sink.calls[1].key, 0x00460100u);
    EXPECT_EQ(m_sink.calls[1].names, (std::vector<std::string>{"Zone_1", "Zone_2", "Zone_3"}));
    EXPECT_FALSE(Logged("Unable to configure events"));
}

TEST_F(MotionTest, NoAnalyticsProcessorIsLogged)
{
    Start();
    // No sink was set after Start, so the rules for the three regions have nowhere to go and the
    // context logs an error.
    Read(kThreeMasks);
    EXPECT_TRUE(LoggedLine(50, "Error - Unable to configure events for motion zones."));
    PrimaryContext::ConfigureMotionZoneRules(nullptr, SAnalyticInputKey(), Masks()); // no crash
}
