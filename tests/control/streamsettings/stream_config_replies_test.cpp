/*
 * Feeds hand-built camera replies to the codec, resolution, frame rate and quality parsers and
 * checks what ends up in a CStreamConfig, together with the log lines and status numbers an
 * SRecorder collects. Table tests run one parser on a fresh config for each row, while the
 * whole-reply tests go through HandleReply, which runs the four parsers and then rebuilds the
 * rate-control model. The order matters there: the quality parser works from the standard the
 * codec parser stored, and an H.264 quality can be read back only once the rate-control model
 * knows the running mode. The last test leaves the config aside and checks how error lines from
 * the camera are reported.
 */
#include "control/streamsettings/StreamConfig.h"
#include "control/streamsettings/StreamConfigReplies.h"

#include "StreamSettingsTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using sstest::Reply;
using sstest::SRecorder;

namespace
{

const std::string kToken = "Stream.1.Video.1";
// Ends in a blank because the expected messages are built by plain joining, as in kPrefix + "Codec
// is H264".
const std::string kPrefix = "cam1: Context 1-0. ";

// An explain of a whole stream group as an H.264 camera answers it.
std::vector<std::string> RecordedH264Reply()
{
    // The MJPEG quality has a numeric range but no current value, and no H265 quality keys are
    // present although H265 is in the codec list. The five level names therefore come from the
    // H264 keys alone.
    return {"Stream.1.Video.1.Codec=H264",
            "Stream.1.Video.1.Codec.Valid=\"MJPEG|H264|H265\"",
            "Stream.1.Video.1.Resolution=1920x1080",
            "Stream.1.Video.1.Resolution.Valid=\"1920x1080|1280x720|640x360\"",
            "Stream.1.Video.1.FrameRate=25",
            "Stream.1.Video.1.FrameRate.Valid=[1..30]",
            "Stream.1.Video.1.MJPEG.Quality.Valid=[1..100]",
            "Stream.1.Video.1.H264.Quality.Valid=\"Lowest|Low|Medium|High|Highest\"",
            "Stream.1.Video.1.H264.Quality=Medium",
            "Stream.1.Video.1.H264.RateControl.Valid=\"VBR|CBR|CVBR\"",
            "Stream.1.Video.1.H264.RateControl=VBR",
            "Stream.1.Video.1.H264.CBRBitrate.Valid=[64..16384]",
            "Stream.1.Video.1.H264.CBRBitrate=4096",
            "Stream.1.Video.1.H264.CVBRMaxBitrate.Valid=[64..16384]",
            "Stream.1.Video.1.H264.CVBRMaxBitrate=6144",
            "Stream.1.Video.1.URL=rtsp://cam/stream1"};
}

// Returns a copy of the reply in which each line with the same key is replaced, or with the new
// line appended when no line has that key. The list is taken by value, so the caller's lines stay
// as they were.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& replace)
{
    // The equals sign belongs to the key, so "Stream.1.Video.1.Codec=" does not match the
    // "Codec.Valid" line. The argument must contain one: without it find returns npos, npos + 1
    // wraps to 0, and the empty key would match every line.
    const std::string key = replace.substr(0, replace.find('=') + 1);
    bool done = false;
    for (std::string& line : lines)
    {
        if (line.compare(0, key.size(), key) == 0)
        {
            line = replace;
            done = true;
        }
    }
    if (!done)
        lines.push_back(replace);
    return lines;
}

// The stream context's order: the four parsers, then the rate-control refresh.
void HandleReply(CStreamConfig& config, const KaloResponseMap& reply, SRecorder& recorder)
{
    // The codec has to come first, since the quality parser chooses its keys and messages by the
    // standard stored here.
    ParseCameraCodec(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log());
    ParseCameraResolution(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log());
    ParseCameraFramerate(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log());
    ParseCameraQuality(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log());
    // Runs last and builds the rate-control model from the same reply. What it finds, such as the
    // running mode and its quality, is therefore visible to the parsers only from the next reply
    // on.
    config.BuildRateControlReset(reply, kToken, false);
}

} // namespace

TEST(StreamConfigReplies, RecordedH264ReplyFillsTheConfiguration)
{
    // Starts with no size and with -1 for standard and frame rate, so none of the values expected
    // below can be left over from construction.
    CStreamConfig config(0, 0, -1, -1);
    SRecorder first;
    HandleReply(config, Reply(RecordedH264Reply()), first);
    EXPECT_TRUE(first.statuses.empty());
    EXPECT_EQ(config.m_current.standard, kStandardH264);
    EXPECT_EQ(config.m_current.width, 1920);
    EXPECT_EQ(config.m_current.height, 1080);
    EXPECT_EQ(config.m_current.framerate, 25);
    EXPECT_EQ(config.m_minStandard, 0);
    // 0 and 6 are the lowest and highest standards in the list MJPEG, H264, H265, which stand for
    // 0, 5 and 6.
    EXPECT_EQ(config.m_maxStandard, 6);
    EXPECT_EQ(config.m_standards, (std::set<int>{0, 5, 6}));
    EXPECT_EQ(config.m_minFramerate, 1);
    EXPECT_EQ(config.m_maxFramerate, 30);
    EXPECT_EQ(config.m_resolutions.size(), 3u);
    // The range 1..100 comes from the MJPEG quality key, although the running codec is H.264.
    // H.264 qualities use the level names instead.
    EXPECT_EQ(config.m_qualityMin, 1);
    EXPECT_EQ(config.m_qualityMax, 100);
    ASSERT_TRUE(config.m_qualityLevels);
    EXPECT_EQ(config.m_qualityLevels->size(), 5u);
    EXPECT_FALSE(config.IsUnconfigured());
    // The camera's name VBR is the CQ slot of the model.
    EXPECT_EQ(config.m_settings.m_rateControl->GetSelected(), SS::CQ);
    // Five names spread over 1..10 give Medium the values 6 and 7, and a name read from the camera
    // becomes the upper end of its band.
    EXPECT_EQ(config.m_settings.GetQuality(kStandardH264), 7);
    // The CBR bitrate is kept even though VBR is the running mode, so a later switch to CBR can
    // start from the camera's value.
    EXPECT_EQ(config.m_settings.Mode(SS::CBR)->m_targetBitrate->m_value, 4096u);

    EXPECT_TRUE(first.Logged(LogRoutine, kPrefix + "Codec is H264"));
    EXPECT_TRUE(first.Logged(LogRoutine, kPrefix + "Camera send resolution 1920x1080"));
    EXPECT_TRUE(first.Logged(LogInfo, kPrefix + "Resolutions supported are \"1920x1080|1280x720|640x360\""));
    EXPECT_TRUE(first.Logged(LogRoutine, kPrefix + "Framerate is 25 fps"));
    // The first reply reads the quality before the running mode is known.
    EXPECT_EQ(first.Count(kPrefix + "Quality is -1"), 2);

    // The same reply on the same config now finds the model built by the first one, so the quality
    // reads 7 instead of -1. The quality is logged twice because the parser makes one pass for
    // H.264 and one for H.265.
    SRecorder second;
    HandleReply(config, Reply(RecordedH264Reply()), second);
    EXPECT_EQ(second.Count(kPrefix + "Quality is 7"), 2) << "once per pass";
    EXPECT_TRUE(second.statuses.empty());
}

TEST(StreamConfigReplies, CodecValuesTable)
{
    struct SCase
    {
        const char* label;
        const char* line; // null: key missing
        int standard;
        bool plus;
        int level;
        const char* message;
        std::vector<int> statuses;
    };
    // The Plus suffix sets m_plus and leaves the standard at 5. Names are compared with their
    // case, and an unknown, empty or missing codec keeps the old standard of -1 and reports status
    // 7.
    const SCase cases[] = {
        {"H264Plus", "Stream.1.Video.1.Codec=H264Plus", 5, true, LogRoutine, "Codec is H264Plus", {}},
        {"H265", "Stream.1.Video.1.Codec=H265", 6, false, LogRoutine, "Codec is H265", {}},
        {"Mjpeg", "Stream.1.Video.1.Codec=MJPEG", 0, false, LogRoutine, "Codec is MJPEG", {}},
        {"Mpeg4KeepsStandard", "Stream.1.Video.1.Codec=MPEG4", -1, false, LogWarning,
         "Codec MPEG4not supported by server", {7}},
        {"LowerCaseIsUnknown", "Stream.1.Video.1.Codec=h264", -1, false, LogWarning,
         "Codec h264not supported by server", {7}},
        {"Empty", "Stream.1.Video.1.Codec=", -1, false, LogWarning, "Codec not configured", {7}},
        {"Missing", nullptr, -1, false, LogWarning, "Codec not configured", {7}},
    };
    for (const SCase& c : cases)
    {
        // A new config for each row keeps m_plus from the H264Plus row out of the rows after it.
        CStreamConfig config(0, 0, -1, -1);
        SRecorder recorder;
        const KaloResponseMap reply = c.line ? Reply({c.line}) : Reply({});
        ParseCameraCodec(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log());
        EXPECT_EQ(config.m_current.standard, c.standard) << c.label;
        EXPECT_EQ(config.m_plus, c.plus) << c.label;
        EXPECT_TRUE(recorder.Logged(c.level, kPrefix + c.message)) << c.label;
        // No row carries a Codec.Valid line, so this warning is expected next to the row's own
        // message, also for codecs that are accepted.
        EXPECT_TRUE(recorder.Logged(LogWarning, kPrefix + "Valid Codec list not found")) << c.label;
        // Compares the whole list, which also shows that the missing Valid list is logged without
        // adding a status of its own.
        EXPECT_EQ(recorder.statuses, c.statuses) << c.label;
    }
}

TEST(StreamConfigReplies, PlusCodecReadsQualityUnderItsOwnName)
{
    // A camera running H264Plus names its quality and rate-control keys so.
    std::vector<std::string> lines;
    for (std::string line : RecordedH264Reply())
    {
        // The dots on both sides limit the match to key parts. The "Codec=H264" line and the list
        // "MJPEG|H264|H265" stay as they are, which is why the codec line is exchanged separately
        // below.
        const std::size_t at = line.find(".H264.");
        if (at != std::string::npos)
            line.replace(at, 6, ".H264Plus.");
        lines.push_back(line);
    }
    lines = With(lines, "Stream.1.Video.1.Codec=H264Plus");
    // A decoy under the plain name. Lowest covers 1..3, so reading this key instead of the
    // H264Plus one could not give the 7 expected at the end.
    lines.push_back("Stream.1.Video.1.H264.Quality=Lowest");
    CStreamConfig config(0, 0, -1, -1);
    SRecorder recorder;
    HandleReply(config, Reply(lines), recorder);
    EXPECT_TRUE(recorder.statuses.empty());
    EXPECT_TRUE(recorder.Logged(LogRoutine, kPrefix + "Codec is H264Plus"));
    // The Plus variant shares the standard number with plain H.264. Only m_plus tells them apart,
    // and GetCodecName turns it back into the name used in the keys.
    EXPECT_EQ(config.m_current.standard, kStandardH264);
    EXPECT_EQ(config.GetCodecName(kStandardH264), "H264Plus");
    ASSERT_TRUE(config.m_qualityLevels);
    EXPECT_EQ(config.m_settings.m_rateControl->GetSelected(), SS::CQ);
    EXPECT_EQ(config.m_settings.GetQuality(kStandardH264), 7) << "Medium, not the plain H264 key's Lowest";
}

TEST(StreamConfigReplies, UnknownCodecMeetsTheQualityParser)
{
    CStreamConfig config(0, 0, -1, -1);
    SRecorder recorder;
    // MPEG4 is not a known codec, so the standard is still -1 when the quality parser runs. It has
    // to log that and give up, not look up keys under an empty codec name.
    HandleReply(config, Reply(With(RecordedH264Reply(), "Stream.1.Video.1.Codec=MPEG4")), recorder);
    EXPECT_TRUE(recorder.Logged(LogWarning,
                                kPrefix + "Unable to parse quality details with invalid tessaly codec setting of -1"));
    EXPECT_EQ(recorder.statuses, (std::vector<int>{7})) << "no quality status after the invalid codec";
}

TEST(StreamConfigReplies, ValidCodecListTable)
{
    struct SCase
    {
        const char* list;
        int min;
        int max;
        std::set<int> standards;
    };
    // Min and max span the recognised names, while the set is filled only in the row that lists
    // all three codecs. "MJPEG|H265" gives 0..6 with an empty set, for example. H264Plus does not
    // count as H264, and a list without a known name ends at 9..9, the standard the config was
    // built with.
    const SCase cases[] = {
        {"\"MJPEG|H264|H265\"", 0, 6, {0, 5, 6}}, {"\"MJPEG,H264\"", 0, 5, {}}, {"\"MJPEG|H265\"", 0, 6, {}},
        {"MJPEG", 0, 0, {}},                      {"\"H264|H265\"", 5, 6, {}},  {"\"H264\"", 5, 5, {}},
        {"\"H265\"", 6, 6, {}},                   {"\"H264Plus\"", 9, 9, {}},   {"\"\"", 9, 9, {}},
    };
    for (const SCase& c : cases)
    {
        // 9 matches none of the listed codecs, so it stands out when the limits come from the
        // config and not from the list.
        CStreamConfig config(0, 0, 9, -1);
        // Preset so that the empty sets in the table prove the old content was dropped.
        config.m_standards = {1};
        // A list that is present counts as read even if it is empty or names no known codec.
        EXPECT_TRUE(config.ReadValidCodecs(Reply({kToken + ".Codec.Valid=" + c.list}), kToken)) << c.list;
        EXPECT_EQ(config.m_minStandard, c.min) << c.list;
        EXPECT_EQ(config.m_maxStandard, c.max) << c.list;
        EXPECT_EQ(config.m_standards, c.standards) << c.list;
    }
}

TEST(StreamConfigReplies, ResolutionTable)
{
    struct SCase
    {
        const char* line;
        int width;
        int height;
        const char* message;
        std::vector<int> statuses;
    };
    // A value needs exactly two parts around an "x", and neither part may overflow. Otherwise the
    // old 7x7 stays and status 8 is reported. "axb" has the right shape and its letters read as 0,
    // so it is taken as 0x0 without a status.
    const SCase cases[] = {
        {"Stream.1.Video.1.Resolution=1920x1080", 1920, 1080, "Camera send resolution 1920x1080", {}},
        {"Stream.1.Video.1.Resolution=1920*1080", 7, 7, "1920*1080 is not a valid resolution", {8}},
        {"Stream.1.Video.1.Resolution=1x2x3", 7, 7, "1x2x3 is not a valid resolution", {8}},
        {"Stream.1.Video.1.Resolution=99999999999x10", 7, 7, "99999999999x10 is not a valid resolution", {8}},
        {"Stream.1.Video.1.Resolution=axb", 0, 0, "Camera send resolution axb", {}},
        {"Stream.1.Other=1", 7, 7, "Camera did not send resolution", {8}},
    };
    for (const SCase& c : cases)
    {
        CStreamConfig config(7, 7, 5, 25);
        // A non-empty list beforehand, so that the check for an emptied one means something.
        config.m_resolutions = {{1, 1}};
        SRecorder recorder;
        ParseCameraResolution(Reply({c.line}), config, kPrefix, kToken, recorder.Status(), recorder.Log());
        EXPECT_EQ(config.m_current.width, c.width) << c.line;
        EXPECT_EQ(config.m_current.height, c.height) << c.line;
        // The rows without a status are the accepted ones, which log at routine level. The refused
        // and missing values log a warning.
        EXPECT_TRUE(recorder.Logged(c.statuses.empty() ? LogRoutine : LogWarning, kPrefix + c.message)) << c.line;
        EXPECT_EQ(recorder.statuses, c.statuses) << c.line;
        EXPECT_TRUE(config.m_resolutions.empty()) << "no valid list: emptied";
        EXPECT_TRUE(recorder.Logged(LogWarning, kPrefix + "Valid Resolution list not found"));
    }
}

TEST(StreamConfigReplies, ValidResolutionItemsOfOtherShapesAreSkipped)
{
    CStreamConfig config(0, 0, -1, -1);
    // Both "|" and "," separate items. "bad" has no "x", "1280x720x2" has three parts and the
    // double comma leaves an empty item, so two of the five remain, in the order of the list.
    EXPECT_TRUE(config.ReadValidResolutions(
        Reply({kToken + ".Resolution.Valid=\"1920x1080|bad|1280x720x2,,640x360\""}), kToken));
    EXPECT_EQ(config.m_resolutions, (std::vector<SResolution>{{1920, 1080}, {640, 360}}));

    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += std::to_string(i + 1) + "x1|";
    config.ReadValidResolutions(Reply({kToken + ".Resolution.Valid=" + many}), kToken);
    // A thousand well-formed items go in, and the list stops at kMaxValidResolutions, so a camera
    // cannot make it grow without bound.
    EXPECT_EQ(config.m_resolutions.size(), kMaxValidResolutions);
}

TEST(StreamConfigReplies, FramerateTable)
{
    struct SCase
    {
        std::vector<std::string> lines;
        int framerate;
        int level;
        const char* message;
        std::vector<int> statuses;
        int min;
        int max;
    };
    // The lower limit is raised to at least 1, so [0..30] becomes 1..30 and the unreadable "abc"
    // ends as 1..1. Without a Valid line both limits stay -1. The log repeats the camera's text
    // and not the number, hence "12fps fps" for a stored 12. 0 and -5 are stored too, but only
    // logged as information.
    const SCase cases[] = {
        {{"Stream.1.Video.1.FrameRate=25", "Stream.1.Video.1.FrameRate.Valid=[0..30]"},
         25, LogRoutine, "Framerate is 25 fps", {}, 1, 30},
        {{"Stream.1.Video.1.FrameRate=0"}, 0, LogInfo, "Cannot extract framerate from the camera value 0", {}, -1, -1},
        {{"Stream.1.Video.1.FrameRate=-5", "Stream.1.Video.1.FrameRate.Valid=abc"},
         -5, LogInfo, "Cannot extract framerate from the camera value -5", {}, 1, 1},
        {{"Stream.1.Video.1.FrameRate=12fps"}, 12, LogRoutine, "Framerate is 12fps fps", {}, -1, -1},
        {{"Stream.1.Video.1.FrameRate="}, 0, LogWarning, "Camera did not send framerate", {9}, -1, -1},
        {{}, 30, LogWarning, "Camera did not send framerate", {9}, -1, -1},
    };
    for (const SCase& c : cases)
    {
        // The starting rate of 30 tells two rows apart: a missing key keeps 30, while a key with
        // an empty value stores 0. Both report status 9.
        CStreamConfig config(0, 0, 5, 30);
        SRecorder recorder;
        ParseCameraFramerate(Reply(c.lines), config, kPrefix, kToken, recorder.Status(), recorder.Log());
        EXPECT_EQ(config.m_current.framerate, c.framerate) << c.message;
        EXPECT_TRUE(recorder.Logged(c.level, kPrefix + c.message)) << c.message;
        EXPECT_EQ(recorder.statuses, c.statuses) << c.message;
        EXPECT_EQ(config.m_minFramerate, c.min) << c.message;
        EXPECT_EQ(config.m_maxFramerate, c.max) << c.message;
    }
}

TEST(StreamConfigReplies, MjpegQualityRangeAppliesToAnyStream)
{
    // Runs the same reply for both codecs, because the config's own range must follow the MJPEG
    // key in either case while the rate-control model must not.
    for (int standard : {kStandardH264, kStandardMjpeg})
    {
        CStreamConfig config(0, 0, standard, -1);
        // Level names from an earlier reply. A numeric range has to remove them, or conversions
        // would go on using names the camera no longer offers.
        config.m_mjpegQualityLevels = ParseExplainOptions("A|B", 1, 10, "|");
        SRecorder recorder;
        ParseCameraQuality(Reply({kToken + ".MJPEG.Quality.Valid=[5..80]", kToken + ".H264.Quality.Valid=\"\"", kToken + ".H265.Quality.Valid="}),
                           config, kPrefix, kToken, recorder.Status(), recorder.Log());
        EXPECT_EQ(config.m_qualityMin, 5) << standard;
        EXPECT_EQ(config.m_qualityMax, 80) << standard;
        EXPECT_FALSE(config.m_mjpegQualityLevels) << standard;
        EXPECT_FALSE(config.m_qualityLevels) << "an empty list replaces nothing";
        // Only an MJPEG stream hands the range to the rate-control model.
        EXPECT_EQ(config.m_settings.m_mjpegMin, standard == kStandardMjpeg ? 5 : 1);
        // On the H.264 stream the model keeps its limits of 1 and 100, although the config itself
        // has taken 5..80.
        EXPECT_EQ(config.m_settings.m_mjpegMax, standard == kStandardMjpeg ? 80 : 100);
    }
}

TEST(StreamConfigReplies, NamedMjpegLevelsSpreadOverBothScales)
{
    CStreamConfig config(0, 0, kStandardMjpeg, -1);
    SRecorder recorder;
    // BuildRateControlReset is not called here, so the quality checked at the end must have been
    // stored by the parser itself. An MJPEG quality does not wait for a running mode as an H.264
    // one does.
    ParseCameraQuality(Reply({kToken + ".MJPEG.Quality.Valid=\"Lowest|Low|Medium|High|Highest\"",
                              kToken + ".MJPEG.Quality.Type=Enum", kToken + ".MJPEG.Quality=Low"}),
                       config, kPrefix, kToken, recorder.Status(), recorder.Log());
    ASSERT_TRUE(config.m_mjpegQualityLevels && config.m_cvbrQualityLevels);
    // With five names the step is 10 / 5 = 2 on the short scale, so the bands end at 3, 5, 7 and 9
    // and the last is cut at 10. On the long scale the step is 20, with ends at 21, 41, 61, 81 and
    // 100.
    const int tens[][2] = {{1, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 10}};
    const int hundreds[][2] = {{1, 21}, {22, 41}, {42, 61}, {62, 81}, {82, 100}};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ((*config.m_mjpegQualityLevels)[i].min, tens[i][0]);
        EXPECT_EQ((*config.m_mjpegQualityLevels)[i].max, tens[i][1]);
        EXPECT_EQ((*config.m_cvbrQualityLevels)[i].min, hundreds[i][0]);
        EXPECT_EQ((*config.m_cvbrQualityLevels)[i].max, hundreds[i][1]);
    }
    EXPECT_EQ(config.m_settings.GetQuality(kStandardMjpeg), 5) << "Low holds the value 5";
    EXPECT_EQ(recorder.Count(kPrefix + "Quality is 5"), 2);
}

TEST(StreamConfigReplies, MissingQualityIsReportedOncePerPass)
{
    CStreamConfig config(0, 0, kStandardH264, -1);
    SRecorder recorder;
    // Lists of valid names without any current quality. The two lists differ in length, 2 and 10,
    // so the size checked below tells which of them was kept.
    ParseCameraQuality(Reply({kToken + ".H264.Quality.Valid=\"Low|High\"",
                              kToken + ".H265.Quality.Valid=\"A|B|C|D|E|F|G|H|I|J\""}),
                       config, kPrefix, kToken, recorder.Status(), recorder.Log());
    // A missing MJPEG list is a routine message and adds no status. The two 10s below belong to
    // the missing quality value.
    EXPECT_TRUE(recorder.Logged(LogRoutine, kPrefix + "Camera did not return valid quality for codec MPEG"));
    // Both passes name the stream's own codec, H264, also the one that reads the H265 keys.
    EXPECT_EQ(recorder.Count(kPrefix + "Camera did not send valid quality for codec H264"), 2);
    EXPECT_EQ(recorder.statuses, (std::vector<int>{10, 10}));
    ASSERT_TRUE(config.m_qualityLevels);
    EXPECT_EQ(config.m_qualityLevels->size(), 10u) << "the H.265 pass replaces the H.264 levels";
}

TEST(StreamConfigReplies, TooManyLevelNamesEndTheReply)
{
    CStreamConfig config(0, 0, kStandardH264, -1);
    config.m_qualityLevels = ParseExplainOptions("Old", 1, 10, "|");
    SRecorder recorder;
    // Eleven names do not fit on a scale of 1..10, where each name needs at least one value. Ten
    // names are still accepted, as the test before this one shows.
    const KaloResponseMap reply = Reply({kToken + ".H264.Quality.Valid=\"1|2|3|4|5|6|7|8|9|10|11\""});
    // The parser lets the exception through, so whoever handles the reply has to catch it, and the
    // remaining steps for that reply are not run.
    EXPECT_THROW(ParseCameraQuality(reply, config, kPrefix, kToken, recorder.Status(), recorder.Log()),
                 std::invalid_argument);
    ASSERT_TRUE(config.m_qualityLevels);
    // The old levels survive because the new list is parsed completely before it replaces them.
    EXPECT_EQ((*config.m_qualityLevels)[0].name, "Old");
}

TEST(StreamConfigReplies, CameraRefusalIsLoggedAndReported)
{
    SRecorder recorder;
    // No error lines means no refusal: the result is false and nothing is logged.
    EXPECT_FALSE(ReportCameraRefusal({}, kPrefix, "SetStreamConfig", 7, recorder.Status(), recorder.Log()));
    EXPECT_TRUE(recorder.lines.empty());
    // An answer can mix value lines with bracketed error lines. ParseKaloResponse sorts them into
    // values and errors, and only the errors are handed on.
    std::string body = "Stream.1.Video.1.Codec=H266\r\n[Error 12] Invalid value for Stream.1.Video.1.Codec\r\n";
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, body.data(), body.size());
    EXPECT_TRUE(ReportCameraRefusal(errors, kPrefix, "SetStreamConfig", 7, recorder.Status(), recorder.Log()));
    EXPECT_TRUE(recorder.Logged(LogWarning, kPrefix +
                                                "Camera refused SetStreamConfig: [Error 12] Invalid value for "
                                                "Stream.1.Video.1.Codec"));
    // The status is the number the caller passed in, so each request can report a refusal under
    // its own code.
    EXPECT_EQ(recorder.statuses, (std::vector<int>{7}));
}
