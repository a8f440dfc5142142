/*
 * Converts a camera's motion regions into host settings and stores those settings as attributes
 * and child elements of a channel element. The settings are a variant with a mask form and a
 * window form; the camera's reply, or the attributes found on reading, decide which one is used.
 * Camera replies go through ParseMotionExplain first and are then converted with the picture size,
 * the host's earlier sensitivities and a rotation flag. The XML tests write and read the same
 * element, and the last test joins the whole path back to a camera update.
 */
#include "control/imaging/MotionSettings.h"
#include "control/imaging/MotionUpdateParts.h"

#include "ImagingTestKit.h"
#include "foundation/util/StringUtil.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <stdexcept>

using imagingtest::Print;
using imagingtest::Reply;

namespace
{

// Returns a copy, because the document and its elements are destroyed at the end of the function.
// The text must hold a root element.
TiXmlElement Parse(const char* xml)
{
    TiXmlDocument doc;
    doc.Parse(xml);
    return *doc.RootElement();
}

// Width first, then height.
const uint16_t kFullHd[2] = {1920, 1080};

// A copy, so that a reference bound to the result outlives the temporary.
template <class T> T As(const MotionSettings& settings)
{
    // boost::get throws if the variant holds the other form, so asking for a type also checks
    // which form was chosen.
    return boost::get<T>(settings);
}

} // namespace

TEST(MotionSettingsXml, DefaultsWriteNothing)
{
    TiXmlElement channel("Channel");
    WriteMotionSettingsXml(MotionSettings(), &channel);
    // Uses the same element again, so the single check below covers the defaults of both forms.
    WriteMotionSettingsXml(SMotionWindowSettings(), &channel);
    EXPECT_EQ(Print(channel), "<Channel />");
    // Default settings are in the mask form.
    const SMotionMaskSettings& def = As<SMotionMaskSettings>(MotionSettings());
    EXPECT_EQ(def.windowCount, 3);
    EXPECT_EQ(def.sensitivityLevels.size(), 5u);
}

TEST(MotionSettingsXml, MaskFormWrittenAndReadBack)
{
    // The first mask goes into the channel's own attributes, and each further one into a Motion
    // child. Unlike the defaults, the values written here appear in full.
    SMotionMaskSettings settings(5, 48, 36, 5, DefaultMotionLevels(), {{"AAAA", 3}, {"BBBB", 9}});
    TiXmlElement channel("Channel");
    WriteMotionSettingsXml(settings, &channel);
    EXPECT_EQ(Print(channel),
              "<Channel MaskWidth=\"48\" MaskHeight=\"36\" MaskPitch=\"5\" Mask=\"AAAA\" Sensitivity=\"3\">"
              "<MotionOptions MaskWindows=\"5\"><Option Name=\"Sensitivity\" Min=\"1\" Max=\"10\" /></MotionOptions>"
              "<Motion Mask=\"BBBB\" Sensitivity=\"9\" /></Channel>");
    MotionSettings back = ReadMotionSettingsXml(&channel);
    const SMotionMaskSettings& m = As<SMotionMaskSettings>(back);
    EXPECT_EQ(m.maskWidth, 48);
    EXPECT_EQ(m.maskHeight, 36);
    EXPECT_EQ(m.maskPitch, 5);
    EXPECT_EQ(m.windowCount, 3); // MotionOptions is not read
    // Reading joins the channel's own mask and the Motion child into one list again, in the same
    // order.
    ASSERT_EQ(m.masks.size(), 2u);
    EXPECT_EQ(m.masks[1].mask, "BBBB");
    EXPECT_EQ(m.masks[1].sensitivity, 9);
}

TEST(MotionSettingsXml, WindowFormWrittenAndReadBack)
{
    SMotionWindowSettings settings;
    settings.windowCount = 4;
    // The sensitivity comes first, followed by left, top, right and bottom.
    settings.windows.push_back({50, 1, 2, 3, 4});
    TiXmlElement channel("Channel");
    WriteMotionSettingsXml(settings, &channel);
    EXPECT_EQ(Print(channel), "<Channel MotionWindows=\"4\" MotionIncludeOnly=\"1\"><Motion Left=\"1\" Top=\"2\" "
                              "Right=\"3\" Bottom=\"4\" Exclude=\"0\" Percentage=\"0\" Sensitivity=\"50\" /></Channel>");
    const SMotionWindowSettings& w = As<SMotionWindowSettings>(ReadMotionSettingsXml(&channel));
    ASSERT_EQ(w.windows.size(), 1u);
    EXPECT_EQ(w.windows[0].bottom, 4);
    EXPECT_EQ(w.windows[0].sensitivity, 50);
}

TEST(MotionSettingsXml, StoredAttributeFallbacks)
{
    // A missing size or pitch reads as 0, while one that is present but unreadable or too large
    // gets a default: width 40, pitch 4. Sensitivity falls back to 7 in both cases. Leading digits
    // are enough, so "12abc" reads as 12, and a negative height is kept as it stands.
    struct Row
    {
        const char* xml;
        int width, height, pitch, sensitivity;
    } rows[] = {
        {"<Channel Mask=\"\" MaskWidth=\"abc\" />", 40, 0, 0, 7},
        {"<Channel Mask=\"\" MaskPitch=\"99999999999\" MaskHeight=\"-2\" Sensitivity=\"x\" />", 0, -2, 4, 7},
        {"<Channel Mask=\"\" MotionWindows=\"2\" Sensitivity=\"12abc\" />", 0, 0, 0, 12},
    };
    for (const Row& row : rows)
    {
        TiXmlElement channel = Parse(row.xml);
        MotionSettings s = ReadMotionSettingsXml(&channel);
        ASSERT_EQ(s.which(), 0) << row.xml; // Mask wins over MotionWindows
        const SMotionMaskSettings& m = As<SMotionMaskSettings>(s);
        EXPECT_EQ(m.maskWidth, row.width) << row.xml;
        EXPECT_EQ(m.maskHeight, row.height) << row.xml;
        EXPECT_EQ(m.maskPitch, row.pitch) << row.xml;
        EXPECT_EQ(m.masks.at(0).sensitivity, row.sensitivity) << row.xml;
    }
}

TEST(MotionSettingsXml, StoredWindowsNeedAllFourEdges)
{
    // An edge that is missing drops the window, but one that is unreadable does not: Right="x"
    // becomes 10000. The unreadable window count becomes 4.
    TiXmlElement channel = Parse("<Channel MotionWindows=\"x\">"
                                 "<Motion Left=\"1\" Top=\"2\" Right=\"3\" />"
                                 "<Motion Left=\"1\" Top=\"2\" Right=\"x\" Bottom=\"4\" />"
                                 "<Motion Mask=\"zz\" /></Channel>");
    const SMotionWindowSettings& w = As<SMotionWindowSettings>(ReadMotionSettingsXml(&channel));
    EXPECT_EQ(w.windowCount, 4);
    ASSERT_EQ(w.windows.size(), 1u);
    EXPECT_EQ(w.windows[0].right, 10000);
    EXPECT_EQ(w.windows[0].sensitivity, 7);
    TiXmlElement plain("Channel");
    // With neither Mask nor MotionWindows, the mask form is chosen.
    EXPECT_EQ(ReadMotionSettingsXml(&plain).which(), 0);
}

TEST(MotionSettingsXml, StoredRegionCountBounded)
{
    TiXmlElement channel("Channel");
    channel.SetAttribute("Mask", "");
    // Together with the channel's own mask this makes 201 regions, which reading must cut to the
    // limit.
    for (int i = 0; i < 200; ++i)
    {
        TiXmlElement motion("Motion");
        motion.SetAttribute("Mask", "");
        channel.InsertEndChild(motion);
    }
    EXPECT_EQ(As<SMotionMaskSettings>(ReadMotionSettingsXml(&channel)).masks.size(),
              static_cast<std::size_t>(kMaxMotionRegions));
}

TEST(CameraMotionToSettings, WindowRegionsOnlyEnabledOnes)
{
    // Motion.1.Mask.Valid=Bitmask selects the window form for the whole camera. Regions 1 and 3
    // are not enabled, so one window results although windowCount stays 3.
    SCameraMotionConfig camera = ParseMotionExplain(
        Reply("Motion.Count=3\r\nMotion.1.Mask.Valid=Bitmask\r\nMotion.2.Enabled=1\r\n"
              "Motion.2.Mask=1,0,960,1080\r\nMotion.2.Sensitivity=Medium\r\n"),
        -1, false);
    // The host's 8 names "High", not "Medium": the value for Medium with current 2.
    MotionSettings s = CameraMotionToSettings(camera, kFullHd, {8}, false);
    const SMotionWindowSettings& w = As<SMotionWindowSettings>(s);
    EXPECT_EQ(w.windowCount, 3);
    ASSERT_EQ(w.windows.size(), 1u);
    EXPECT_EQ(w.windows[0].sensitivity, 7);
    // Pixel 1 of 1920 is 5.2 in units of 10000 and becomes 5; pixel 960 becomes 5000.
    EXPECT_EQ(w.windows[0].left, 5);
    EXPECT_EQ(w.windows[0].right, 5000);
    EXPECT_EQ(w.windows[0].bottom, 10000);
    // A host number naming the same level survives.
    EXPECT_EQ(As<SMotionWindowSettings>(CameraMotionToSettings(camera, kFullHd, {6}, false)).windows[0].sensitivity, 6);
}

TEST(CameraMotionToSettings, SensitivityFallbacks)
{
    // Unknown level names give 2 (windows) and 7 (masks).
    SCameraMotionConfig windows = ParseMotionExplain(
        Reply("Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\nMotion.1.Enabled=1\r\nMotion.1.Sensitivity=Odd\r\n"), -1,
        false);
    // The host passes no earlier sensitivities here, so nothing but the fallback can supply a
    // value.
    EXPECT_EQ(As<SMotionWindowSettings>(CameraMotionToSettings(windows, kFullHd, {}, false)).windows[0].sensitivity, 2);
    SCameraMotionConfig masks =
        ParseMotionExplain(Reply("Motion.Count=1\r\nMotion.1.Enabled=1\r\nMotion.1.Sensitivity=Odd\r\n"), -1, false);
    EXPECT_EQ(As<SMotionMaskSettings>(CameraMotionToSettings(masks, kFullHd, {}, false)).masks[0].sensitivity, 7);
}

TEST(CameraMotionToSettings, WindowCoordinatesStayInHostRange)
{
    SCameraMotionConfig camera = ParseMotionExplain(
        Reply("Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\nMotion.1.Enabled=1\r\n"
              "Motion.1.Mask=-50,0,2147483647,4000\r\n"),
        -1, false);
    // Held by value because w below refers to an element inside it. Binding w to a member of the
    // temporary result would leave it dangling.
    const SMotionWindowSettings settings = As<SMotionWindowSettings>(CameraMotionToSettings(camera, kFullHd, {}, false));
    const SMotionWindow& w = settings.windows.at(0);
    EXPECT_EQ(w.left, 0);
    EXPECT_EQ(w.right, 10000);
    EXPECT_EQ(w.bottom, 10000);
    const uint16_t unknown[2] = {0, 0};
    // A picture size of zero gives 0 for the edge instead of a division by zero.
    EXPECT_EQ(As<SMotionWindowSettings>(CameraMotionToSettings(camera, unknown, {}, false)).windows[0].right, 0);
    SCameraMotionConfig none = ParseMotionExplain(Reply("Motion.Count=0\r\nMotion.1.Mask.Valid=Bitmask\r\n"), -1, false);
    // A camera count of zero is replaced by 4 in the window form.
    EXPECT_EQ(As<SMotionWindowSettings>(CameraMotionToSettings(none, kFullHd, {}, false)).windowCount, 4);
}

TEST(CameraMotionToSettings, MaskCellSizeTable)
{
    // A cell's size is the picture size divided by the grid: 1920 / 40 = 48 and 1080 / 30 = 36.
    // The pitch is the number of bytes in a grid row, so 40 cells give 5 and 4 cells give 1. In
    // the last row region 1 sets the grid size although it is not enabled.
    struct Row
    {
        const char* reply;
        bool rotated;
        int width, height, pitch;
    } rows[] = {
        {"Motion.Count=1\r\n", false, 48, 36, 5},    // empty mask: the range's 40 x 30
        {"Motion.Count=1\r\n", true, 27, 64, 5},     // rotated: 1080 / 40, 1920 / 30
        {"Motion.Count=2\r\nMotion.1.Mask=w4,h2,xA5\r\n", false, 480, 540, 1},
    };
    for (const Row& row : rows)
    {
        SCameraMotionConfig camera = ParseMotionExplain(Reply(row.reply), -1, false);
        const SMotionMaskSettings& m = As<SMotionMaskSettings>(CameraMotionToSettings(camera, kFullHd, {}, row.rotated));
        EXPECT_EQ(m.maskWidth, row.width) << row.reply;
        EXPECT_EQ(m.maskHeight, row.height) << row.reply;
        EXPECT_EQ(m.maskPitch, row.pitch) << row.reply;
        EXPECT_TRUE(m.masks.empty()); // no region enabled
    }
}

TEST(CameraMotionToSettings, MaskGridReachesHostAsSixBitText)
{
    SCameraMotionConfig camera = ParseMotionExplain(
        Reply("Motion.Count=3\r\nMotion.1.Mask=w4,h2,xA5\r\nMotion.2.Enabled=1\r\nMotion.2.Mask=w4,h2,x5A\r\n"
              "Motion.2.Sensitivity=High\r\n"),
        -1, false);
    const SMotionMaskSettings& m = As<SMotionMaskSettings>(CameraMotionToSettings(camera, kFullHd, {9}, false));
    EXPECT_EQ(m.windowCount, 3);
    ASSERT_EQ(m.masks.size(), 1u);
    EXPECT_EQ(m.masks[0].sensitivity, 9);
    unsigned char bytes[3] = {0, 0, 0};
    // Four characters decode to three bytes although the grid has two. The third byte is filler
    // and is left unchecked.
    ASSERT_EQ(DecodeSixBitText(m.masks[0].mask.c_str(), static_cast<unsigned>(m.masks[0].mask.size()), bytes, 3), 3);
    // Rows 0101 and 1010, each padded with copies of its last cell.
    EXPECT_EQ(bytes[0], 0x5F);
    EXPECT_EQ(bytes[1], 0xA0);
}

TEST(CameraMotionToSettings, UnreadableMaskFailsWholeConversion)
{
    // In the first reply region 1 is not enabled, yet its mask is read for the grid size and has
    // one digit too few. In the second the bad mask belongs to an enabled region. Neither case
    // returns partial settings.
    for (const char* reply : {"Motion.Count=1\r\nMotion.1.Mask=w4,h2,xA\r\n",
                              "Motion.Count=2\r\nMotion.2.Enabled=1\r\nMotion.2.Mask=junk\r\n"})
    {
        SCameraMotionConfig camera = ParseMotionExplain(Reply(reply), -1, false);
        EXPECT_THROW(CameraMotionToSettings(camera, kFullHd, {}, false), std::invalid_argument) << reply;
    }
}

// Camera grid -> host description -> host edit -> camera update: the host's
// mask text has the length the update expects and gives the camera's grid back.
TEST(CameraMotionToSettings, MaskRoundTripThroughTheHost)
{
    std::string camera = "w40,h30,x";
    for (int i = 0; i < 300; ++i)
        camera += "0123456789ABCDEF"[(i * 5 + 3) % 16];
    SCameraMotionConfig config = ParseMotionExplain(
        Reply("Motion.Count=1\r\nMotion.1.Enabled=1\r\nMotion.1.Mask=" + camera + "\r\n"), -1, false);
    const SMotionMaskSettings m = As<SMotionMaskSettings>(CameraMotionToSettings(config, kFullHd, {}, false));
    EXPECT_EQ(m.maskWidth, 48);
    EXPECT_EQ(m.maskHeight, 36);
    EXPECT_EQ(m.maskPitch, 5);
    ASSERT_EQ(m.masks.size(), 1u);
    // 40 by 30 cells are 150 bytes, and six-bit text uses four characters for every three of them.
    EXPECT_EQ(m.masks[0].mask.size(), 200u);

    TiXmlElement channel("Channel");
    WriteMotionSettingsXml(m, &channel);
    // Continues from the values read back out of the XML, so a loss in storage would also show up
    // in the final text.
    const SMotionMaskSettings stored = As<SMotionMaskSettings>(ReadMotionSettingsXml(&channel));
    // Recovers the grid from the cell size, rounding up so that a partial cell at the edge still
    // counts. Here (1920 + 47) / 48 gives 40 and (1080 + 35) / 36 gives 30.
    const uint32_t columns = (1920 + stored.maskWidth - 1) / stored.maskWidth;
    const uint32_t rows = (1080 + stored.maskHeight - 1) / stored.maskHeight;
    // The texts can be compared directly because 1200 cells fill the last hex digit completely.
    EXPECT_EQ(FormatMotionMask(1, stored.masks[0].mask.c_str(), columns, rows), "&Motion.1.Mask=" + camera);
}
