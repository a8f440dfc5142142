/*
 * Checks CStreamConfig without the reply parsers: the XML it writes for the host, the values it
 * reads back, the conversion between the host's quality scale and the camera's texts, and the
 * parameters it builds for a change. Conversions depend on state set beforehand, namely the level
 * names and, for MJPEG, the camera's numeric range. For H.264 the names must be in place before
 * BuildRateControlReset reads a named quality, since without them a name converts to -1.
 * BuildEncoderUpdate then compares a request with that state, stores the new quality and appends
 * what the camera has to be told, but leaves m_current to its caller.
 */
#include "control/streamsettings/StreamConfig.h"

#include "StreamSettingsTestSupport.h"

#include <gtest/gtest.h>

using sstest::Print;
using sstest::Reply;
using sstest::SXml;

namespace
{

const std::string kToken = "Stream.1.Video.1";
// The quotes are part of the text, as the camera sends them, so the parsing calls below list the
// quote as a separator next to "|". On 1..10 the bands are 1-3, 4-5, 6-7, 8-9 and 10.
const char* const kLevels = "\"Lowest|Low|Medium|High|Highest\"";

// Takes a non-const reference because writing the capabilities can also fill in missing frame rate
// limits in the config.
std::string Capabilities(CStreamConfig& config)
{
    TiXmlElement codec("Codec");
    config.WriteCapabilitiesXml(&codec, false);
    return Print(codec);
}

} // namespace

TEST(StreamConfig, NewContextConfigIsUnconfiguredWithoutLimits)
{
    CStreamConfig config(0, 0, -1, -1);
    EXPECT_TRUE(config.IsUnconfigured());
    // Without data the element still carries the current values, here 0x0 and -1. The Steps
    // attribute is left out while the set of standards is empty.
    EXPECT_EQ(Capabilities(config), "<Codec MinStandard=\"-1\" MaxStandard=\"-1\"><Framerate Min=\"-1\" Max=\"-1\" />"
                                    "<Resolution Name=\"0x0\" Width=\"0\" Height=\"0\" /></Codec>");
    EXPECT_FALSE(config.GetMaxResolution());

    // A width of zero is enough to count as unconfigured, even when the other values are set.
    CStreamConfig noWidth(0, 1080, 5, 25);
    EXPECT_TRUE(noWidth.IsUnconfigured());
    CStreamConfig ready(1920, 1080, 5, 25);
    EXPECT_FALSE(ready.IsUnconfigured());
}

TEST(StreamConfig, CapabilitiesListCurrentResolutionFirstAndKeepFramerateLimits)
{
    CStreamConfig config(1920, 1080, kStandardH264, 25);
    // Unknown limits are replaced by the current rate, so -1..-1 is written as 25..25 and also
    // stored back, as the last two checks show.
    config.m_minFramerate = -1;
    config.m_maxFramerate = -1;
    config.m_minStandard = 0;
    config.m_maxStandard = 6;
    // Given out of order on purpose: the set sorts them, and Steps reads "0,5,6".
    config.m_standards = {6, 0, 5};
    // The current 1920x1080 is second here but must be written first, and it must not appear again
    // at its old place.
    config.m_resolutions = {{1280, 720}, {1920, 1080}, {640, 360}};
    EXPECT_EQ(Capabilities(config),
              "<Codec MinStandard=\"0\" MaxStandard=\"6\" Steps=\"0,5,6\"><Framerate Min=\"25\" Max=\"25\" />"
              "<Resolution Name=\"1920x1080\" Width=\"1920\" Height=\"1080\" />"
              "<Resolution Name=\"1280x720\" Width=\"1280\" Height=\"720\" />"
              "<Resolution Name=\"640x360\" Width=\"640\" Height=\"360\" /></Codec>");
    EXPECT_EQ(config.m_minFramerate, 25);
    EXPECT_EQ(config.m_maxFramerate, 25);
}

TEST(StreamConfig, MaxResolutionTakesTheFirstOfEqualAreas)
{
    CStreamConfig config(0, 0, -1, -1);
    config.m_resolutions = {{640, 480}, {1920, 1080}, {1080, 1920}};
    ASSERT_TRUE(config.GetMaxResolution());
    // 1920x1080 and 1080x1920 both cover 2073600 pixels. A later entry wins only with a larger
    // area, so the order of the list settles a tie.
    EXPECT_EQ(*config.GetMaxResolution(), SResolution(1920, 1080));
    // Areas beyond 32 bits compare correctly.
    config.m_resolutions = {{65536, 65536}, {70000, 70000}, {1920, 1080}};
    EXPECT_EQ(*config.GetMaxResolution(), SResolution(70000, 70000));
}

TEST(StreamConfig, CodecNames)
{
    CStreamConfig config(0, 0, -1, -1);
    EXPECT_EQ(config.GetCodecName(0), "MJPEG");
    EXPECT_EQ(config.GetCodecName(5), "H264");
    EXPECT_EQ(config.GetCodecName(6), "H265");
    // A number that is no known codec gives an empty name.
    EXPECT_EQ(config.GetCodecName(3), "");
    // Changes the H.264 and H.265 names only, as MJPEG has no Plus variant.
    config.m_plus = true;
    EXPECT_EQ(config.GetCodecName(5), "H264Plus");
    EXPECT_EQ(config.GetCodecName(6), "H265Plus");
    EXPECT_EQ(config.GetCodecName(0), "MJPEG");
}

TEST(StreamConfig, CurrentValuesAndRateControlOnTheChannel)
{
    CStreamConfig config(1920, 1080, kStandardH264, 25);
    TiXmlElement channel("Channel");
    config.WriteXml(&channel);
    // The two qualities differ because no reply has told the running mode yet: the channel's
    // attribute says -1, while the model already writes a CQ mode with its initial 5.
    EXPECT_EQ(Print(channel), "<Channel Standard=\"5\" Width=\"1920\" Height=\"1080\" Quality=\"-1\" Framerate=\"25\">"
                              "<StreamSettings><RateControl><CQ><Quality Value=\"5\" /></CQ></RateControl>"
                              "</StreamSettings></Channel>");
}

TEST(StreamConfig, IntRangeTable)
{
    struct SCase
    {
        const char* text;
        int first;
        int second;
    };
    // Both numbers are taken or neither is. An overflow in the second one leaves the first at 77
    // as well, and so do fractions and text without a pair. Letters inside a well-formed pair read
    // as 0, trailing letters are dropped, and a vertical tab or form feed counts as a blank.
    const SCase cases[] = {
        {"[1..30]", 1, 30},   {"[-10..10]", -10, 10}, {"[5,20]", 5, 20},  {"[0.5..2.5]", 77, 88},
        {"7", 77, 88},        {"", 77, 88},           {"[a..b]", 0, 0},   {"[1..99999999999]", 77, 88},
        {"[ 3 .. 9x]", 3, 9},   {"[-99999999999999999999..2]", 77, 88}, {"[\v\f4..+5]", 4, 5},
    };
    for (const SCase& c : cases)
    {
        // Two different values that no row produces, so an untouched output and a mix-up of the
        // two can both be seen.
        int first = 77;
        int second = 88;
        ParseIntRange(c.text, first, second);
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
}

TEST(StreamConfig, QualityConversionTable)
{
    CStreamConfig config(0, 0, -1, -1);
    // Numeric camera range 1..100 (MJPEG, CVBR of MJPEG).
    const std::pair<int, const char*> toCamera[] = {{1, "10"}, {5, "50"}, {10, "100"}, {0, "10"}, {11, "100"},
                                                    {-2147483647 - 1, "10"}};
    // The host's value is first held to 1..10, so 0 is sent like 1 and 11 like 10.
    for (const auto& c : toCamera)
        EXPECT_EQ(config.QualityToCameraText(c.first, kStandardMjpeg, 1, 100), c.second) << c.first;
    // The way back is not an exact inverse. Camera value 1 reads as 0, and 0 would be sent as 10.
    // Fractions are dropped, so 55 is still 5, and values outside the range or without digits end
    // at 10 or 0.
    const std::pair<const char*, int> fromCamera[] = {{"1", 0}, {"50", 5}, {"55", 5}, {"100", 10},
                                                      {"9999999999999", 10}, {"-5", 0}, {"x", 0}};
    for (const auto& c : fromCamera)
        EXPECT_EQ(config.QualityFromCameraText(c.first, kStandardMjpeg, 1, 100), c.second) << c.first;
    // CVBR qualities already use a scale of 1..100, so on a camera range of 1..100 they pass
    // through unchanged.
    for (int v : {1, 37, 100})
    {
        EXPECT_EQ(config.CvbrQualityToCameraText(v, kStandardMjpeg, 1, 100), std::to_string(v));
        EXPECT_EQ(config.CvbrQualityFromCameraText(std::to_string(v), kStandardMjpeg, 1, 100), v);
    }
    // Offset range 0..255 and a full 32-bit range stay exact in 64 bits.
    EXPECT_EQ(config.QualityToCameraText(7, kStandardMjpeg, 0, 255), "178");
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int. The span of this range is 4294967295, more than an int can hold.
    EXPECT_EQ(config.QualityToCameraText(10, kStandardMjpeg, -2147483647 - 1, 2147483647), "2147483647");
    EXPECT_EQ(config.QualityFromCameraText("2147483647", kStandardMjpeg, -2147483647 - 1, 2147483647), 10);
    // An empty or reversed camera range cannot be converted.
    EXPECT_EQ(config.QualityToCameraText(5, kStandardMjpeg, 10, 9), "");
    // Failure is an empty text on the way to the camera and -1 on the way back, so callers can
    // tell it from a real quality of 0.
    EXPECT_EQ(config.QualityFromCameraText("5", kStandardMjpeg, 10, 9), -1);
    EXPECT_EQ(config.CvbrQualityFromCameraText("5", kStandardMjpeg, 50, 1), -1);

    // H.264 without level names: nothing to say.
    EXPECT_EQ(config.QualityToCameraText(5, kStandardH264, 1, 100), "");
    EXPECT_EQ(config.QualityFromCameraText("Low", kStandardH264, 1, 100), -1);
    EXPECT_EQ(config.CvbrQualityFromCameraText("Low", kStandardH265, 1, 100), -1);
    // The same names are spread over two scales, 1..10 for the ordinary quality and 1..100 for
    // CVBR. H.264 and H.265 share both lists.
    config.m_qualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
    config.m_cvbrQualityLevels = ParseExplainOptions(kLevels, 1, 100, "|\"");
    EXPECT_EQ(config.QualityToCameraText(5, kStandardH264, 1, 100), "Low");
    // 50 lies in 42..61, the third band of the long scale.
    EXPECT_EQ(config.CvbrQualityToCameraText(50, kStandardH265, 1, 100), "Medium");
    // High covers 8 and 9, and a name read back gives the upper end.
    EXPECT_EQ(config.QualityFromCameraText("High", kStandardH264, 1, 100), 9);
    // MJPEG named levels.
    config.m_mjpegQualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
    // Once MJPEG has level names they take the place of the numeric range: the same call gave
    // "100" above.
    EXPECT_EQ(config.QualityToCameraText(10, kStandardMjpeg, 1, 100), "Highest");
    EXPECT_EQ(config.QualityFromCameraText("Low", kStandardMjpeg, 1, 100), 5) << "MJPEG value 5 lies in Low";
}

TEST(StreamConfig, EncoderValuesFromHostElement)
{
    struct SCase
    {
        const char* attributes;
        SEncoderValues expected;
    };
    // An attribute replaces the old value only if it starts with a usable number. Negative and
    // overflowing sizes are ignored, and so is standard 3, which is no known codec, while standard
    // 0 is valid as MJPEG. Unlike ParseIntRange, this reader does not skip a vertical tab, so the
    // last row keeps the width of 1920.
    const SCase cases[] = {
        {"Width=\"1280\" Height=\"720\" Framerate=\"15\" Standard=\"6\"", {1280, 720, 15, 6}},
        {"Width=\"12ab\"", {12, 1080, 25, 5}},
        {"Width=\"x\" Height=\"\" Standard=\"3\"", {1920, 1080, 25, 5}},
        {"Width=\"-640\" Framerate=\"-1\" Height=\"99999999999\"", {1920, 1080, 25, 5}},
        {"Standard=\"0\"", {1920, 1080, 25, 0}},
        // Blanks before the number are space, tab and line ends only.
        {"Width=\"&#x0B;640\" Height=\"&#x0D;&#x0A;\t 720x\" Framerate=\"+10\"", {1920, 720, 10, 5}},
    };
    for (const SCase& c : cases)
    {
        SXml doc(std::string("<Channel ") + c.attributes + "/>");
        // Set anew for each row, since attributes that are absent or unreadable must leave these
        // values standing.
        SEncoderValues values{1920, 1080, 25, 5};
        ReadEncoderValuesXml(values, doc.Root());
        EXPECT_EQ(values.width, c.expected.width) << c.attributes;
        EXPECT_EQ(values.height, c.expected.height) << c.attributes;
        EXPECT_EQ(values.framerate, c.expected.framerate) << c.attributes;
        EXPECT_EQ(values.standard, c.expected.standard) << c.attributes;
    }
}

TEST(StreamConfig, StoredConfigurationTakesValuesAndRateControl)
{
    CStreamConfig config(0, 0, -1, -1);
    SXml doc("<StreamSettings><RateControl><CBR Selected=\"1\" Default=\"1\"><TargetBitrate Value=\"900\"/></CBR>"
             "</RateControl></StreamSettings>");
    config.SetEncoderValues(doc.Root(), 1280, 720, 30, kStandardH265);
    EXPECT_EQ(config.m_current.width, 1280);
    EXPECT_EQ(config.m_current.height, 720);
    EXPECT_EQ(config.m_current.framerate, 30);
    EXPECT_EQ(config.m_current.standard, kStandardH265);
    ASSERT_TRUE(config.m_settings.Mode(SS::CBR));
    EXPECT_EQ(config.m_settings.m_rateControl->GetSelected(), SS::CBR);
    EXPECT_EQ(config.m_settings.Mode(SS::CBR)->m_default, 1);
    // Without an element the plain values are still taken over, but the rate control read before
    // stays in place.
    config.SetEncoderValues(nullptr, 640, 360, 10, kStandardMjpeg);
    EXPECT_EQ(config.m_current.width, 640);
    EXPECT_TRUE(config.m_settings.Mode(SS::CBR));
}

TEST(StreamConfig, EncoderUpdateWithoutStreamSettings)
{
    struct SCase
    {
        const char* label;
        int standard;
        int quality;
        bool changed;
        const char* url; // appended parameters
        int stored;      // GetQuality afterwards
    };
    // MJPEG with camera range 1..100 and no level names; current quality 5.
    const SCase cases[] = {
        {"SameQualityChangesNothing", kStandardMjpeg, 5, false, "", 5},
        {"MjpegSevenIsSeventy", kStandardMjpeg, 7, true, "&Stream.1.Video.1.MJPEG.Quality=70", 7},
        {"ZeroStoredButNotSent", kStandardMjpeg, 0, true, "", 0},
        {"AboveScaleIsTheTop", kStandardMjpeg, 50, true, "&Stream.1.Video.1.MJPEG.Quality=100", 10},
    };
    for (const SCase& c : cases)
    {
        CStreamConfig config(640, 480, c.standard, 10);
        // MJPEG conversions need the camera's range. It is set by hand here because no reply is
        // parsed.
        config.m_qualityMin = 1;
        config.m_qualityMax = 100;
        std::string url;
        bool changed = false;
        // The four encoder values equal the current ones, so any change comes from the quality
        // alone. With no settings element, the quality argument is the one that counts.
        const std::pair<bool, bool> result =
            config.BuildEncoderUpdate(nullptr, kToken, 640, 480, 10, c.standard, c.quality, url, changed);
        // "changed" tells that the stored settings differ from before, which is not the same as
        // having something to send: quality 0 is stored, yet the url stays empty.
        EXPECT_EQ(changed, c.changed) << c.label;
        EXPECT_EQ(url, c.url) << c.label;
        // The first result tells whether a parameter was appended, the second whether size, frame
        // rate or standard differ from the current ones.
        EXPECT_EQ(result.first, !url.empty()) << c.label;
        EXPECT_FALSE(result.second) << c.label;
        EXPECT_EQ(config.m_settings.GetQuality(c.standard), c.stored) << c.label;
    }

    // H.264: a quality within the same level name is stored, nothing sent.
    CStreamConfig h264(1920, 1080, kStandardH264, 25);
    h264.m_qualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
    h264.BuildRateControlReset(Reply({kToken + ".H264.RateControl.Valid=\"VBR\"", kToken + ".H264.RateControl=VBR",
                                      kToken + ".H264.Quality=Low"}),
                               kToken, false);
    // Low covers 4 and 5 and is read as 5. The next step relies on that, since 4 must lie under
    // the same name.
    ASSERT_EQ(h264.m_settings.GetQuality(kStandardH264), 5);
    std::string url;
    bool changed = false;
    // Going from 5 to 4 changes the host's number but not the camera's text, which is Low for
    // both.
    std::pair<bool, bool> result = h264.BuildEncoderUpdate(nullptr, kToken, 1920, 1080, 25, 5, 4, url, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(url, "");
    EXPECT_FALSE(result.first);
    EXPECT_EQ(h264.m_settings.GetQuality(kStandardH264), 4);
    // New resolution: the values differ, the caller adds them.
    result = h264.BuildEncoderUpdate(nullptr, kToken, 1280, 720, 25, 5, 4, url, changed);
    EXPECT_TRUE(result.second);
    EXPECT_EQ(h264.m_current.width, 1920) << "m_current is the caller's to change";
}

TEST(StreamConfig, EncoderUpdateWithStreamSettingsForcesOnNewValues)
{
    CStreamConfig config(1920, 1080, kStandardH264, 25);
    config.m_qualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
    // Comes after the level names are set, so that Medium can be turned into 7. The element below
    // then asks for the same 7.
    config.BuildRateControlReset(Reply({kToken + ".H264.RateControl.Valid=\"VBR\"", kToken + ".H264.RateControl=VBR",
                                        kToken + ".H264.Quality=Medium"}),
                                 kToken, false);
    SXml doc("<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"7\"/></CQ></RateControl>"
             "</StreamSettings>");
    std::string url;
    bool changed = false;
    // Same values, same quality: nothing.
    std::pair<bool, bool> result =
        config.BuildEncoderUpdate(doc.Root(), kToken, 1920, 1080, 25, 5, 2, url, changed);
    // Nothing differs from the state just read, so neither flag is set, although the quality
    // argument of 2 would have meant Lowest.
    EXPECT_EQ(result, std::make_pair(false, false));
    EXPECT_FALSE(changed);
    EXPECT_EQ(url, "") << "the requested quality plays no part with an element";
    // New frame rate: the quality goes with it.
    result = config.BuildEncoderUpdate(doc.Root(), kToken, 1920, 1080, 15, 5, 2, url, changed);
    EXPECT_EQ(result, std::make_pair(true, true));
    EXPECT_TRUE(changed);
    // 7 is sent as Medium although it did not change. The frame rate itself is not in the url; the
    // second result tells the caller to add it.
    EXPECT_EQ(url, "&" + kToken + ".H264.Quality=Medium");
}
