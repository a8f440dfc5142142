// The readers of the camera's analytics XML: boxes and their scaling,
// classifications, colours, temperatures, faces, descriptions and times.

#include "MetadataTestKit.h"

#include <tinyxml2.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace metadatatest;

namespace
{

// Holds the readers to a clock fixed at kNowNs, so a time that falls back on the clock can be
// compared exactly, and owns the parsed documents whose elements the tests pass around.
class ReaderTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMetadataClock([] { return kNowNs; }); }
    // Takes the fixed clock away again, so it doesn't outlast the test that set it.
    void TearDown() override { SetMetadataClock(nullptr); }

    // The returned element belongs to a document kept in m_docs and stays valid until the fixture
    // is destroyed. A parse failure is reported with its text but doesn't end the test.
    const tinyxml2::XMLElement* Xml(const std::string& text)
    {
        m_docs.emplace_back(new tinyxml2::XMLDocument);
        EXPECT_EQ(m_docs.back()->Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
        return m_docs.back()->RootElement();
    }

    // Held by pointer so that growing the vector moves only the pointers; elements from earlier
    // Xml calls in the same test stay valid.
    std::vector<std::unique_ptr<tinyxml2::XMLDocument>> m_docs;
};

TEST_F(ReaderTest, RectanglesDefaultToTheUnitSquare)
{
    // Only X1 is present; the other three edges must come out as the defaults 0, 0 and 1.
    const SMetadataRect<double> r = ReadRectangleAttributes(Xml("<B X1=\"0.5\"/>"));
    EXPECT_EQ(r.X0, 0);
    EXPECT_EQ(r.Y0, 0);
    EXPECT_EQ(r.X1, 0.5);
    EXPECT_EQ(r.Y1, 1);
    const SMetadataRect<double> bad = ReadRectangleAttributes(Xml("<B X0=\"inf\" Y0=\"nan\" X1=\"x\"/>"));
    EXPECT_EQ(bad.X0, 0) << "values that are not finite are not read";
    EXPECT_EQ(bad.Y0, 0);
    EXPECT_EQ(bad.X1, 1);
    // One refused attribute doesn't stop the rest: X0 keeps its default while Y0 is still read.
    const SMetadataRect<int> big = ReadIntRectangleAttributes(Xml("<B X0=\"99999999999\" Y0=\"-3\"/>"));
    EXPECT_EQ(big.X0, 0) << "an int out of range is not read";
    EXPECT_EQ(big.Y0, -3);
}

// An int attribute is the leading number of its text (strtol's blanks and
// sign, text after the digits ignored) within the int range; a refused text
// leaves the value.
TEST_F(ReaderTest, IntAttributesAreTheLeadingNumberWithinInt)
{
    // The edges of the rule: "0x10" reads as 0 because base ten stops at the x, "+ 1" fails
    // because a blank follows the sign, and each int limit is paired with the number just past it.
    const struct
    {
        const char* text;
        bool read;
        int value;
    } cases[] = {
        {"", false, 0},          {" 12", true, 12},         {"\v\f\r\n\t 7", true, 7}, {"+12", true, 12},
        {"-1", true, -1},        {"12x", true, 12},         {"0x10", true, 0},        {"x12", false, 0},
        {"-", false, 0},         {"+ 1", false, 0},         {"2147483647", true, INT_MAX},
        {"2147483648", false, 0}, {"-2147483648", true, INT_MIN}, {"-2147483649", false, 0},
        {"99999999999999999999", false, 0}, {"-99999999999999999999", false, 0},
    };
    for (const auto& c : cases)
    {
        // A start value that no case expects, so a refused text that wrote 0 would show.
        int value = -77;
        // The text goes into the XML unescaped, so a new case can't hold a double quote, an
        // ampersand or a less-than sign.
        EXPECT_EQ(ReadIntAttribute(Xml(std::string("<E V=\"") + c.text + "\"/>"), "V", value), c.read)
            << '"' << c.text << '"';
        EXPECT_EQ(value, c.read ? c.value : -77) << '"' << c.text << '"';
    }
    int value = -77;
    EXPECT_FALSE(ReadIntAttribute(Xml("<E/>"), "V", value));
    EXPECT_FALSE(ReadIntAttribute(nullptr, "V", value));
    EXPECT_EQ(value, -77);
}

TEST_F(ReaderTest, BoxScalingSubtractsTheOriginClampsAndNeverDividesByNothing)
{
    struct SCase
    {
        SMetadataRect<double> box, viewPort;
        bool ok;
        // Compared only when ok is true; a refused box is checked against the start value instead.
        ipcam::SGenericRectangle<int> out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // With the origin at 100,200 and extents of 200 and 400, X0 is (150 - 100) x 10000 / 200 =
    // 2500 and Y1 is (400 - 200) x 10000 / 400 = 5000. The refused cases are a view port of zero
    // width, one with its edges reversed, and an infinite edge in either rectangle.
    const SCase cases[] = {
        {{0.25, 0.5, 0.75, 1}, {0, 0, 1, 1}, true, {2500, 5000, 7500, 10000}},
        {{0.25, 0.5, 0.75, 1}, {0, 0, 2, 2}, true, {1250, 2500, 3750, 5000}},
        // Non-zero origin: (v - origin) x 10000 / extent.
        {{150, 300, 250, 400}, {100, 200, 300, 600}, true, {2500, 2500, 7500, 5000}},
        // Outside the view port: held to 0..10000.
        {{-1, 0.5, 3, 1}, {0, 0, 1, 1}, true, {0, 5000, 10000, 10000}},
        {{0, 0, 1, 1}, {0.5, 0, 0.5, 1}, false, {}},
        {{0, 0, 1, 1}, {1, 1, 0, 0}, false, {}},
        {{0, 0, inf, 1}, {0, 0, 1, 1}, false, {}},
        {{0, 0, 1, 1}, {0, 0, inf, 1}, false, {}},
    };
    for (const SCase& c : cases)
    {
        // -7 lies outside 0..10000, so no successful scaling can produce it and a refusal that
        // touched the output would be seen.
        ipcam::SGenericRectangle<int> out(-7, -7, -7, -7);
        EXPECT_EQ(ScaleBox(c.box, c.viewPort, out), c.ok);
        if (c.ok)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out, ipcam::SGenericRectangle<int>(-7, -7, -7, -7));
    }
}

TEST_F(ReaderTest, ClassificationFromSummaryChoices)
{
    struct SCase
    {
        const char* xml;
        // Chooses where the reader looks: the Choices under Summary when true, the Classification
        // directly under the object when false.
        bool summary;
        const char* label;
        double confidence;
    };
    // The highest confidence wins and the first of equals stays, hence "b" and not "c"; a
    // confidence of 0 never wins, so its label stays empty. The expected values widen a float
    // before multiplying, since 0.7f x 100 is about 69.9999988 and would fail against 70; 0.5 is
    // exact in a float, so 50 can be written plainly.
    const SCase cases[] = {
        {"<O><Summary><Choices><Choice><Classification Label=\"a\" Confidence=\"0.2\"/></Choice>"
         "<Choice><Classification Label=\"b\" Confidence=\"0.7\"/></Choice>"
         "<Choice><Classification Label=\"c\" Confidence=\"0.7\"/></Choice></Choices></Summary></O>",
         true, "b", static_cast<double>(0.7f) * 100},
        {"<O><Summary><Choices><Choice><Classification Label=\"a\" Confidence=\"0\"/></Choice></Choices></Summary></O>",
         true, "", 0},
        // A Choice without a Classification is passed over.
        {"<O><Summary><Choices><Choice/><Choice><Classification Label=\"d\" Confidence=\"0.1\"/></Choice></Choices>"
         "</Summary></O>",
         true, "d", static_cast<double>(0.1f) * 100},
        {"<O><Classification Label=\"car\" Confidence=\"0.87\"/></O>", false, "car", static_cast<double>(0.87f) * 100},
        {"<O><Classification Confidence=\"0.5\"/></O>", false, "", 50},
        {"<O/>", false, "", 0},
    };
    for (const SCase& c : cases)
    {
        // A new object for each case, so the empty results can't be left over from the case
        // before.
        SObjectClassification out;
        ReadObjectClassification(Xml(c.xml), c.summary, out);
        EXPECT_EQ(out.Label, c.label) << c.xml;
        EXPECT_DOUBLE_EQ(out.Confidence, c.confidence) << c.xml;
    }
}

TEST_F(ReaderTest, ColoursSkipNotAvailableAndOtherNames)
{
    const auto* person = Xml("<O><Attributes><Attribute Name=\"UpperClothingColor\" Value=\"red\"/>"
                             "<Attribute Name=\"LowerClothingColor\" Value=\"not_available\"/>"
                             "<Attribute Name=\"Hat\" Value=\"blue\"/></Attributes></O>");
    // The pair is upper, then lower clothing; "not_available" gives an empty string, not the text
    // itself.
    EXPECT_EQ(ReadPersonClothingColors(person, false), std::make_pair(std::string("red"), std::string()));

    // The first Choice has an empty Attributes element, so the colour has to come from the second.
    const auto* summary = Xml("<O><Summary><Choices><Choice><Attributes/></Choice>"
                              "<Choice><Classification Label=\"person\"/><Attributes>"
                              "<Attribute Name=\"LowerClothingColor\" Value=\"grey\"/></Attributes></Choice>"
                              "</Choices></Summary></O>");
    EXPECT_EQ(ReadPersonClothingColors(summary, true).second, "grey");

    EXPECT_EQ(ReadVehicleColor(Xml("<O><Attributes><Attribute Name=\"Color\" Value=\"white\"/></Attributes></O>"),
                               "car", false),
              "white");
    EXPECT_EQ(ReadVehicleColor(Xml("<O><Attributes><Attribute Name=\"Make\" Value=\"x\"/>"
                                   "<Attribute Name=\"Color\" Value=\"white\"/></Attributes></O>"),
                               "car", false),
              "")
        << "only the first Attribute counts";
}

TEST_F(ReaderTest, FacesTemperaturesAndDescriptions)
{
    SFaceInfo face;
    EXPECT_TRUE(ReadFaceInfo(Xml("<F><BoundingBox X0=\"1\" Y0=\"2\" X1=\"3\" Y1=\"4\"/><Tracking Id=\"t7\"/>"
                                 "<Mask Value=\"true\"/></F>"),
                             face));
    EXPECT_EQ(face.Id, "t7");
    EXPECT_TRUE(face.MaskOn);
    EXPECT_EQ(face.Box.Y1, 4);
    // A separate object, so nothing read for the tracked face above can carry over.
    SFaceInfo untracked;
    EXPECT_FALSE(ReadFaceInfo(Xml("<F><Tracking/></F>"), untracked)) << "a Tracking without Id skips the face";

    STemperatureReading t;
    ReadTemperature(Xml("<F><Temperature Value=\"36.5\"/></F>"), t);
    // The element names no unit, so Celsius is the default.
    EXPECT_EQ(t.Units, 'C');
    EXPECT_EQ(t.Value, 36.5);

    SMetadataStreamDescription d;
    EXPECT_TRUE(ReadMetadataStreamDescription(
        Xml("<D><Engine Id=\"3\"/><InputStream Id=\"s\"><ViewPort X1=\"640\" Y1=\"480\"/></InputStream></D>"), d));
    EXPECT_EQ(d.EngineId, 3);
    // The description has no image source, which shows as -1, a value distinct from an Id of 0.
    EXPECT_EQ(d.ImageSourceId, -1);
    EXPECT_EQ(d.ViewPort.X1, 640);
    SMetadataStreamDescription none;
    // An Engine alone isn't enough: without an InputStream the description is refused.
    EXPECT_FALSE(ReadMetadataStreamDescription(Xml("<D><Engine Id=\"3\"/></D>"), none));
}

TEST_F(ReaderTest, FrameAndNotificationTimes)
{
    struct SCase
    {
        const char* xml;
        int64_t ns;
    };
    // A readable time has ten digits of seconds, a dot and three of milliseconds, 14 characters; a
    // fourth decimal is dropped. "-700000000.123" is also 14 long, so its sign must be what
    // refuses it. The largest 64-bit count is 9223372036854775807 ns, so 9223372035.999 fits and
    // 9223372036.999 doesn't.
    const SCase cases[] = {
        {"<F Time=\"1700000000.123\"/>", 1700000000123000000LL},
        {"<F Time=\"abc\"/>", kNowNs},
        {"<F Time=\"1700000000.1\"/>", kNowNs}, // shorter than 14 characters
        {"<F Time=\"1700000000.1234\"/>", 1700000000123000000LL},
        {"<F Time=\"-700000000.123\"/>", kNowNs},
        // Ten digits of seconds past 2262-04-11 overflowed 64-bit nanoseconds.
        {"<F Time=\"9223372035.999\"/>", 9223372035999000000LL},
        {"<F Time=\"9223372036.999\"/>", kNowNs},
        {"<F Time=\"9999999999.999\"/>", kNowNs},
        {"<F/>", kNowNs},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ReadFrameTime(Xml(c.xml)), c.ns) << c.xml;
    EXPECT_EQ(ReadFrameTime(nullptr), kNowNs);
    // Ten seconds before the fixed clock, so a parsed time can't be mistaken for the fallback that
    // the next two checks expect.
    EXPECT_EQ(ParseNotificationTime("2023-11-14T22:13:10Z"), kNowNs - 10000000000LL);
    EXPECT_EQ(ParseNotificationTime("yesterday"), kNowNs);
    EXPECT_EQ(ParseNotificationTime(nullptr), kNowNs);
}

} // namespace
