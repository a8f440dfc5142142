// The camera-card replies: record group, storage explain, quoted lists, card
// status and sizes, the recording list with its file-name rules.

#include "recordings/cardprotocol/StorageReplies.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kalo3;

namespace
{

// A reply as the device hands it over: NUL-terminated, the NUL counted.
struct SReply
{
    // The NUL is pushed into the string itself, so size(), and with it length(), counts it: "abc"
    // gives 4, and an empty text still gives one byte.
    explicit SReply(const std::string& text) : bytes(text) { bytes.push_back('\0'); }
    const char* data() const { return bytes.data(); }
    unsigned length() const { return static_cast<unsigned>(bytes.size()); }
    std::string bytes;
};

// Turns the outcome of fn into a text that a case table can hold: what() of a std::exception, or
// "" when fn returns normally. Exceptions of other types are not caught here and reach the test
// framework.
std::string ThrowText(const std::function<void()>& fn)
{
    try
    {
        fn();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Record group.

struct SRecordCase
{
    const char* name;
    // Decides which key form the parser accepts: with 1 the plain Record.StreamId, with 2 the
    // indexed Record.2.StreamId. The other form is ignored without an error.
    int sensorCount;
    const char* reply;
    std::vector<std::vector<int>> expected; // per sensor: enabled, stream, pre, post
    const char* error;                      // "" when it reads
};

// Empty on purpose: it only binds SRecordCase as the type that GetParam() returns.
class RecordGroup : public ::testing::TestWithParam<SRecordCase>
{
};

// The parser writes into settings by reference, so the rows are compared after a throw as well as
// after a success. That fixes the rule that a bad line ends the reading but does not undo the
// lines before it: Record.Enabled=1 followed by a line without '=' leaves {1, 0, 0, 0}.
TEST_P(RecordGroup, FillsTheSensorsSettings)
{
    const SRecordCase& c = GetParam();
    // At least one element, so that a row with a count of 0 would still have a sensor to compare.
    std::vector<SStorageRecordSettings> settings(static_cast<size_t>(std::max(c.sensorCount, 1)));
    const SReply reply(c.reply);
    EXPECT_EQ(ThrowText([&] { ParseRecordGroupResponse(settings, reply.data(), reply.length(), c.sensorCount); }),
              c.error);
    // Must be an ASSERT: the loop below indexes c.expected by positions in settings, and a shorter
    // expectation would be read past its end.
    ASSERT_EQ(settings.size(), c.expected.size());
    for (size_t i = 0; i < settings.size(); ++i)
    {
        // Same order as the rows of the table; comparing the four values as one vector prints the
        // whole sensor when one of them differs.
        const std::vector<int> got = {settings[i].m_enabled, settings[i].m_streamId, settings[i].m_preDuration,
                                      settings[i].m_postDuration};
        // The keys number the sensors from 1 while the vector starts at 0.
        EXPECT_EQ(got, c.expected[i]) << "sensor " << i + 1;
    }
}

// Several rows sit on either side of a limit. Index 2147483647 still fits an int and is only
// ignored as no sensor of this device, while 2147483648 throws "stoi". An empty line is accepted
// at the end of the reply but is an error between two lines. The lambda at the end makes each
// row's name part of the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordGroup,
    ::testing::Values(
        SRecordCase{"all_four_keys", 1,
                    "Record.Enabled=1\r\nRecord.StreamId=2\r\nRecord.Duration.Pre=5\r\nRecord.Duration.Post=10\r\n",
                    {{1, 2, 5, 10}}, ""},
        SRecordCase{"enabled_other_than_1", 1, "Record.Enabled=yes\r\n", {{0, 0, 0, 0}}, ""},
        SRecordCase{"out_of_range_values_store_0", 1,
                    "Record.StreamId=300\r\nRecord.Duration.Post=-5\r\nRecord.Duration.Pre=abc\r\n", {{0, 0, 0, 0}},
                    ""},
        SRecordCase{"leading_blank_and_unit_after_number", 1, "Record.Duration.Pre= 12s\r\n", {{0, 0, 12, 0}}, ""},
        SRecordCase{"indexed_key_ignored_with_one_sensor", 1, "Record.1.Enabled=1\r\n", {{0, 0, 0, 0}}, ""},
        SRecordCase{"plain_key_ignored_with_two_sensors", 2, "Record.Enabled=1\r\nRecord.2.StreamId=1\r\n",
                    {{0, 0, 0, 0}, {0, 1, 0, 0}}, ""},
        SRecordCase{"index_with_leading_zero", 2, "Record.02.Enabled=1\r\n", {{0, 0, 0, 0}, {1, 0, 0, 0}}, ""},
        SRecordCase{"index_outside_the_sensors_is_ignored", 2, "Record.0.Enabled=1\r\nRecord.3.Enabled=1\r\n",
                    {{0, 0, 0, 0}, {0, 0, 0, 0}}, ""},
        SRecordCase{"last_line_without_line_end", 1, "Record.StreamId=7", {{0, 7, 0, 0}}, ""},
        SRecordCase{"trailing_empty_line_is_ignored", 1, "Record.StreamId=7\r\n\r\n", {{0, 7, 0, 0}}, ""},
        SRecordCase{"line_without_equal_sign_keeps_lines_before", 1, "Record.Enabled=1\r\nRecord.StreamId\r\nRecord.Duration.Pre=3\r\n",
                    {{1, 0, 0, 0}}, "invalid record group response"},
        SRecordCase{"empty_line_inside", 1, "Record.Enabled=1\r\n\r\nRecord.StreamId=3\r\n", {{1, 0, 0, 0}},
                    "invalid record group response"},
        SRecordCase{"two_equal_signs", 1, "Record.Enabled=1=2\r\n", {{0, 0, 0, 0}}, "invalid record group response"},
        SRecordCase{"index_beyond_int", 2, "Record.99999999999.Enabled=1\r\n", {{0, 0, 0, 0}, {0, 0, 0, 0}}, "stoi"},
        SRecordCase{"index_int_max", 2, "Record.2147483647.Enabled=1\r\nRecord.1.StreamId=4\r\n",
                    {{0, 4, 0, 0}, {0, 0, 0, 0}}, ""},
        SRecordCase{"index_just_beyond_int", 2, "Record.1.StreamId=4\r\nRecord.2147483648.Enabled=1\r\n",
                    {{0, 4, 0, 0}, {0, 0, 0, 0}}, "stoi"},
        SRecordCase{"index_with_sign_or_blank_is_no_index", 2, "Record.+1.Enabled=1\r\nRecord. 1.Enabled=1\r\n",
                    {{0, 0, 0, 0}, {0, 0, 0, 0}}, ""}),
    [](const ::testing::TestParamInfo<SRecordCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The index is inserted as text, not as a number, so "07" keeps its zero. A key with two dots
// shows that the first one is the place, not the last.
TEST(RecordGroupKeys, IndexGoesBeforeTheFirstDot)
{
    EXPECT_EQ(InsertKeyIndex("Record.Duration.Post", "2"), "Record.2.Duration.Post");
    EXPECT_EQ(InsertKeyIndex("Record.Enabled", "07"), "Record.07.Enabled");
}

// ---------------------------------------------------------------------------
// Storage explain and quoted lists.

const char kExplain[] = "Storage commands of this camera\r\nCommands:\r\nExplain\r\nDevStatus\r\nRead\r\nDownloadUrl\r\n"
                        "\r\nignored text\r\nParams:\r\nname.Valid=a=b.c\r\nstartTime.Valid=YYYY\r\n"
                        "endTime.Valid=ZZZZ\r\ntype.Valid=\"video|image\"\r\ntransport.Valid=\"http|https\"\r\n"
                        "protocol.Valid=\"http\"\r\nunknown\r\n";

TEST(StorageExplain, ReadsCommandsAndParameterFormats)
{
    // "unknown" has a dot nowhere: the unknown-name rule only applies after
    // the name is found, so it throws; the reply without it reads.
    const std::string good = std::string(kExplain).substr(0, std::string(kExplain).find("unknown")) + "other.x\r\nlast.y=1";
    // This text also covers two tolerated lines: other.x has an unknown name and no '=', and
    // last.y=1 ends the reply without a line end.
    const SReply reply(good);
    const SStorageSupport support = ParseStorageExplain(reply.data(), reply.length());
    // The empty line closes the command list; "ignored text" between it and "Params:" must not
    // turn up as a command.
    EXPECT_EQ(support.m_commands, (std::vector<std::string>{"Explain", "DevStatus", "Read", "DownloadUrl"}));
    // The line is split at its first '=' only, so the later '=' and the dot stay in the value:
    // name.Valid=a=b.c gives a=b.c.
    EXPECT_EQ(support.m_params.m_name, "a=b.c");
    EXPECT_EQ(support.m_params.m_startTime, "YYYY");
    EXPECT_EQ(support.m_params.m_endTime, "ZZZZ");
    // The quotes and bars are gone here: this format is stored as a list of items, while name and
    // the two times keep their raw text.
    EXPECT_EQ(support.m_params.m_type, (std::vector<std::string>{"video", "image"}));
    EXPECT_EQ(support.m_params.m_transport, (std::vector<std::string>{"http", "https"}));
    EXPECT_EQ(support.m_params.m_protocol, (std::vector<std::string>{"http"}));
}

// Each row breaks one step of the reading, in the order the parser meets them: the command
// heading, the end of the command list, the parameter heading, then the single parameter lines. An
// empty line after the parameters is an error too, because it is read as a line without a dot. The
// missing '=' and the missing quotes are reported for type, a known name.
TEST(StorageExplain, MalformedRepliesThrowTheirText)
{
    struct SCase
    {
        const char* reply;
        const char* error;
    };
    const SCase cases[] = {
        {"Params:\r\nname.x=1\r\n", "Storage response missing commands"},
        {"Commands:\r\nRead\r\nDownloadUrl", "Invalid storage command list"},
        {"Commands:\r\n", "Invalid storage command list"},
        {"Commands:\r\nRead\r\n\r\nname.x=1\r\n", "Storage command parameters not found"},
        {"Commands:\r\nRead\r\n\r\nParams:\r\nname.x=1\r\n\r\n", "dot not found in storage command param name"},
        {"Commands:\r\nRead\r\n\r\nParams:\r\nnodot\r\n", "dot not found in storage command param name"},
        {"Commands:\r\nRead\r\n\r\nParams:\r\ntype.Valid\r\n", "equal sign not found invalid storage command param line"},
        {"Commands:\r\nRead\r\n\r\nParams:\r\ntype.Valid=video\r\n", "invalid storage command parameter delimited value"},
        {kExplain, "dot not found in storage command param name"},
    };
    for (const SCase& c : cases)
    {
        const SReply reply(c.reply);
        EXPECT_EQ(ThrowText([&] { ParseStorageExplain(reply.data(), reply.length()); }), c.error) << c.reply;
    }
}

// An item counts once a bar or the closing quote ends it, so "a|b without its closing quote yields
// only a. An empty item is kept before a bar, as in "a||b", but dropped before the closing quote,
// which is why "a|" yields one item and "" yields none.
TEST(StorageExplain, QuotedLists)
{
    struct SCase
    {
        const char* value;
        std::vector<std::string> items;
    };
    const SCase cases[] = {
        {"\"a|b\"", {"a", "b"}}, {"\"\"", {}},         {"\"", {}},           {"\"a|\"", {"a"}},
        {"\"|a\"", {"", "a"}},   {"\"a|b", {"a"}},      {"\"a||b\"", {"a", "", "b"}},
        {"\"abc\"", {"abc"}},
    };
    for (const SCase& c : cases)
    {
        const std::string v = c.value;
        EXPECT_EQ(ParseDelimitedValueList(v.data(), v.data() + v.size()), c.items) << c.value;
    }
    // The length 6 is given because the constructor without it would stop at the NUL: five
    // characters of text plus the NUL, which must not disturb the closing quote.
    const std::string withNul("\"a|b\"\0", 6);
    EXPECT_EQ(ParseDelimitedValueList(withNul.data(), withNul.data() + withNul.size()),
              (std::vector<std::string>{"a", "b"}));
    // Without an opening quote the value is refused rather than read as one item.
    const std::string bare = "a|b";
    EXPECT_THROW(ParseDelimitedValueList(bare.data(), bare.data() + bare.size()), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Card status.

TEST(CardStatus, Replies)
{
    // Rows with an error text expect card to be false, and the four columns after it are then not
    // compared.
    struct SCase
    {
        const char* reply;
        bool card;
        const char* disk;
        uint64_t total;
        uint64_t free;
        ipcam::DiskMountStatus status;
        const char* error;
    };
    const auto M = ipcam::DiskMountStatus::Mounted;
    const auto N = ipcam::DiskMountStatus::NotMounted;
    // The status text is compared exactly: "mounted" gives Mounted, while "Mounted" and
    // "unmounted" both give NotMounted. A disk of "-" becomes an empty name, and an unreadable
    // size becomes 0 without failing the reply. The key OTHER in place of FILETYPE is accepted,
    // but a line with only four pairs throws. The text for a missing card must be the whole reply:
    // with "more" on a second line it throws.
    const SCase cases[] = {
        {"DISK=/dev/sd,FILETYPE=vfat,TOTALSIZE=7.4G,FREESPACE=512M,STATUS=mounted\r\n", true, "/dev/sd", 7400000000ULL,
         512000000ULL, M, ""},
        // Another order fills the same fields; a later key wins.
        {"STATUS=mounted,FREESPACE=100K,DISK=x,TOTALSIZE=7.45G,DISK=y", true, "y", 7500000000ULL, 100000ULL, M, ""},
        {"DISK=-,FILETYPE=-,TOTALSIZE=-,FREESPACE=0K,STATUS=Mounted\r\n", true, "", 0, 0, N, ""},
        {"DISK=a,OTHER=b,TOTALSIZE=abcG,FREESPACE=12,STATUS=unmounted\r\n", true, "a", 0, 12, N, ""},
        // Only the first line counts.
        {"DISK=a,FILETYPE=b,TOTALSIZE=1G,FREESPACE=1G,STATUS=mounted\r\nDISK=z\r\n", true, "a", 1000000000ULL,
         1000000000ULL, M, ""},
        {"SD Card not present\r\n", false, "", 0, 0, N, ""},
        {"SD Card not present\r\nmore", false, "", 0, 0, N, "invalid storage device status response"},
        {"DISK=a,FILETYPE=b,TOTALSIZE=1G,FREESPACE=1G\r\n", false, "", 0, 0, N, "invalid storage device status response"},
        {"", false, "", 0, 0, N, "invalid storage device status response"},
    };
    for (const SCase& c : cases)
    {
        const SReply reply(c.reply);
        // Stays as constructed when the parser throws, since the assignment is then never reached;
        // a fresh object must therefore report no card.
        CStorageCardStatus status;
        EXPECT_EQ(ThrowText([&] { status = ParseStorageDeviceStatus(reply.data(), reply.length()); }), c.error)
            << c.reply;
        // ASSERT, because the lines below read the card and need it to be there.
        ASSERT_EQ(status.HasCard(), c.card) << c.reply;
        if (!c.card)
            continue;
        EXPECT_EQ(status.GetCard().m_disk, c.disk) << c.reply;
        EXPECT_EQ(status.GetCard().m_totalSize, c.total) << c.reply;
        EXPECT_EQ(status.GetCard().m_freeSpace, c.free) << c.reply;
        EXPECT_EQ(status.GetCard().m_status, c.status) << c.reply;
    }
}

TEST(CardStatus, SizesAreSixtyFourBitAndNeverOverflow)
{
    struct SCase
    {
        const char* text;
        uint64_t size;
    };
    const SCase cases[] = {{"7.4G", 7400000000ULL},  {"7.45G", 7500000000ULL}, {"512M", 512000000ULL},
                           {"100K", 100000ULL},      {"4000G", 4000000000000ULL}, {"", 0},
                           {"-", 0},                 {"G", 0},                   {"-1G", 0},
                           {"1e30G", 0},             {"12T", 0},                 {"5000000000", 5000000000ULL}};
    for (const SCase& c : cases)
    {
        std::string text = c.text;
        // A start value that no row expects, so a row with 0 passes only if the function really
        // stored the 0.
        uint64_t size = 99;
        ParseStorageSize(size, text);
        EXPECT_EQ(size, c.size) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Recording list.

std::string Line(const std::string& name, const std::string& end = "2024-01-01T12:31:00Z",
                 const std::string& size = "1000")
{
    // Four pairs in the order the tests rely on, closed by CR LF. The default end time lies 15
    // seconds after the 12_30_45 used in most file names, so a start time mixed up with the end
    // time shows.
    return "name=" + name + ",type=video,datetime=" + end + ",size=" + size + "\r\n";
}

// The parts between the dashes are counted from the end of the name: the trigger is the fourth
// from last, followed by date, time and the final part. The extra "x-y-" in the second row
// therefore shifts nothing.
TEST(RecordingList, FileNameGivesTriggerStartAndSensor)
{
    struct SCase
    {
        const char* name;
        const char* trigger;
        int64_t start;
        int sensor;
    };
    // Times are read as UTC: 2024-01-01 12:30:45 is 1704112245 seconds, stored in nanoseconds. A
    // name with too few parts still lists its file, with no trigger, start 0 and sensor 1. Sensor
    // 1 is also the result for number 0, for no number and for one too large for an int.
    const SCase cases[] = {
        {"1-Sensor2-motion_detected-Mon_Jan_01_2024-12_30_45-0.mp4", "motion_detected", 1704112245000000000LL, 2},
        {"x-y-1-Sensor2-video_backfill-Monday_january_1_2024-1_2_3-0.mp4", "video_backfill", 1704070923000000000LL, 2},
        {"Sensor2-motion_detected-Mon_Jan_01_2024-12_30_45", "", 0, 1},   // four parts
        {"1-Sensor0-motion-Mon_Jan_01_2024-12_30_45-0.mp4", "motion", 1704112245000000000LL, 1},
        {"1-Sensor-motion-Mon_Jan_01_2024-12_30_45-0.mp4", "motion", 1704112245000000000LL, 1},
        {"1-Sensor99999999999-motion-Mon_Jan_01_2024-12_30_45-0.mp4", "motion", 1704112245000000000LL, 1},
    };
    for (const SCase& c : cases)
    {
        const SReply reply(Line(c.name));
        const std::vector<SStorageFileMetadata> files = ParseStorageFileList(reply.data(), reply.length());
        // ASSERT, because files[0] is read below.
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0].m_name, c.name);
        EXPECT_EQ(files[0].m_trigger, c.trigger) << c.name;
        EXPECT_EQ(files[0].m_startTime, c.start) << c.name;
        EXPECT_EQ(files[0].m_sensor, c.sensor) << c.name;
        EXPECT_EQ(files[0].m_type, "video");
        // Comes from the datetime pair, not from the file name: 12:31:00 UTC.
        EXPECT_EQ(files[0].m_endTime, 1704112260000000000LL);
        EXPECT_EQ(files[0].m_size, 1000u);
    }
}

// Each bad line stands between two good ones. The reading must go on after it, leave out that one
// file and report exactly one reason.
TEST(RecordingList, BadLinesSkipTheirFileOnly)
{
    const std::string good = "1-Sensor1-motion_detected-Mon_Jan_01_2024-12_30_45-0.mp4";
    struct SCase
    {
        std::string line;
        const char* reason;
    };
    // The dates are checked against the calendar, so February 30 and second 60 fail. Signed 64-bit
    // nanoseconds end on 2262-04-11 at 23:47:16, which makes midnight of April 12 the first
    // midnight that no longer fits. An empty line counts as bad here because another line follows
    // it.
    const SCase bad[] = {
        {Line("1-Sensor1-m-Fri_Feb_30_2024-12_30_45-0.mp4"), "invalid recording date in file name"},
        {Line("1-Sensor1-m-Mon_Jan_01_2024-12_30_60-0.mp4"), "invalid recording date in file name"},
        {Line("1-Sensor1-m-Mon_Foo_01_2024-12_30_45-0.mp4"), "invalid recording date in file name"},
        // Years whose nanoseconds do not fit 64 bits overflowed into a wrong
        // start time.
        {Line("1-Sensor1-m-Fri_Dec_31_9999-23_59_59-0.mp4"), "invalid recording date in file name"},
        {Line("1-Sensor1-m-Sat_Apr_12_2262-00_00_00-0.mp4"), "invalid recording date in file name"},
        {Line(good, "yesterday"), "timestamp not ISO 8601 format"},
        {Line(good, "2024-01-01T12:31:00Z", "x"), "stoull"},
        {Line(good, "2024-01-01T12:31:00Z", "-1"), "stoull"},
        {Line(good, "2024-01-01T12:31:00Z", "99999999999999999999"), "stoull"},
        {"name=a,type=video\r\n", "invalid storage file list number of pairs"},
        {"\r\n", "invalid storage file list number of pairs"},
    };
    for (const SCase& c : bad)
    {
        // The last line ends a minute later than the first, so that the two good files can be told
        // apart.
        const SReply reply(Line(good) + c.line + Line(good, "2024-01-01T12:32:00Z"));
        std::vector<std::string> skipped;
        const std::vector<SStorageFileMetadata> files = ParseStorageFileList(reply.data(), reply.length(), &skipped);
        ASSERT_EQ(files.size(), 2u) << c.line;
        // 12:32:00, which proves that the second file is the line after the bad one and not a
        // repeat of the first.
        EXPECT_EQ(files[1].m_endTime, 1704112320000000000LL);
        EXPECT_EQ(skipped, std::vector<std::string>{c.reason}) << c.line;
    }
}

// The size lies above 4294967295, the largest 32-bit value. The unknown key "kind" still counts as
// one of the four pairs, so the line is accepted and only the type stays empty.
TEST(RecordingList, SizesBeyondThirtyTwoBitsAndOtherKeys)
{
    const SReply reply("name=big.mp4,kind=video,datetime=2024-01-01T12:31:00Z,size=6000000000");
    const std::vector<SStorageFileMetadata> files = ParseStorageFileList(reply.data(), reply.length());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_size, 6000000000ULL);
    EXPECT_EQ(files[0].m_type, "");
    EXPECT_EQ(files[0].m_endTime, 1704112260000000000LL);
}

// A size is strtoull's number without its '-': blanks and a '+' before the
// digits, text after them ignored, the whole unsigned 64-bit range.
TEST(RecordingList, SizeTexts)
{
    // The rows around 9223372036854775808 and 18446744073709551615 guard the signed and the
    // unsigned 64-bit limits; one above the latter is an error instead of a clipped value. "0x10"
    // gives 0 because the decimal digits stop at the x. A sign must be followed directly by a
    // digit, so "+ 1" and "+-1" fail.
    const struct
    {
        const char* text;
        uint64_t size;
        const char* error; // "" when read
    } cases[] = {{"12", 12, ""},
                 {"\t\v\f 12", 12, ""},
                 {"+12", 12, ""},
                 {"12x", 12, ""},
                 {"0x10", 0, ""},
                 {"00000000000000000000000012", 12, ""},
                 {"9223372036854775808", 9223372036854775808ULL, ""},
                 {"18446744073709551615", UINT64_MAX, ""},
                 {"18446744073709551616", 0, "stoull"},
                 {"99999999999999999999", 0, "stoull"},
                 {"", 0, "stoull"},
                 {"-0", 0, "stoull"},
                 {"-1", 0, "stoull"},
                 {"+-1", 0, "stoull"},
                 {"+ 1", 0, "stoull"},
                 {"x", 0, "stoull"}};
    for (const auto& c : cases)
    {
        // The size comes last and no line end follows, so the text under test runs right up to the
        // closing NUL.
        const SReply reply("name=a.mp4,type=video,datetime=2024-01-01T12:31:00Z,size=" + std::string(c.text));
        std::vector<std::string> skipped;
        const std::vector<SStorageFileMetadata> files = ParseStorageFileList(reply.data(), reply.length(), &skipped);
        // Rows with an error have no file to look at; their size column is a filler and is not
        // compared.
        if (*c.error)
        {
            EXPECT_TRUE(files.empty()) << '"' << c.text << '"';
            EXPECT_EQ(skipped, std::vector<std::string>{c.error}) << '"' << c.text << '"';
            continue;
        }
        ASSERT_EQ(files.size(), 1u) << '"' << c.text << '"';
        EXPECT_EQ(files[0].m_size, c.size) << '"' << c.text << '"';
    }
}

// An empty list is a normal answer and must not leave a skip reason, whichever form it takes.
TEST(RecordingList, EmptyListsAndTrailingEmptyLines)
{
    const std::string good = Line("1-Sensor1-m-Mon_Jan_01_2024-12_30_45-0.mp4");
    struct SCase
    {
        std::string reply;
        size_t files;
    };
    // "No files available." empties the result even after a file line, hence 0 in the second row.
    // Empty lines at the end are ignored, unlike the one between two files in
    // BadLinesSkipTheirFileOnly. The substr drops the two characters CR and LF.
    const SCase cases[] = {
        {"No files available.\r\n", 0},
        {good + "No files available.\r\n", 0},
        {"", 0},
        {"\r\n", 0},
        {good + "\r\n\r\n", 1},
        {good + good.substr(0, good.size() - 2), 2}, // last line without CR LF
    };
    for (const SCase& c : cases)
    {
        const SReply reply(c.reply);
        std::vector<std::string> skipped;
        EXPECT_EQ(ParseStorageFileList(reply.data(), reply.length(), &skipped).size(), c.files) << c.reply;
        EXPECT_TRUE(skipped.empty()) << c.reply;
    }
}

// Five lines beyond the limit must give exactly kMaxListedFiles files and one single reason for
// the whole rest, not one for each line left out.
TEST(RecordingList, ListIsBounded)
{
    std::string text;
    const std::string line = Line("a.mp4");
    for (size_t i = 0; i < kMaxListedFiles + 5; ++i)
        text += line;
    const SReply reply(text);
    std::vector<std::string> skipped;
    EXPECT_EQ(ParseStorageFileList(reply.data(), reply.length(), &skipped).size(), kMaxListedFiles);
    EXPECT_EQ(skipped.size(), 1u);
}

// The number must follow "Sensor" directly, without blank or sign, and ends at the first character
// that is no digit. A "Sensor" without digits is passed over, so "SensorSensor5" gives 5; the
// first one with digits wins, so "Sensor1Sensor2" gives 1. The result 0 stands for no usable
// number, including one above INT_MAX; ParseStorageFileList then lists the file under sensor 1.
TEST(RecordingList, SensorNumberOfAText)
{
    const struct
    {
        const char* text;
        int sensor;
    } cases[] = {{"Sensor 12", 0},        {"Sensor+12", 0},  {"Sensor-1", 0},         {"Sensor12x", 12},
                 {"Sensor0x10", 0},       {"Sensor007", 7},  {"Sensor2147483647", INT_MAX},
                 {"Sensor2147483648", 0}, {"Sensor99999999999999999999", 0}, {"SensorSensor5", 5},
                 {"Sensor1Sensor2", 1},   {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(GetSensorNumberFromFileName(c.text), c.sensor) << '"' << c.text << '"';
    EXPECT_EQ(GetSensorNumberFromFileName("Sensor12"), 12);
    EXPECT_EQ(GetSensorNumberFromFileName("xSensor3y"), 3);
    // The word is matched with its capital S only.
    EXPECT_EQ(GetSensorNumberFromFileName("sensor3"), 0);
    EXPECT_EQ(GetSensorNumberFromFileName("Sensor"), 0);
    EXPECT_EQ(GetSensorNumberFromFileName("Sensor99999999999"), 0);
}

} // namespace
