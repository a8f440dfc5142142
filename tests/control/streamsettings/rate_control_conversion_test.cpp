/*
 * Checks how the stream model translates rate control between camera and host in both directions.
 * Refresh feeds it a camera reply, which creates or removes modes, selects the running one and
 * turns level names into numbers. Apply feeds it a host document and returns the URL parameters
 * needed to bring the camera in line, empty when nothing differs. The model keeps its state
 * between calls, so the order of Refresh and Apply matters, and table rows that share the fixture
 * build on each other.
 */
#include "control/streamsettings/StreamConfig.h"

#include "StreamSettingsTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using sstest::Reply;
using sstest::SXml;

namespace
{

// The quotes belong to the text, as in a camera's list; the "|\"" argument of ParseExplainOptions
// names them and the bar as separators. Over 1..10 the levels end at 3, 5, 7, 9 and 10.
const char* const kLevels = "\"Lowest|Low|Medium|High|Highest\"";
// The prefix of the stream's camera keys; the codec name and the setting follow it.
const std::string kToken = "Stream.1.Video.1";

// An H.264 stream whose camera names its quality levels.
class RateControlConversion : public ::testing::Test
{
protected:
    RateControlConversion() : config(1920, 1080, kStandardH264, 25)
    {
        // The same names are spread over two scales, 1..10 for CQ and 1..100 for CVBR. Medium
        // therefore ends at 7 on the first and at 61 on the second.
        config.m_qualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
        config.m_cvbrQualityLevels = ParseExplainOptions(kLevels, 1, 100, "|\"");
    }

    // The codec name becomes part of the keys looked up, so it must match the one in the lines.
    // The tests here leave reset false and check the reset through BuildRateControlReset.
    bool Refresh(const std::vector<std::string>& lines, bool reset = false)
    {
        return model().UpdateRateControlFromReply(Reply(lines), kToken, config.m_current.standard,
                                                  config.GetCodecName(config.m_current.standard), reset);
    }

    // Returns the parameters and hands the call's own result back through the reference. Every use
    // also checks that changed is true exactly when parameters were written.
    std::string Apply(const std::string& xml, bool force, bool& result)
    {
        // Must stay in scope during the call, because Root points into this document.
        SXml doc(xml);
        std::string parameters;
        bool changed = false;
        result = model().ApplyHostStreamSettings(parameters, kToken, config.m_current.standard, doc.Root(), force,
                                                 changed);
        EXPECT_EQ(changed, !parameters.empty()) << parameters;
        return parameters;
    }

    Corvane3StreamSettings& model()
    {
        return config.m_settings;
    }
    // Null when the camera does not offer the mode. A Refresh can remove a mode, so fetch the
    // pointer again after it instead of keeping it.
    SS::BitrateXmlClass* Mode(int index)
    {
        return model().Mode(index);
    }

    CStreamConfig config;
};

// A camera offering VBR, CBR and CVBR, running the given mode.
std::vector<std::string> CameraRunning(const std::string& mode, const std::string& quality = "Medium")
{
    // There is one Quality key for both modes that use a quality, so its text is read on the CQ
    // scale and on the CVBR scale.
    return {kToken + ".H264.RateControl.Valid=\"VBR|CBR|CVBR\"",
            kToken + ".H264.RateControl=" + mode,
            kToken + ".H264.Quality=" + quality,
            kToken + ".H264.CBRBitrate.Valid=[100..8000]",
            kToken + ".H264.CBRBitrate=2048",
            kToken + ".H264.CVBRMaxBitrate.Valid=[200..9000]",
            kToken + ".H264.CVBRMaxBitrate=3000"};
}

} // namespace

// Before any reply the H.264 quality is -1, because no mode is selected, while the MJPEG quality
// needs no selection. GetSelectedModeQuality answers with its fallback of 8.
TEST_F(RateControlConversion, NewModelHoldsUnselectedCqWithQualityFive)
{
    ASSERT_TRUE(Mode(SS::CQ) && Mode(SS::CQ)->m_quality);
    EXPECT_EQ(Mode(SS::CQ)->m_quality->m_value, 5u);
    EXPECT_EQ(Mode(SS::CQ)->m_selected, SS::kFlagUnset);
    EXPECT_FALSE(Mode(SS::CBR) || Mode(SS::MINMAX) || Mode(SS::CVBR));
    EXPECT_EQ(model().GetQuality(kStandardH264), -1) << "CQ is not selected yet";
    EXPECT_EQ(model().GetQuality(kStandardMjpeg), 5);
    EXPECT_EQ(model().GetSelectedModeQuality(kStandardH264), 8);
}

TEST_F(RateControlConversion, OfferedModesFollowSubstringTests)
{
    struct SCase
    {
        const char* valid;
        bool cbr;
        bool cvbr;
    };
    const SCase cases[] = {
        {"\"VBR|CBR|CVBR\"", true, true},
        {"\"CBR|CVBR\"", true, true}, // "CVBR" contains "VBR": CQ stays or is made
        {"\"CBR\"", true, false},
        {"\"VBR\"", false, false},
        {"", false, false},
    };
    // The rows share one model, so they also test removal: the third row takes away the CVBR mode
    // made before it, and the fourth the CBR mode.
    for (const SCase& c : cases)
    {
        Refresh({kToken + ".H264.RateControl.Valid=" + c.valid});
        EXPECT_TRUE(Mode(SS::CQ)) << c.valid << ": CQ is never removed";
        EXPECT_EQ(static_cast<bool>(Mode(SS::CBR)), c.cbr) << c.valid;
        EXPECT_EQ(static_cast<bool>(Mode(SS::CVBR)), c.cvbr) << c.valid;
    }
    // No valid key: the model is left alone.
    Refresh({kToken + ".H264.RateControl.Valid=\"CBR\""});
    // Without the list of offered modes the running mode is not read either, so the selection
    // stays at -1, meaning none.
    EXPECT_FALSE(Refresh({kToken + ".H264.RateControl=CBR"}));
    EXPECT_TRUE(Mode(SS::CBR));
    EXPECT_EQ(config.m_settings.m_rateControl->GetSelected(), -1);
}

// The camera's VBR is the model's CQ. The bitrates and the quality of modes that are not running
// are filled in as well, so they are ready when the host switches.
TEST_F(RateControlConversion, RunningModeQualityAndBitratesAreTakenOver)
{
    EXPECT_FALSE(Refresh(CameraRunning("VBR", "Medium")));
    EXPECT_EQ(model().m_rateControl->GetSelected(), SS::CQ);
    EXPECT_EQ(model().GetQuality(kStandardH264), 7) << "Medium, current unset: the level's top";
    ASSERT_TRUE(Mode(SS::CBR)->m_targetBitrate);
    const SS::SRangeUnsigned& target = *Mode(SS::CBR)->m_targetBitrate;
    EXPECT_EQ(target.m_value, 2048u);
    EXPECT_EQ(target.m_min, 100u);
    EXPECT_EQ(target.m_max, 8000u);
    EXPECT_EQ(target.m_flags, SS::kHasMin | SS::kHasMax);
    ASSERT_TRUE(Mode(SS::CVBR)->m_quality && Mode(SS::CVBR)->m_maximumBitrate);
    EXPECT_EQ(Mode(SS::CVBR)->m_quality->m_value, 61u) << "Medium over 1..100 is 42-61";
    EXPECT_EQ(Mode(SS::CVBR)->m_maximumBitrate->m_value, 3000u);

    // The same level name keeps a host number within it.
    Mode(SS::CQ)->m_quality->m_value = 6;
    Refresh(CameraRunning("VBR", "Medium"));
    EXPECT_EQ(model().GetQuality(kStandardH264), 6);

    Refresh(CameraRunning("CBR"));
    EXPECT_EQ(model().m_rateControl->GetSelected(), SS::CBR);
    // CBR has no quality, so GetQuality gives -1 and GetSelectedModeQuality its fallback of 8.
    EXPECT_EQ(model().GetQuality(kStandardH264), -1);
    EXPECT_EQ(model().GetSelectedModeQuality(kStandardH264), 8);

    // An unknown mode name clears the selection instead of leaving CBR selected.
    Refresh(CameraRunning("ABR"));
    EXPECT_EQ(model().m_rateControl->GetSelected(), -1);
    EXPECT_EQ(model().GetQuality(kStandardH264), -1);
}

// Camera values are taken as reported and not held to the camera's range: "abc" gives 0 below the
// minimum of 1, and the last row keeps 4294967295 above a maximum of 2. Digits before a unit are
// read, so "4096kbps" gives 4096.
TEST_F(RateControlConversion, CameraBitrateTextsTable)
{
    struct SCase
    {
        const char* value;
        const char* valid;
        uint32_t expected;
        uint32_t max;
    };
    const SCase cases[] = {
        {"4096kbps", "[1..9000]", 4096, 9000},
        {"abc", "[1..9000]", 0, 9000},
        {"-20", "bad", 0, 9000},                   // negative held at 0; unreadable range keeps the old ends
        {"99999999999", "[1..2]", 4294967295u, 2}, // beyond 32 bits held at the largest
    };
    // The rows run on one model, so the third row's maximum of 9000 is the one left by the second.
    for (const SCase& c : cases)
    {
        Refresh({kToken + ".H264.RateControl.Valid=\"VBR|CBR\"", kToken + ".H264.RateControl=CBR",
                 kToken + ".H264.CBRBitrate.Valid=" + c.valid, kToken + ".H264.CBRBitrate=" + c.value});
        ASSERT_TRUE(Mode(SS::CBR) && Mode(SS::CBR)->m_targetBitrate);
        EXPECT_EQ(Mode(SS::CBR)->m_targetBitrate->m_value, c.expected) << c.value;
        EXPECT_EQ(Mode(SS::CBR)->m_targetBitrate->m_max, c.max) << c.value;
    }
}

// A reset brings an H.264 or H.265 stream to VBR with the quality Low. The rows ask for one when
// another mode runs or the quality key is missing, and for none when the camera already runs VBR
// at Low. MJPEG is left alone whatever is reported.
TEST_F(RateControlConversion, ResetDecisionTable)
{
    struct SCase
    {
        const char* label;
        int standard;
        const char* running;
        const char* quality; // null: key missing
        bool expected;
    };
    const SCase cases[] = {
        {"H264RunningCvbr", kStandardH264, "CVBR", "High", true},
        {"H264RunningVbrLow", kStandardH264, "VBR", "Low", false},
        {"H264VbrWithoutQuality", kStandardH264, "VBR", nullptr, true},
        {"H265RunningCbr", kStandardH265, "CBR", "Low", true},
        {"MjpegNeverReset", kStandardMjpeg, "CVBR", "High", false},
    };
    for (const SCase& c : cases)
    {
        // Each row needs its own config, because a reset also changes the model's selection and
        // quality.
        CStreamConfig fresh(1920, 1080, c.standard, 25);
        fresh.m_qualityLevels = ParseExplainOptions(kLevels, 1, 10, "|\"");
        const std::string codec = fresh.GetCodecName(c.standard);
        std::vector<std::string> lines = {kToken + "." + codec + ".RateControl.Valid=\"VBR|CBR|CVBR\"",
                                          kToken + "." + codec + ".RateControl=" + c.running};
        if (c.quality)
            lines.push_back(kToken + "." + codec + ".Quality=" + c.quality);
        const std::string url = fresh.BuildRateControlReset(Reply(lines), kToken, true);
        EXPECT_EQ(!url.empty(), c.expected) << c.label;
        if (c.expected)
        {
            EXPECT_EQ(url, "Kalo/element.cgi?action=update&" + kToken + "." + codec + ".RateControl=VBR&" + kToken +
                               "." + codec + ".Quality=Low")
                << c.label;
            // The model takes on the reset at once, without waiting for another camera reply. Low
            // covers 4 and 5, so its value is 5.
            EXPECT_EQ(fresh.m_settings.m_rateControl->GetSelected(), SS::CQ) << c.label;
            EXPECT_EQ(fresh.m_settings.GetQuality(c.standard), 5) << c.label << ": the value of Low";
        }
        // Without a reset asked, nothing is ever returned.
        EXPECT_EQ(fresh.BuildRateControlReset(Reply(lines), kToken, false), "") << c.label;
    }
}

// The result tells whether the level text changed, not whether a key was found: High after Medium
// gives true and the value 9, and the same reply again gives false.
TEST_F(RateControlConversion, QualityReplyUpdatesTheSelectedMode)
{
    Refresh(CameraRunning("VBR", "Medium"));
    const KaloResponseMap high = Reply({kToken + ".H264.Quality=High"});
    EXPECT_TRUE(model().UpdateQualityFromReply(high, kToken, kStandardH264, "H264"));
    EXPECT_EQ(model().GetQuality(kStandardH264), 9);
    EXPECT_FALSE(model().UpdateQualityFromReply(high, kToken, kStandardH264, "H264")) << "texts equal";
    EXPECT_FALSE(model().UpdateQualityFromReply(Reply({}), kToken, kStandardH264, "H264"));

    // A text the stream cannot translate keeps the value (no quality of -1).
    config.m_qualityLevels = boost::none;
    EXPECT_FALSE(model().UpdateQualityFromReply(Reply({kToken + ".H264.Quality=Low"}), kToken, kStandardH264,
                                                "H264"));
    EXPECT_EQ(model().GetQuality(kStandardH264), 9);

    // CVBR selected: the 1..100 scale.
    Refresh(CameraRunning("CVBR", "Medium"));
    EXPECT_TRUE(model().UpdateQualityFromReply(Reply({kToken + ".H264.Quality=Highest"}), kToken, kStandardH264,
                                               "H264"));
    EXPECT_EQ(model().GetSelectedModeQuality(kStandardH264), 100);

    // MJPEG: a camera number on the model's MJPEG range.
    EXPECT_TRUE(model().UpdateQualityFromReply(Reply({kToken + ".MJPEG.Quality=70"}), kToken, kStandardMjpeg,
                                               "MJPEG"));
    EXPECT_EQ(model().GetQuality(kStandardMjpeg), 7);
}

// The host's 9 means High where the camera has Medium, so one parameter goes out. The first call
// stores the 9, which leaves the second nothing to send unless it is forced.
TEST_F(RateControlConversion, SameHostDocumentTwiceAppendsOnlyOnce)
{
    Refresh(CameraRunning("VBR", "Medium"));
    const std::string doc =
        "<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"9\"/></CQ></RateControl></StreamSettings>";
    bool result = false;
    EXPECT_EQ(Apply(doc, false, result), "&" + kToken + ".H264.Quality=High");
    EXPECT_TRUE(result);
    EXPECT_EQ(Apply(doc, false, result), "");
    EXPECT_FALSE(result);
    EXPECT_EQ(Apply(doc, true, result), "&" + kToken + ".H264.Quality=High") << "force sends it again";
}

// A change of mode sends the new mode's values even when they are equal to the stored ones. The
// bitrate under CBR is not sent, because that element is not marked as selected.
TEST_F(RateControlConversion, HostSelectionChangeResendsModeValues)
{
    Refresh(CameraRunning("CBR"));
    bool result = false;
    // Back to CQ with the unchanged quality: the quality is sent again.
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"7\"/></CQ>"
                    "<CBR><TargetBitrate Value=\"1\"/></CBR></RateControl></StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.RateControl=VBR&" + kToken + ".H264.Quality=Medium");
    EXPECT_TRUE(result);

    // 90 falls into Highest on the 1..100 scale. The camera gets the name, while the model keeps
    // the exact 90 instead of the level's top of 100.
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CVBR Selected=\"1\"><Quality Value=\"90\"/>"
                    "<MaximumBitrate Value=\"5000\"/></CVBR></RateControl></StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.RateControl=CVBR&" + kToken + ".H264.Quality=Highest&" + kToken +
                  ".H264.CVBRMaxBitrate=5000");
    EXPECT_EQ(Mode(SS::CVBR)->m_quality->m_value, 90u);
}

// Host values, unlike camera values, are clamped: 50000 and 3 become the ends of the camera's
// [100..8000].
TEST_F(RateControlConversion, HostValuesAreHeldToTheirRanges)
{
    Refresh(CameraRunning("CBR"));
    bool result = false;
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"50000\"/>"
                    "</CBR></RateControl></StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.CBRBitrate=8000");
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"3\"/>"
                    "</CBR></RateControl></StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.CBRBitrate=100");

    Refresh(CameraRunning("VBR"));
    // 4000000000 fits 32 unsigned bits but not a signed int. It must end at the top of the quality
    // range and not turn negative on the way.
    Apply("<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"4000000000\"/></CQ>"
          "</RateControl></StreamSettings>",
          false, result);
    EXPECT_EQ(model().GetQuality(kStandardH264), 10);
}

TEST_F(RateControlConversion, UnofferedOrUnnamedModeIsNotSelected)
{
    // The camera offers VBR only and runs it.
    Refresh({kToken + ".H264.RateControl.Valid=\"VBR\"", kToken + ".H264.RateControl=VBR",
             kToken + ".H264.Quality=Medium"});
    bool result = false;
    // Three ways to miss: CBR is not offered by this camera, CQ lacks the Selected mark, and the
    // model holds no MINMAX mode. In each case nothing is sent and CQ stays selected.
    const char* docs[] = {
        "<StreamSettings><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"900\"/></CBR>"
        "</RateControl></StreamSettings>",
        "<StreamSettings><RateControl><CQ><Quality Value=\"7\"/></CQ></RateControl></StreamSettings>",
        "<StreamSettings><RateControl><MINMAX Selected=\"1\"><Quality Value=\"7\"/></MINMAX>"
        "</RateControl></StreamSettings>",
    };
    for (const char* doc : docs)
    {
        EXPECT_EQ(Apply(doc, false, result), "") << doc;
        EXPECT_FALSE(result) << doc;
        EXPECT_EQ(model().m_rateControl->GetSelected(), SS::CQ) << doc;
    }
}

// With MJPEG the host's CQ quality stands for the MJPEG value. A new model has 5, so 8 is new and
// goes out as 80 on the camera's scale.
TEST_F(RateControlConversion, MjpegCqQualityIsComparedWithTheMjpegValue)
{
    CStreamConfig mjpeg(640, 480, kStandardMjpeg, 10);
    // Selected by hand, as no camera reply is read here. With CQ already selected, the update
    // holds the quality alone.
    mjpeg.m_settings.m_rateControl->SetSelected(SS::CQ);
    const std::string doc =
        "<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"8\"/></CQ></RateControl></StreamSettings>";
    SXml xml(doc);
    std::string parameters;
    bool changed = false;
    EXPECT_TRUE(mjpeg.m_settings.ApplyHostStreamSettings(parameters, kToken, kStandardMjpeg, xml.Root(), false,
                                                         changed));
    EXPECT_EQ(parameters, "&" + kToken + ".MJPEG.Quality=80");
    EXPECT_EQ(mjpeg.m_settings.GetQuality(kStandardMjpeg), 8);
    // Cleared by hand, so that the check below sees only what the second call writes.
    parameters.clear();
    EXPECT_FALSE(mjpeg.m_settings.ApplyHostStreamSettings(parameters, kToken, kStandardMjpeg, xml.Root(), false,
                                                          changed));
    EXPECT_EQ(parameters, "") << "the second application finds nothing new";
}

// All of the host's values are read before the model is touched. An exception thrown midway
// therefore cannot leave CBR selected with half of its settings.
TEST_F(RateControlConversion, UnreadableHostMinThrowsBeforeAnythingIsApplied)
{
    Refresh(CameraRunning("VBR"));
    SXml doc("<StreamSettings><RateControl><CBR Selected=\"1\"><TargetBitrate Value=\"900\" Min=\"x\"/></CBR>"
             "</RateControl></StreamSettings>");
    std::string parameters;
    // Starts as true to prove that the call clears it before it throws.
    bool changed = true;
    EXPECT_THROW(model().ApplyHostStreamSettings(parameters, kToken, kStandardH264, doc.Root(), false, changed),
                 std::invalid_argument);
    EXPECT_EQ(parameters, "");
    EXPECT_FALSE(changed);
    EXPECT_EQ(model().m_rateControl->GetSelected(), SS::CQ);
}

TEST_F(RateControlConversion, CameraLevelNamesAreUrlEncodedInUpdates)
{
    // A level name is camera text: it must not add parameters of its own.
    config.m_qualityLevels = ParseExplainOptions("\"Low|Very High&System.Reboot=1\"", 1, 10, "|\"");
    // The camera runs at the first level. The host's 9 lies in the second one, so the odd name has
    // to go into the URL, with its space, ampersand and equals sign escaped.
    Refresh({kToken + ".H264.RateControl.Valid=\"VBR\"", kToken + ".H264.RateControl=VBR",
             kToken + ".H264.Quality=Low"});
    bool result = false;
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CQ Selected=\"1\"><Quality Value=\"9\"/></CQ></RateControl>"
                    "</StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.Quality=Very%20High%26System.Reboot%3d1");
    std::string url;
    bool changed = false;
    // Size, rate and codec repeat what config was built with, and the update holds only the
    // quality.
    config.BuildEncoderUpdate(nullptr, kToken, 1920, 1080, 25, kStandardH264, 2, url, changed);
    EXPECT_EQ(url, "&" + kToken + ".H264.Quality=Low");
}

// A quality missing from the host document means no change: it is neither sent nor reset, and the
// 61 taken from Medium stays.
TEST_F(RateControlConversion, CvbrWithoutHostQualityKeepsTheQuality)
{
    Refresh(CameraRunning("CVBR", "Medium"));
    const std::string doc = "<StreamSettings><RateControl><CVBR Selected=\"1\"><MaximumBitrate Value=\"7000\"/>"
                            "</CVBR></RateControl></StreamSettings>";
    bool result = false;
    EXPECT_EQ(Apply(doc, false, result), "&" + kToken + ".H264.CVBRMaxBitrate=7000");
    EXPECT_EQ(Mode(SS::CVBR)->m_quality->m_value, 61u);
    EXPECT_EQ(Apply(doc, false, result), "");
    EXPECT_FALSE(result);
    // Beyond the camera's range the bitrate is held to its top.
    EXPECT_EQ(Apply("<StreamSettings><RateControl><CVBR Selected=\"1\"><MaximumBitrate Value=\"99999\"/>"
                    "</CVBR></RateControl></StreamSettings>",
                    false, result),
              "&" + kToken + ".H264.CVBRMaxBitrate=9000");
}
