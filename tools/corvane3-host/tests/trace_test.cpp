/*
 * Tests what the host makes of records once they are accepted, and how it reads its own input. The
 * trace tests turn strings, bytes and filled-in records into JSON, hashes and document kinds. The
 * stream test feeds two frames to CStreamTable and checks the statistics and the media file
 * written along the way. The option tests cover addresses, script text and the command line,
 * including forms that must be refused. None of them loads a module; records are filled in by
 * hand.
 */
#include "Options.h"
#include "RecordCheck.h"
#include "Streams.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

using namespace c3host;

TEST(Trace, JsonStringEscapes)
{
    const struct
    {
        // A std::string with an explicit length where needed, because two of the inputs contain
        // control bytes or an embedded NUL that must reach JsonString whole.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // valid UTF-8 passes
        {"\xff\xc3", "\"\\u00ff\\u00c3\""},              // invalid bytes escaped
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},              // overlong form refused
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), c.out);
}

TEST(Trace, HashIsFnv1a64)
{
    // With no bytes the result is the FNV-1a 64-bit offset basis, so a null pointer with length 0
    // must not be read.
    EXPECT_EQ(HashBytes(nullptr, 0), "cbf29ce484222325");
    const uint8_t a = 'a';
    EXPECT_EQ(HashBytes(&a, 1), "af63dc4c8601ec8c");
}

TEST(Trace, RecordJsonCarriesEveryField)
{
    SReceivedRecord r;
    r.sequence = 7;
    r.receivedMs = 12;
    r.size = kHostRecordSize;
    r.version = 1;
    r.length = 3;
    // The stream goes into the top four bits, the device into bits 8 to 15 and the sub number into
    // the low byte: 2, 1, 3 gives 0x30460201.
    r.source = MakeHostAddress(2, 1, 3);
    r.command = 1;
    // The trace shows the whole word and, as codec_bits, its low 24 bits: 0x01000040 gives
    // 0x000040.
    r.format = 0x1000040;
    r.kind = RecordKind::Video;
    r.payloadSize = 152;
    r.payloadVersion = 1;
    r.seconds = 1700000000;
    r.milliseconds = 5;
    r.frameType = 1;
    r.frameFlags = 0xc0;
    r.extraLength = 2;
    r.extra = {0xab, 0x01};
    // One byte although the length field says 3: the trace must show the length as received, while
    // the hash covers the bytes held, here the letter a.
    r.data = {'a'};
    const std::string j = RecordToJson(r);
    // Parts are searched for one by one, so the order of the fields is not fixed by this test.
    for (const char* part : {"\"kind\":\"record\"", "\"seq\":7", "\"type\":\"video\"", "\"size\":", "\"version\":1",
                             "\"length\":3", "\"source\":\"0x30460201\"", "\"source_device\":2", "\"source_sub\":1",
                             "\"source_stream\":3", "\"zero\":0", "\"command\":1", "\"format\":\"0x01000040\"",
                             "\"codec_bits\":\"0x000040\"", "\"payload_size\":152", "\"seconds\":1700000000",
                             "\"milliseconds\":5", "\"frame_type\":1", "\"frame_flags\":192", "\"extra_length\":2",
                             "\"extra\":\"ab01\"", "\"hash\":\"fnv1a64:af63dc4c8601ec8c\""})
        EXPECT_NE(j.find(part), std::string::npos) << part << " in " << j;
    // A record without errors has no such key at all. The host session tests count malformed
    // records by that key.
    EXPECT_EQ(j.find("errors"), std::string::npos);

    r.kind = RecordKind::Log;
    r.command = 64;
    r.level = 100;
    // The percent sign must come through untouched, which shows that the text is not used as a
    // format string; the quote must be escaped.
    r.data.assign({'%', 's', '"'});
    r.errors = {"bad \"thing\""};
    const std::string l = RecordToJson(r);
    EXPECT_NE(l.find("\"level\":100"), std::string::npos) << l;
    EXPECT_NE(l.find("\"text\":\"%s\\\"\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"errors\":[\"bad \\\"thing\\\"\"]"), std::string::npos) << l;
}

TEST(Trace, DocumentKindFromTheRootsFirstChild)
{
    // The first child decides: Modules gives an announcement, and Devices a description even with
    // another element after it. A root without children and a broken document both fall back to
    // "document".
    SReceivedRecord r;
    r.kind = RecordKind::Document;
    const struct
    {
        const char* xml;
        const char* kind;
    } cases[] = {
        {"<?xml ?><Orvedo Delta=\"0\"><Modules /></Orvedo>", "announcement"},
        {"<?xml ?><Orvedo Delta=\"0\"><Devices ID=\"1\" /><Analytics /></Orvedo>", "description"},
        {"<Orvedo />", "document"},
        {"<broken", "document"},
    };
    for (const auto& c : cases)
    {
        const std::string s = c.xml;
        r.data.assign(s.begin(), s.end());
        EXPECT_EQ(DocumentKind(r), c.kind) << c.xml;
    }
    // The data is still the broken text of the last case, so "event" can only come from the record
    // kind.
    r.kind = RecordKind::Event;
    EXPECT_EQ(DocumentKind(r), "event");
}

TEST(Streams, AnnexBFilesAndStatistics)
{
    char dir[] = "/tmp/c3host-media-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    CStreamTable table;
    ASSERT_TRUE(table.SetMediaDir(dir));

    SReceivedRecord r;
    r.kind = RecordKind::Video;
    r.format = 0x1000000; // H.265: no codec bit of its own
    r.source = MakeHostAddress(1, 0, 1);
    r.frameType = 1;
    // Has no start code, so the table must add one in the file and count the frame in notAnnexB.
    // The second frame brings its own and must not get another.
    r.data = {0x26, 0x01};
    r.receivedMs = 0;
    r.seconds = 1700000000;
    r.milliseconds = 960;
    table.Add(r);
    r.seconds = 1700000001;
    r.milliseconds = 0; // 40 ms later by time stamp, across a second
    r.frameType = 2;
    r.data = {0, 0, 0, 1, 0x02, 0x01};
    r.receivedMs = 500;
    table.Add(r);

    ASSERT_EQ(table.Streams().size(), 1u);
    const SStreamStats& s = table.Streams().begin()->second;
    EXPECT_EQ(s.frames, 2u);
    EXPECT_EQ(s.keyFrames, 1u);
    // Counts the data as received, 2 + 6 bytes. The file is 12 bytes long because of the added
    // start code.
    EXPECT_EQ(s.bytes, 8u);
    EXPECT_EQ(s.notAnnexB, 1u);
    // Two frames span one interval: 0.5 s between arrivals gives 2 per second, and 40 ms between
    // the time stamps gives 25.
    EXPECT_DOUBLE_EQ(s.Rate(), 2.0);
    EXPECT_DOUBLE_EQ(s.StampRate(), 25.0);
    EXPECT_EQ(table.FramesFor(MakeHostAddress(1, 0, 1)), 2u);

    const std::string path = table.MediaPath(s);
    EXPECT_NE(path.find("dev1-sub0-stream1-video.h265"), std::string::npos) << path;
    // The table is still alive here, so what it wrote must already have reached the file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string expected("\0\0\0\x01\x26\x01\0\0\0\x01\x02\x01", 12);
    EXPECT_EQ(content.str(), expected);
    unlink(path.c_str());
    // rmdir removes only an empty directory, so the one media file has to go first.
    rmdir(dir);
}

TEST(Options, AddressForms)
{
    // Fields are placed as in MakeHostAddress: sub 17 is 0x11, so device 2 gives 0x460211. Device
    // 256 does not fit its eight bits, and 0x1ffffffff does not fit 32 bits.
    const struct
    {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x460100", true, 0x460100},
        {"4587776", true, 0x460100},
        {"0", true, 0},
        {"device:1", true, 0x460100},
        {"device:2,sub:17", true, 0x460211},
        {"device:1,sub:0,stream:3", true, 0x30460100},
        {"device:256", false, 0},
        {"sub:1", false, 0},
        {"-1", false, 0},
        {"0x1ffffffff", false, 0},
        {"device:x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases)
    {
        uint32_t v = 0;
        EXPECT_EQ(ParseAddress(c.text, v), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Options, ScriptSteps)
{
    std::vector<SStep> steps;
    std::string error;
    ASSERT_TRUE(ParseScript("# c\n\nconfig a.xml\nwrite device:1 /abs/b\nwait log within 2.5 x [0-9]+ y\r\n"
                            "wait description Devices\nframes any 3 within 1\nframes 0x460100 2\nsleep 20\n"
                            "forbid any Error\nclose\n",
                            "/base", 7000, steps, error))
        << error;
    // Eleven lines, of which the comment and the blank one give no step.
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[0].type, SStep::Config);
    EXPECT_EQ(steps[0].file, "/base/a.xml");
    EXPECT_EQ(steps[1].file, "/abs/b");
    EXPECT_EQ(steps[1].address, 0x460100u);
    EXPECT_EQ(steps[2].type, SStep::Wait);
    // "within" takes seconds, so 2.5 becomes 2500, while "sleep" below takes milliseconds as they
    // are. Without "within" the default passed to ParseScript applies, here 7000.
    EXPECT_EQ(steps[2].milliseconds, 2500u);
    // The line ended in a carriage return and a newline; neither may become part of the pattern.
    EXPECT_EQ(steps[2].pattern, "x [0-9]+ y");
    EXPECT_EQ(steps[3].milliseconds, 7000u);
    EXPECT_EQ(steps[4].type, SStep::Frames);
    EXPECT_TRUE(steps[4].anyAddress);
    EXPECT_EQ(steps[4].milliseconds, 1000u);
    EXPECT_FALSE(steps[5].anyAddress);
    EXPECT_EQ(steps[6].milliseconds, 20u);
    EXPECT_EQ(steps[7].type, SStep::Forbid);
    EXPECT_EQ(steps[8].type, SStep::Close);

    // Each text must fail while it is parsed, before any step runs. That includes the unclosed
    // group, so patterns are checked here and not at their first use.
    for (const char* bad : {"jump", "config", "write nowhere f", "wait kind x", "wait log (unclosed",
                            "frames any 0", "frames any 2 later", "sleep soon", "wait log within x y"})
    {
        std::vector<SStep> s;
        std::string e;
        EXPECT_FALSE(ParseScript(bad, "", 1000, s, e)) << bad;
        EXPECT_NE(e.find("line 1"), std::string::npos) << bad << ": " << e;
    }
}

TEST(Options, CommandLineKeepsSendOrder)
{
    const char* argv[] = {"host", "--module", "m.so", "--write", "device:1", "w1", "--config", "c1",
                          "--write", "0", "w2", "--seconds", "1.5", "--trace", "t.jsonl"};
    SHostOptions o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(15, const_cast<char**>(argv), o, error)) << error;
    // Config and write options share one list of steps, so they run in the order given: w1, c1,
    // w2.
    ASSERT_EQ(o.steps.size(), 3u);
    EXPECT_EQ(o.steps[0].file, "w1");
    EXPECT_EQ(o.steps[1].type, SStep::Config);
    EXPECT_EQ(o.steps[2].address, 0u);
    EXPECT_DOUBLE_EQ(o.seconds, 1.5);

    // In turn: no module, an option without its value, a write without its file, a negative time
    // and an unknown option. Every one must also leave a message for the user.
    for (const std::vector<const char*>& bad : std::vector<std::vector<const char*>>{
             {"host"}, {"host", "--module"}, {"host", "--module", "m", "--write", "0"},
             {"host", "--module", "m", "--seconds", "-1"}, {"host", "--module", "m", "--bogus"}})
    {
        SHostOptions b;
        std::string e;
        EXPECT_FALSE(ParseCommandLine(static_cast<int>(bad.size()), const_cast<char**>(bad.data()), b, e));
        EXPECT_FALSE(e.empty());
    }
}
