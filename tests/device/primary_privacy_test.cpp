// Primary context: privacy zones (camera per cent <-> host pixels of the
// largest resolution) and ZoneCodec regions of interest (camera per cent <->
// host 1..10000): reading, the host's elements and the update requests.

#include "PrimaryContextTestKit.h"

#include <cmath>

using namespace primarytest;
using devicetest::Logged;

namespace
{

// Returns a deep copy of the root that the caller owns. TiXmlDocument deletes its nodes when it
// goes out of scope, so a pointer into doc would dangle after the return.
std::unique_ptr<TiXmlElement> ParseElement(const std::string& text)
{
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    EXPECT_TRUE(doc.RootElement()) << text;
    // EXPECT_TRUE records the failure but lets the function run on, so malformed text still needs
    // a result. The placeholder element keeps callers, which pass the pointer on without a check,
    // from handing over null.
    if (doc.RootElement() == nullptr)
        return std::unique_ptr<TiXmlElement>(new TiXmlElement("Empty"));
    return std::unique_ptr<TiXmlElement>(static_cast<TiXmlElement*>(doc.RootElement()->Clone()));
}

// Turns an element into one comparable line. Stream printing leaves out indents and line breaks,
// and TinyXML puts a blank before the closing slash, which is why the expected strings end in "
// />". A missing element becomes "(none)", so its absence can be compared like a value.
std::string Print(const TiXmlElement* element)
{
    if (element == nullptr)
        return "(none)";
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element->Accept(&printer);
    return printer.CStr();
}

// Keeps the order and any duplicates of the input, so callers can check both the sequence and the
// number of requests.
std::vector<std::string> Matching(const std::vector<std::string>& urls, const std::string& part)
{
    std::vector<std::string> out;
    for (const std::string& url : urls)
        if (url.find(part) != std::string::npos)
            out.push_back(url);
    return out;
}

// Ends just before the region number, so a test appends "1" or "2" and then the keys. The first
// key needs no ampersand; the later ones repeat the "ZoneCodec.ROI.n" part with one.
const char* const kZoneCodecUpdate = "Kalo/element.cgi?action=update&ZoneCodec.ROI.";

class PrimaryPrivacyTest : public PrimaryContextTest
{
protected:
    // As MakePrimary, with extra lines in the device's explain reply.
    void MakePrimaryWith(const std::string& explainExtra) { MakePrimary("127.0.0.1", "1", explainExtra); }

    // The stream configuration read, with codec and resolutions.
    void ReadStreamConfig(const std::string& codec = "H264", const std::string& valid = "\"1920x1080|1280x720\"")
    {
        // The current resolution, 1280x720, is smaller than the largest valid one. Zones scale
        // with the largest: 25 per cent must give 480 pixels from 1920, whereas the current width
        // would give 320.
        m_primary->ProcessStreamConfiguration({{"Stream.1.Codec", codec},
                                               {"Stream.1.Codec.Valid", "\"MJPEG|H264|H265\""},
                                               {"Stream.1.Resolution", "1280x720"},
                                               {"Stream.1.Resolution.Valid", valid},
                                               {"Stream.1.FrameRate", "25"},
                                               {"Stream.1.FrameRate.Valid", "[1..30]"}},
                                              false);
    }

    // Reads the privacy zones through the device queue; returns the result
    // of the handler via the map and the request's URL.
    std::string ReadZones(const std::string& body)
    {
        // The request has to be queued before Reply can answer it; Reply then hands the body to
        // the waiting handler and returns the URL that was asked for.
        m_primary->GetPrivacyMasks(false);
        return Reply(body);
    }

    // Works like ReadZones for the ROI group: queue the request, answer it with the body, return
    // its URL. The regions are then found in GetROIRegions and GetROIPriority.
    std::string ReadRoi(const std::string& body)
    {
        m_primary->GetROISettings();
        return Reply(body);
    }

    // Applies a host "Input" element and answers every request it caused;
    // returns the privacy updates among them.
    std::vector<std::string> ApplyInput(const std::string& text, bool fromFile = false)
    {
        // Forgets the requests of earlier reads. HostMaskTable also counts the explain requests in
        // the result, so one left over from ReadZones would make a mask that changed nothing look
        // as if it had caused a re-read.
        m_sent.clear();
        m_primary->ApplyInputXml(ParseElement(text).get(), fromFile, false);
        // The re-read that follows an update is answered with "ok=1" as well, which holds no zone
        // data. After a call that sent updates, callers therefore judge the URLs and not Zones().
        return Matching(AnswerAll("ok=1\r\n"), "PrivacyZone");
    }

    // The counterpart of ApplyInput for a "Channel" element. The filter lets both the ROI updates
    // and the re-read of the group through. The answer "ok=1" does not name region 1, so no
    // re-read follows here; tests of the re-read answer the queue by hand.
    std::vector<std::string> ApplyChannel(const std::string& text, bool fromFile = false)
    {
        m_sent.clear();
        m_primary->ApplyChannelXml(ParseElement(text).get(), fromFile);
        return Matching(AnswerAll("ok=1\r\n"), "ZoneCodec");
    }

    // Builds a fresh "Input" element from the context's present zones and prints its first "Mask"
    // child, or gives "(none)" when no mask was written.
    std::string MaskOf()
    {
        TiXmlElement input("Input");
        m_primary->BuildInputXml(&input);
        return Print(input.FirstChildElement("Mask"));
    }

    // Gives the caller ownership of the element, so attributes and children read from it stay
    // valid only as long as the returned pointer is held.
    std::unique_ptr<TiXmlElement> BuildChannel()
    {
        std::unique_ptr<TiXmlElement> channel(new TiXmlElement("Channel"));
        m_primary->BuildChannelXml(channel.get());
        return channel;
    }

    // The key is the camera's zone number, starting at 1, not a position: when zone 1 is skipped,
    // zone 2 still sits under 2. The map is ordered, so its first entry is the lowest zone.
    const std::map<int, SWindow>& Zones() const { return m_primary->GetPrivacyMaskMap(); }
};

// Zone 1 at 25 % on every edge, zone 2 elsewhere.
const char* const kTwoZones = "PrivacyZone.Count=2\r\nPrivacyZone.1.Enabled=1\r\nPrivacyZone.1.Window=(25,25,75,75)\r\n"
                              "PrivacyZone.2.Enabled=0\r\nPrivacyZone.2.Window=(0,0,50,50)\r\n";

// Regions 1 and 3 are on, 2 and 4 are off, and region 4 has no window at all. The priority range
// is given for region 1 alone; its upper end, 5, is the priority later sent for a region that the
// host switches on.
const char* const kFourRois = "ZoneCodec.Roi.Count=4\r\n"
                              "ZoneCodec.ROI.1.Enabled=1\r\nZoneCodec.ROI.1.Priority.Valid=[1..5]\r\n"
                              "ZoneCodec.ROI.1.Window=(0,0,100,100)\r\n"
                              "ZoneCodec.ROI.2.Enabled=0\r\nZoneCodec.ROI.2.Window=(0,0,0,0)\r\n"
                              "ZoneCodec.ROI.3.Enabled=1\r\nZoneCodec.ROI.3.Window=(10,20,30,40)\r\n"
                              "ZoneCodec.ROI.4.Enabled=0\r\n";

} // namespace

// ---------------------------------------------------------------------------
// Privacy zones from the camera.

TEST_F(PrimaryPrivacyTest, PrivacyZoneReplyTable)
{
    // keys holds the zone numbers expected in the map and ids the id field of the same zones,
    // position by position. The id carries the enabled state: 1 for on, 0 for off.
    struct SRow
    {
        const char* name;
        std::string body;
        std::vector<int> keys;
        std::vector<int> ids;
    };
    // The count claims a million zones while Enabled keys exist for one more than the limit. The
    // surplus zone is thus really present in the reply, and its absence from the map shows that
    // the limit was applied.
    std::string many = "PrivacyZone.Count=1000000\r\n";
    for (int n = 1; n <= kMaxRegionWindows + 1; ++n)
        many += "PrivacyZone." + std::to_string(n) + ".Enabled=1\r\n";
    // A zone enters the map when its number lies within the count and it has an Enabled key. In
    // the first row zone 1 has a window but no such key and is left out; in the second, "yes" is
    // not "1", so zone 2 is kept with id 0. A missing, zero or negative count admits no zones,
    // whatever keys follow.
    const SRow rows[] = {
        {"OnlyZone2HasEnabledKey", "PrivacyZone.Count=2\r\nPrivacyZone.2.Enabled=1\r\nPrivacyZone.1.Window=(1,1,2,2)\r\n",
         {2}, {1}},
        {"EnabledOnlyWhenOne", "PrivacyZone.Count=3\r\nPrivacyZone.1.Enabled=0\r\nPrivacyZone.2.Enabled=yes\r\n"
                               "PrivacyZone.3.Enabled=1\r\n",
         {1, 2, 3}, {0, 0, 1}},
        {"NoCount", "PrivacyZone.1.Enabled=1\r\n", {}, {}},
        {"CountZero", "PrivacyZone.Count=0\r\nPrivacyZone.1.Enabled=1\r\n", {}, {}},
        {"NegativeCount", "PrivacyZone.Count=-3\r\nPrivacyZone.1.Enabled=1\r\n", {}, {}},
        {"ZoneBeyondCount", "PrivacyZone.Count=1\r\nPrivacyZone.2.Enabled=1\r\n", {}, {}},
        {"HugeCountBounded", many, {}, {}},
    };
    for (const SRow& row : rows)
    {
        // Each row gets a new context, so zones of the row before cannot leak into the result. The
        // stream configuration has to be read before the zones, because without a known resolution
        // the map stays empty.
        MakePrimary();
        ReadStreamConfig();
        EXPECT_EQ(ReadZones(row.body), "Kalo/element.cgi?action=explain&group=PrivacyZone") << row.name;
        // This row leaves keys and ids empty in the table because it is judged by size, highest
        // key and log line instead; the continue skips the comparison below, which would fail on
        // those empty lists.
        if (std::string(row.name) == "HugeCountBounded")
        {
            EXPECT_EQ(Zones().size(), static_cast<std::size_t>(kMaxRegionWindows)) << row.name;
            // The last key of the ordered map is the highest zone number. Together with the size
            // it proves that zones 1 to 64 were kept and zone 65 was dropped.
            EXPECT_EQ(Zones().rbegin()->first, kMaxRegionWindows) << row.name;
            EXPECT_TRUE(Logged("Camera reports 1000000 privacy zones; only the first 64 are used"));
            continue;
        }
        // Splits the map into two plain lists, which gtest can compare and print whole when a row
        // fails.
        std::vector<int> keys, ids;
        for (const auto& zone : Zones())
        {
            keys.push_back(zone.first);
            ids.push_back(zone.second.id);
        }
        EXPECT_EQ(keys, row.keys) << row.name;
        EXPECT_EQ(ids, row.ids) << row.name;
    }
}

// Edges scale with their own dimension: 25 per cent of 1920 is 480 and of 1080 is 270, while 75
// per cent gives 1440 and 810. All of these are whole numbers that a float holds exactly, so plain
// equality is enough.
TEST_F(PrimaryPrivacyTest, PercentWindowBecomesPixelsOfTheLargestResolution)
{
    MakePrimary();
    ReadStreamConfig();
    ReadZones(kTwoZones);
    // Must stop the test on failure, since at(1) throws when the zone is missing.
    ASSERT_EQ(Zones().size(), 2u);
    const SWindow& zone = Zones().at(1);
    EXPECT_EQ(*zone.left.value, 480.0f);
    EXPECT_EQ(*zone.top.value, 270.0f);
    EXPECT_EQ(*zone.right.value, 1440.0f);
    EXPECT_EQ(*zone.bottom.value, 810.0f);
    // The upper limits of the edges are the full width and height, not the present edges, so a
    // zone can be widened up to the picture's border.
    EXPECT_EQ(*zone.right.max, 1920.0f);
    EXPECT_EQ(*zone.bottom.max, 1080.0f);
    EXPECT_TRUE(Logged("0 127.0.0.1: Context Input 1. Privacy mask index 1. Converted camera mask (25,25,75,75) to "
                       "tessaly Window {left=480.00,top=270.00,right=1440.00,bottom=810.00}"));
    // The host sees the lowest zone only, edges truncated.
    EXPECT_EQ(MaskOf(), "<Mask Left=\"480\" Top=\"270\" Width=\"960\" Height=\"540\" />");
}

// The handler reports a change when the new zone map differs from the one stored before. The rows
// share one context and build on each other, so their order matters.
TEST_F(PrimaryPrivacyTest, ChangedOnlyWhenZonesDiffer)
{
    MakePrimary();
    ReadStreamConfig();
    const std::string zone1 = "PrivacyZone.Count=1\r\nPrivacyZone.1.Enabled=1\r\nPrivacyZone.1.Window=(1,2,3,4)\r\n";
    const std::string zone1Off =
        "PrivacyZone.Count=1\r\nPrivacyZone.1.Enabled=0\r\nPrivacyZone.1.Window=(1,2,3,4)\r\n";
    // Differs from zone1Off in one edge of the window, 5 for 4, and keeps the enabled state, so
    // the window alone must be enough to count as a change.
    const std::string zone1Moved =
        "PrivacyZone.Count=1\r\nPrivacyZone.1.Enabled=0\r\nPrivacyZone.1.Window=(1,2,3,5)\r\n";
    // Has the same state and window as zone1Moved but under number 2. It must still count as a
    // change, so the comparison has to cover the keys as well as the values.
    const std::string zone2 = "PrivacyZone.Count=2\r\nPrivacyZone.2.Enabled=0\r\nPrivacyZone.2.Window=(1,2,3,5)\r\n";
    struct SRow
    {
        std::string body;
        bool changed;
    } rows[] = {{zone1, true}, {zone1, false}, {zone1Off, true}, {zone1Moved, true}, {zone2, true}, {"", true},
                {"", false}};
    int i = 0;
    for (const SRow& row : rows)
    {
        // Calls the handler directly instead of going through the queue, because ReadZones gives
        // back the URL and not this return value. The running index names the failing row.
        EXPECT_EQ(m_primary->OnPrivacyMasks(row.body.data(), static_cast<unsigned>(row.body.size())), row.changed)
            << i++;
    }
}

// Leaves out ReadStreamConfig on purpose of the case: per cent values cannot become pixels without
// a size, so the whole reply is passed over with a log line and no zone is stored unscaled.
TEST_F(PrimaryPrivacyTest, WithoutResolutionZonesStayEmpty)
{
    MakePrimary();
    ReadZones(kTwoZones);
    EXPECT_TRUE(Zones().empty());
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. Unable to find maximum resolution for privacy mask processing"));
    EXPECT_EQ(MaskOf(), "(none)");
    // A zone the camera never reported is not updated from the host.
    EXPECT_TRUE(ApplyInput("<Input><Mask Left=\"1\" Top=\"1\" Width=\"2\" Height=\"2\"/></Input>").empty());
}

// A window that cannot be read removes the zone from the map although its Enabled key is valid,
// whereas a zone with no window key is kept. "nan" is the less obvious case: common number parsers
// accept it, yet as an edge it has to be refused.
TEST_F(PrimaryPrivacyTest, UnparsableWindowIsLoggedAndSkipped)
{
    MakePrimary();
    ReadStreamConfig();
    ReadZones("PrivacyZone.Count=3\r\nPrivacyZone.1.Enabled=1\r\nPrivacyZone.1.Window=(25,x,75,75)\r\n"
              "PrivacyZone.2.Enabled=1\r\nPrivacyZone.2.Window=(0,0,50,50)\r\n"
              "PrivacyZone.3.Enabled=1\r\nPrivacyZone.3.Window=(nan,0,50,50)\r\n");
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. Privacy mask 'PrivacyZone.1.Window' value '(25,x,75,75)' "
                       "could not be parsed."));
    EXPECT_TRUE(Logged("Privacy mask 'PrivacyZone.3.Window' value '(nan,0,50,50)' could not be parsed."));
    // Zone 2 survives under its own number; it does not move up to fill the gap. Its right edge is
    // 50 per cent of 1920, so 960.
    ASSERT_EQ(Zones().size(), 1u);
    EXPECT_EQ(*Zones().at(2).right.value, 960.0f);
    // With zone 1 gone the lowest stored zone is 2, and that is the one the host is shown.
    EXPECT_EQ(MaskOf(), "<Mask Left=\"0\" Top=\"0\" Width=\"960\" Height=\"540\" />");
}

// ---------------------------------------------------------------------------
// Privacy zones from the host.

TEST_F(PrimaryPrivacyTest, HostMaskTable)
{
    // masks holds the "Mask" children, whose position among their siblings is the zone number.
    // urls lists the expected updates in order and is empty when nothing may be sent.
    struct SRow
    {
        const char* name;
        bool fixedModel;
        const char* masks;
        std::vector<std::string> urls;
    };
    const std::string update = "Kalo/element.cgi?action=update&";
    // HalfImage equals zone 1 in pixels, so nothing is sent. Moved is one pixel taller: the bottom
    // is 270 + 541 = 811, and 811 / 1080 is 75.0925903 per cent as a float with nine digits. "9.6"
    // counts as 9, and 9 / 1920 is 0.46875 per cent. An incomplete mask still takes up its number,
    // so the next one is zone 2. 4294967296 is 2 to the 32nd and must not wrap round to 0.
    const SRow rows[] = {
        {"HalfImage", false, "<Mask Left=\"480\" Top=\"270\" Width=\"960\" Height=\"540\"/>", {}},
        {"Moved", false, "<Mask Left=\"480\" Top=\"270\" Width=\"960\" Height=\"541\"/>",
         {update + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(25,25,75,75.0925903)"}},
        {"Fractions", false, "<Mask Left=\"640\" Top=\"270\" Width=\"0\" Height=\"270\"/>",
         {update + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(33.3333321,25,33.3333321,50)"}},
        {"FractionalAttributeTakesItsIntegerPart", false, "<Mask Left=\"9.6\" Top=\"0\" Width=\"480\" Height=\"1080\"/>",
         {update + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(0.46875,0,25.46875,100)"}},
        {"EmptyOnFixedModel", true, "<Mask Left=\"960\" Top=\"540\" Width=\"0\" Height=\"0\"/>",
         {update + "PrivacyZone.1.Enabled=0"}},
        {"EmptyOnOtherModel", false, "<Mask Left=\"960\" Top=\"540\" Width=\"0\" Height=\"0\"/>",
         {update + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(50,50,50,50)"}},
        {"SecondZone", false, "<Mask Left=\"480\" Top=\"270\" Width=\"960\" Height=\"540\"/>"
                              "<Mask Left=\"0\" Top=\"0\" Width=\"1920\" Height=\"1080\"/>",
         {update + "PrivacyZone.2.Enabled=1&PrivacyZone.2.Window=(0,0,100,100)"}},
        {"UnknownZoneIgnored", false, "<Mask Left=\"480\" Top=\"270\" Width=\"960\" Height=\"540\"/>"
                                      "<Mask Left=\"0\" Top=\"0\" Width=\"1\" Height=\"1\"/>"
                                      "<Mask Left=\"0\" Top=\"0\" Width=\"2\" Height=\"2\"/>",
         {update + "PrivacyZone.2.Enabled=1&PrivacyZone.2.Window=(0,0,0.0520833321,0.0925925896)"}},
        {"IncompleteChildUsesUpItsNumber", false, "<Mask Left=\"0\" Top=\"0\" Width=\"10\"/>"
                                                  "<Mask Left=\"0\" Top=\"0\" Width=\"1920\" Height=\"1080\"/>",
         {update + "PrivacyZone.2.Enabled=1&PrivacyZone.2.Window=(0,0,100,100)"}},
        {"NonNumberIgnored", false, "<Mask Left=\"a\" Top=\"0\" Width=\"10\" Height=\"10\"/>", {}},
        {"BeyondThirtyTwoBitsIgnored", false, "<Mask Left=\"4294967296\" Top=\"0\" Width=\"10\" Height=\"10\"/>", {}},
        {"OutOfRangeClamped", false,
         "<Mask Left=\"-5\" Top=\"-5\" Width=\"2147483647\" Height=\"2147483647\"/>",
         {update + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(0,0,100,100)"}},
    };
    for (const SRow& row : rows)
    {
        // The product code has to arrive in the device's own explain reply, because it decides how
        // an empty mask is sent: with this code the zone is just switched off, otherwise it stays
        // enabled with a window of no size.
        MakePrimaryWith(row.fixedModel ? "System.ProductCode=FX2000\r\n" : "");
        ReadStreamConfig();
        // Gives the context zones 1 and 2 to compare the host's masks with. Without them nothing
        // would be sent at all, since zones unknown to the camera are not updated.
        ReadZones(kTwoZones);
        const std::vector<std::string> urls = ApplyInput(std::string("<Input>") + row.masks + "</Input>");
        std::vector<std::string> updates = Matching(urls, "action=update");
        // Cuts off whatever stands before the path, so the table needs neither scheme nor host
        // address.
        for (std::string& url : updates)
            url = url.substr(url.find("Kalo/"));
        EXPECT_EQ(updates, row.urls) << row.name;
        // Each update is followed by a re-read of the zones.
        EXPECT_EQ(Matching(urls, "action=explain&group=PrivacyZone").size(), row.urls.size()) << row.name;
    }
}

// The answer to an update decides about the log line alone; the zones are read again whether the
// camera took the update or refused it. That brings the stored zones back in line with what the
// camera really uses.
TEST_F(PrimaryPrivacyTest, RefusedMaskUpdateIsLoggedAndReRead)
{
    MakePrimary();
    ReadStreamConfig();
    ReadZones(kTwoZones);
    // The edges are already per cent here and go into the URL as they are, with no scaling by the
    // resolution.
    m_primary->SetPrivacyMask(1, 1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_EQ(Reply("PrivacyZone.1.Window [Error 12] not allowed\r\n"),
              "Kalo/element.cgi?action=update&PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(1,2,3,4)");
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. Camera refused the privacy mask update: "
                       "PrivacyZone.1.Window [Error 12] not allowed"));
    // This re-read was queued by the refusal. Answering it with the original zones leaves both of
    // them in the map.
    EXPECT_EQ(Reply(kTwoZones), "Kalo/element.cgi?action=explain&group=PrivacyZone");
    EXPECT_EQ(Zones().size(), 2u);
    // An accepted update logs nothing.
    devicetest::Logs().clear();
    m_primary->SetPrivacyMask(1, 1.0f, 2.0f, 3.0f, 4.0f);
    Reply("PrivacyZone.1.Enabled=1\r\n");
    // Holds only because the log was emptied first; otherwise the refusal above would still be
    // found.
    EXPECT_FALSE(Logged("Camera refused"));
    EXPECT_EQ(Reply(kTwoZones), "Kalo/element.cgi?action=explain&group=PrivacyZone");
}

// Masks from a stored file take another path than live ones: they are already pixels, so no
// resolution is needed, and they may create zones that no camera reply has named. The second mask
// lacks a height and creates none.
TEST_F(PrimaryPrivacyTest, StoredMasksAreTakenWithoutRequests)
{
    MakePrimary();
    EXPECT_TRUE(ApplyInput("<Input><Mask Left=\"10\" Top=\"20\" Width=\"30\" Height=\"40\"/>"
                           "<Mask Left=\"1\" Top=\"2\" Width=\"3\"/></Input>",
                           true)
                    .empty());
    ASSERT_EQ(Zones().size(), 1u);
    // The edges are sums of position and size: 10 + 30 = 40 to the right and 20 + 40 = 60 at the
    // bottom.
    EXPECT_EQ(*Zones().at(1).right.value, 40.0f);
    EXPECT_EQ(*Zones().at(1).bottom.value, 60.0f);
    EXPECT_EQ(MaskOf(), "<Mask Left=\"10\" Top=\"20\" Width=\"30\" Height=\"40\" />");

    // A stored file cannot create more zones than a camera could have.
    std::string many = "<Input>";
    // Ten masks more than the limit, applied to the context that already holds zone 1. The size
    // afterwards must be exactly the limit.
    for (int n = 0; n < kMaxRegionWindows + 10; ++n)
        many += "<Mask Left=\"0\" Top=\"0\" Width=\"1\" Height=\"1\"/>";
    ApplyInput(many + "</Input>", true);
    EXPECT_EQ(Zones().size(), static_cast<std::size_t>(kMaxRegionWindows));
}

// A window counts as empty when both its width and its height are zero. With disableEmpty set,
// (5,6,5,6) then sends only Enabled=0, while (5,6,5,7) has a height of 1 and is sent in full.
// Numbers carry up to nine significant digits, so 1e-5f appears as 9.99999975e-06 and 100.0f as
// plain 100.
TEST_F(PrimaryPrivacyTest, ZoneUpdateUrls)
{
    // edges is in the order left, top, right, bottom, as in the window of the URL.
    struct SRow
    {
        bool disableEmpty;
        int zone;
        float edges[4];
        const char* url;
    } rows[] = {
        {false, 3, {25.5f, 0.0f, 100.0f, 1e-5f},
         "Kalo/element.cgi?action=update&PrivacyZone.3.Enabled=1&PrivacyZone.3.Window=(25.5,0,100,9.99999975e-06)"},
        {true, 1, {5.0f, 6.0f, 5.0f, 6.0f}, "Kalo/element.cgi?action=update&PrivacyZone.1.Enabled=0"},
        {true, 1, {5.0f, 6.0f, 5.0f, 7.0f},
         "Kalo/element.cgi?action=update&PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(5,6,5,7)"},
        {false, 1, {5.0f, 6.0f, 5.0f, 6.0f},
         "Kalo/element.cgi?action=update&PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(5,6,5,6)"},
    };
    for (const SRow& row : rows)
        EXPECT_EQ(PrimaryContext::BuildPrivacyZoneUpdate(row.disableEmpty, row.zone, row.edges[0], row.edges[1],
                                                          row.edges[2], row.edges[3]),
                  row.url);
}

// ---------------------------------------------------------------------------
// Regions of interest.

TEST_F(PrimaryPrivacyTest, RoiReplyIsReadWithoutRegardToCase)
{
    MakePrimary();
    // Each key is spelled with different capitals, down to the count and the priority range. A
    // lookup that respects case would miss some of them and leave regions off or the priority
    // unset.
    EXPECT_EQ(ReadRoi("zonecodec.roi.count=2\r\nZONECODEC.ROI.1.ENABLED=1\r\nzoneCodec.roi.1.priority.valid=[1..7]\r\n"
                      "ZoneCodec.Roi.1.Window=(10,20,30,40)\r\nZoneCodec.ROI.2.Enabled=0\r\n"),
              "Kalo/element.cgi?action=explain&group=ZoneCodec");
    const SRegionWindowList& list = m_primary->GetROIRegions();
    // Has to stop the test on failure, because the lines below index the list.
    ASSERT_EQ(list.count, 2);
    EXPECT_TRUE(list.windows[0].enabled);
    EXPECT_FALSE(list.windows[1].enabled);
    // Per cent p becomes 1 + p * 99.99 on the host's scale, so that 0 maps to 1 and 100 to 10000.
    // Here 10 gives 1000.9 and 40 gives 4000.6. Neither is exact in binary, hence the tolerant
    // comparison.
    EXPECT_FLOAT_EQ(*list.windows[0].left.value, 1000.9f);
    EXPECT_FLOAT_EQ(*list.windows[0].bottom.value, 4000.6f);
    // The priority is the upper end of the range reported for region 1, so [1..7] gives 7.
    EXPECT_EQ(m_primary->GetROIPriority(), 7);
}

// A count that is missing, not positive or not a number is ignored and the list keeps its former
// size, while a usable one resizes it. The last value does not fit 32 bits and has to end at the
// limit rather than at a wrapped number.
TEST_F(PrimaryPrivacyTest, RoiCountTable)
{
    struct SRow
    {
        const char* name;
        std::string body;
        int count;
    } rows[] = {
        {"Missing", "ZoneCodec.ROI.1.Enabled=1\r\n", 3},
        {"Zero", "ZoneCodec.Roi.Count=0\r\n", 3},
        {"Negative", "ZoneCodec.Roi.Count=-1\r\n", 3},
        {"Text", "ZoneCodec.Roi.Count=many\r\n", 3},
        {"One", "ZoneCodec.Roi.Count=1\r\n", 1},
        {"Bounded", "ZoneCodec.Roi.Count=99999999999\r\n", kMaxRegionWindows},
    };
    for (const SRow& row : rows)
    {
        MakePrimary();
        // Starts from three regions with the third one on, so a kept list can be told from one
        // that was rebuilt with the same size.
        ReadRoi("ZoneCodec.Roi.Count=3\r\nZoneCodec.ROI.3.Enabled=1\r\n");
        // The handler returns true for every row, even when it could not use the count, so its
        // result does not tell whether the list was resized.
        EXPECT_TRUE(m_primary->OnROISettings(row.body.data(), static_cast<unsigned>(row.body.size()))) << row.name;
        EXPECT_EQ(m_primary->GetROIRegions().count, row.count) << row.name;
        // count and the vector's size must agree, since code that loops up to count indexes the
        // vector.
        EXPECT_EQ(m_primary->GetROIRegions().windows.size(), static_cast<std::size_t>(row.count)) << row.name;
        // A count that is not used keeps the regions read before.
        if (row.count == 3)
        {
            EXPECT_TRUE(m_primary->GetROIRegions().windows[2].enabled) << row.name;
        }
    }
}

// Unlike a privacy zone, a region with an unreadable window is not removed: the list is indexed by
// region number and has to keep its length. The region reads as disabled although the reply says
// Enabled=1, so no region with undefined edges is shown as active.
TEST_F(PrimaryPrivacyTest, UnparsableRoiWindowIsLoggedAndSkipped)
{
    MakePrimary();
    ReadRoi("ZoneCodec.Roi.Count=2\r\nZoneCodec.ROI.1.Enabled=1\r\nZoneCodec.ROI.1.Window=(1,2,x,4)\r\n"
            "ZoneCodec.ROI.2.Enabled=1\r\nZoneCodec.ROI.2.Window=(0,0,100,100)\r\n");
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. ROI 'ZoneCodec.ROI.1.Window' value '(1,2,x,4)' could not be "
                       "parsed."));
    const SRegionWindowList& list = m_primary->GetROIRegions();
    ASSERT_EQ(list.count, 2);
    EXPECT_FALSE(list.windows[0].enabled);
    EXPECT_TRUE(list.windows[1].enabled);
    EXPECT_EQ(*list.windows[1].right.value, 10000.0f);
}

// The codec affects the "MaxSmartRegions" attribute alone: 4 for H264 and -1 for the other two.
// The ROI children are written in all three cases.
TEST_F(PrimaryPrivacyTest, RoiInTheChannelElement)
{
    struct SRow
    {
        const char* codec;
        const char* maxSmartRegions;
    } rows[] = {{"H264", "4"}, {"H265", "-1"}, {"MJPEG", "-1"}};
    for (const SRow& row : rows)
    {
        MakePrimary();
        ReadStreamConfig(row.codec);
        ReadRoi(kFourRois);
        const std::unique_ptr<TiXmlElement> channel = BuildChannel();
        // Must come before the string comparison and stop the test, as a missing attribute is a
        // null pointer.
        ASSERT_NE(channel->Attribute("MaxSmartRegions"), nullptr) << row.codec;
        EXPECT_STREQ(channel->Attribute("MaxSmartRegions"), row.maxSmartRegions) << row.codec;
        // Sizes include both end positions. Region 3 has its left edge at 1000.9, rounded to 1001,
        // and its right edge at 3000.7, rounded to 3001, so its width is 3001 - 1001 + 1 = 2001.
        // The whole image is 10000 - 1 + 1 = 10000 wide.
        std::vector<std::string> rois;
        for (const TiXmlElement* roi = channel->FirstChildElement("ROI"); roi != nullptr;
             roi = roi->NextSiblingElement("ROI"))
            rois.push_back(Print(roi));
        // Enabled regions only: 1 (whole image) and 3 (10,20,30,40 per cent).
        EXPECT_EQ(rois, (std::vector<std::string>{"<ROI Left=\"1\" Top=\"1\" Width=\"10000\" Height=\"10000\" />",
                                                  "<ROI Left=\"1001\" Top=\"2001\" Width=\"2001\" Height=\"2001\" />"}))
            << row.codec;
    }
    // Before the camera was read nothing is written.
    MakePrimary();
    EXPECT_EQ(BuildChannel()->Attribute("MaxSmartRegions"), nullptr);
}

TEST_F(PrimaryPrivacyTest, HostRoiUpdatesEveryRegionThenReReads)
{
    MakePrimary();
    ReadStreamConfig();
    ReadRoi(kFourRois);
    // Applied directly rather than with ApplyChannel, whose uniform "ok=1" answers would never
    // start the re-read. The requests stay queued so that each can be answered in its own way
    // below.
    EXPECT_FALSE(m_primary->ApplyROIXml(
        ParseElement("<Channel MaxSmartRegions=\"4\"><ROI Left=\"1\" Top=\"1\" Width=\"10000\" Height=\"10000\"/>"
                     "</Channel>")
            .get()));
    // A region for which the host sent no ROI is not skipped but switched off with a complete
    // update: a fixed name, priority 4 and an empty window. That is how region 3, which was on at
    // the camera, gets turned off.
    const auto disabled = [](const std::string& n) {
        const std::string prefix = "&ZoneCodec.ROI." + n;
        return std::string(kZoneCodecUpdate) + n + ".Enabled=0" + prefix + ".Name=name" + prefix + ".Priority=4" +
               prefix + ".Window=(0,0,0,0)";
    };
    // The host's 1 to 10000 turns back into 0 to 100 per cent. Region 1 takes the highest
    // priority, 5, and its name is escaped, with the blank as %20.
    const std::vector<std::string> expected{std::string(kZoneCodecUpdate) +
                                                "1.Enabled=1&ZoneCodec.ROI.1.Name=ROI%201&ZoneCodec.ROI.1.Priority=5&"
                                                "ZoneCodec.ROI.1.Window=(0,0,100,100)",
                                            disabled("2"), disabled("3"), disabled("4")};
    // Region 1's answer queues the re-read behind the other updates.
    std::vector<std::string> urls;
    // The other three updates are already waiting when this answer queues the re-read, so the
    // re-read comes out last and reports the state after all four.
    urls.push_back(Reply("ZoneCodec.ROI.1.Enabled=1\r\n"));
    for (int i = 0; i < 3; ++i)
        urls.push_back(Reply("ok=1\r\n"));
    EXPECT_EQ(urls, expected);
    EXPECT_EQ(Reply(kFourRois), "Kalo/element.cgi?action=explain&group=ZoneCodec");
    // An empty URL means that nothing is waiting: four updates led to one re-read, not to one
    // each.
    EXPECT_EQ(Reply("ok=1\r\n"), "");
}

// The way back is (v - 1) / 99.99, with the far edge at position + size - 1. Left 0 is raised to 1
// before the width is added, so the right edge is 5000 and gives 49.9949989. With no width, left
// 5001 puts the right edge at 5000, which is below the left one and is sent like that. Values past
// the scale end at 1 or 10000, so at 0 or 100 per cent.
TEST_F(PrimaryPrivacyTest, HostRoiEdgeTable)
{
    struct SRow
    {
        const char* name;
        const char* roi;
        const char* window;
    } rows[] = {
        {"ZeroCornerBecomesOne", "<ROI Left=\"0\" Top=\"0\" Width=\"5000\" Height=\"10000\"/>", "(0,0,49.9949989,100)"},
        {"Middle", "<ROI Left=\"5001\" Top=\"1\" Width=\"5000\" Height=\"1\"/>", "(50.0050011,0,100,0)"},
        {"MissingAttributesCountZero", "<ROI Left=\"5001\"/>", "(50.0050011,0,49.9949989,0)"},
        {"ClampedToHostRange", "<ROI Left=\"-7\" Top=\"2147483647\" Width=\"2147483647\" Height=\"2147483647\"/>",
         "(0,100,100,100)"},
    };
    for (const SRow& row : rows)
    {
        MakePrimary();
        // No stream configuration is needed, since the host's scale does not depend on the
        // resolution. The range up to 3 explains Priority=3 in the expected URL.
        ReadRoi("ZoneCodec.Roi.Count=1\r\nZoneCodec.ROI.1.Priority.Valid=[1..3]\r\n");
        const std::vector<std::string> urls =
            ApplyChannel(std::string("<Channel MaxSmartRegions=\"0\">") + row.roi + "</Channel>");
        // Exactly one request: the single region's update. Its "ok=1" answer does not name the
        // region, so no re-read is added.
        ASSERT_EQ(urls.size(), 1u) << row.name;
        EXPECT_NE(urls[0].find("ZoneCodec.ROI.1.Enabled=1&ZoneCodec.ROI.1.Name=ROI%201&ZoneCodec.ROI.1.Priority=3&"
                               "ZoneCodec.ROI.1.Window=" +
                               std::string(row.window)),
                  std::string::npos)
            << row.name << ": " << urls[0];
    }
}

TEST_F(PrimaryPrivacyTest, RoiLeftAloneWithoutMaxSmartRegions)
{
    MakePrimary();
    // Gives the context four regions, so the two empty results that follow come from the missing
    // attribute and from the stored file, not from a lack of regions.
    ReadRoi(kFourRois);
    EXPECT_TRUE(ApplyChannel("<Channel><ROI Left=\"1\" Top=\"1\" Width=\"10\" Height=\"10\"/></Channel>").empty());
    // Nor from the stored file.
    EXPECT_TRUE(ApplyChannel("<Channel MaxSmartRegions=\"4\"><ROI Left=\"1\" Top=\"1\" Width=\"10\" Height=\"10\"/>"
                             "</Channel>",
                             true)
                    .empty());
    // Nor before the camera was read: there is no region to update.
    MakePrimary();
    // The element is the one that would update a context with regions. The context was just
    // replaced and has none, so there is nothing to loop over.
    EXPECT_TRUE(ApplyChannel("<Channel MaxSmartRegions=\"4\"><ROI Left=\"1\" Top=\"1\" Width=\"10\" Height=\"10\"/>"
                             "</Channel>")
                    .empty());
}

// ROI elements are matched to regions by position. The camera has one region here, so the second
// element has no partner and must not produce a request for a region the camera does not know.
TEST_F(PrimaryPrivacyTest, MoreHostRoisThanRegionsAreIgnored)
{
    MakePrimary();
    ReadRoi("ZoneCodec.Roi.Count=1\r\n");
    const std::vector<std::string> urls =
        ApplyChannel("<Channel MaxSmartRegions=\"1\"><ROI Left=\"1\" Top=\"1\" Width=\"10\" Height=\"10\"/>"
                     "<ROI Left=\"1\" Top=\"1\" Width=\"20\" Height=\"20\"/></Channel>");
    EXPECT_EQ(Matching(urls, "action=update").size(), 1u);
    EXPECT_TRUE(Matching(urls, "ZoneCodec.ROI.2").empty());
}

TEST_F(PrimaryPrivacyTest, RefusedRoiUpdateIsLogged)
{
    MakePrimary();
    ReadRoi(kFourRois);
    // Region 2 is used because an answer naming region 1 would queue a re-read. The four edges are
    // per cent, as in SetPrivacyMask.
    m_primary->SetROI(2, false, "name", 4, 0.0f, 0.0f, 0.0f, 0.0f);
    Reply("ZoneCodec.ROI.2.Window [Error 7] bad window\r\n");
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. Camera refused the ROI update: ZoneCodec.ROI.2.Window "
                       "[Error 7] bad window"));
    // Only the answer naming region 1 triggers the re-read.
    EXPECT_EQ(Reply("ok=1\r\n"), "");
}

// The return value of both handlers is true for a refusal and false for an accepted update.
TEST_F(PrimaryPrivacyTest, RefusedUpdatesAreReportedToTheHost)
{
    // A refusal sends the description again, so the host drops the edit it
    // still shows; an accepted update waits for the re-read.
    MakePrimary();
    ReadStreamConfig();
    ReadZones(kTwoZones);
    ReadRoi(kFourRois);
    const std::string refusedMask = "PrivacyZone.1.Window [Error 12] not allowed\r\n";
    const std::string acceptedMask = "PrivacyZone.1.Enabled=1\r\n";
    // The length passed here counts the terminating null as well, hence size() + 1, unlike the
    // calls of OnPrivacyMasks and OnROISettings, which pass the plain size.
    EXPECT_TRUE(m_primary->OnSetPrivacyMaskReply(refusedMask.c_str(), static_cast<unsigned>(refusedMask.size() + 1)));
    EXPECT_FALSE(
        m_primary->OnSetPrivacyMaskReply(acceptedMask.c_str(), static_cast<unsigned>(acceptedMask.size() + 1)));
    const std::string refusedRoi = "ZoneCodec.ROI.1.Window [Error 7] bad window\r\n";
    const std::string acceptedRoi = "ZoneCodec.ROI.1.Enabled=1\r\n";
    EXPECT_TRUE(m_primary->OnROIChangeReply(refusedRoi.c_str(), static_cast<unsigned>(refusedRoi.size() + 1)));
    EXPECT_FALSE(m_primary->OnROIChangeReply(acceptedRoi.c_str(), static_cast<unsigned>(acceptedRoi.size() + 1)));
}

// A value that is no integer is treated as if the attribute were missing. Reading it as 0 instead
// would be harmful: with no ROI children, all four regions would be switched off.
TEST_F(PrimaryPrivacyTest, MaxSmartRegionsMustBeAnInteger)
{
    // Without an integer "MaxSmartRegions" the element says nothing about
    // the ROI: the regions are neither updated nor switched off.
    for (const char* value : {"many", "", "x4"})
    {
        MakePrimary();
        ReadRoi(kFourRois);
        EXPECT_TRUE(ApplyChannel(std::string("<Channel MaxSmartRegions=\"") + value + "\"/>").empty()) << value;
    }
    MakePrimary();
    ReadRoi(kFourRois);
    // -1 is an integer, and the value the context itself writes for codecs other than H264. The
    // element therefore does speak about the ROI, and having no children it updates all four
    // regions.
    EXPECT_EQ(Matching(ApplyChannel("<Channel MaxSmartRegions=\"-1\"/>"), "action=update").size(), 4u);
}
