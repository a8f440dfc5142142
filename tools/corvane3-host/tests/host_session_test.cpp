// The test host against the stand-in module, in process: every record kind,
// the checks that fail a run, the trace and the media files.

#include "HostSession.h"
#include "Options.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace c3host;

namespace
{

// Gives each test its own temporary directory, which holds the files a script names, the host's
// work directory, the trace and the media files. A test writes its inputs with File, calls Run,
// then checks the return code, the captured output and the trace lines.
struct HostSessionTest : ::testing::Test
{
    std::string dir;
    // Text of the latest Run alone: Run clears it before it reads the host's output back.
    std::string output;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/c3host-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup failed";
    }

    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before a host run opens it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the host with a script text; output is kept for the checks.
    int Run(const std::string& script, SHostOptions o = SHostOptions())
    {
        // A test that sets its own module path keeps it; the others run against the fake module.
        // The options come by value, so nothing set here reaches the caller's copy.
        if (o.module.empty())
            o.module = C3HOST_FAKE_MODULE;
        o.workdir = dir + "/work";
        o.trace = dir + "/trace.jsonl";
        // Must be set before ParseScript below, which takes it as the default for wait steps that
        // carry no "within".
        o.waitTimeoutMs = 5000;
        o.closeTimeoutMs = 5000;
        std::string error;
        // The temporary directory is the base for relative names, so a script can say "config
        // config.xml" for a file written by File.
        if (!ParseScript(script, dir, o.waitTimeoutMs, o.steps, error))
        {
            ADD_FAILURE() << error;
            return -1;
        }
        // A negative run time becomes 0; a value of 0 or more chosen by a test is kept.
        if (o.seconds < 0)
            o.seconds = 0;
        std::FILE* out = std::tmpfile();
        const int rc = RunHost(o, out);
        // The host leaves the position at the end of what it wrote. Without going back to the
        // start, the loop below would read nothing.
        std::rewind(out);
        output.clear();
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0)
            output.append(buf, n);
        std::fclose(out);
        return rc;
    }

    // Reads the trace of the latest run. Tests that call Run in a loop expect exact counts after
    // each pass, so they rely on every run starting the trace anew.
    std::vector<std::string> TraceLines()
    {
        std::vector<std::string> lines;
        std::istringstream in(Read(dir + "/trace.jsonl"));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    // Counts lines, not occurrences: a line that holds the part twice adds 1, since the comparison
    // yields 0 or 1.
    static int Count(const std::vector<std::string>& lines, const std::string& part)
    {
        int n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

} // namespace

TEST_F(HostSessionTest, EveryRecordKindIsShownTracedAndStored)
{
    // Gives 10 + 4 + 3 = 17 media records, the number the last script step waits for and the
    // number of hashes expected in the trace.
    File("records.txt", "log 50 hello \"there\"\nevent\nvideo 10\naudio 4\nh265 3\n");
    File("config.xml", "<?xml ?><Orvedo><Devices ID=\"4587520\" /></Orvedo>");
    SHostOptions o;
    o.mediaDir = dir + "/media";
    // The waits keep the order fixed: the module has announced itself before it is configured, and
    // has described its devices before the write asks for records.
    const int rc = Run("wait announcement Module Name=\"fake\"\n"
                       "config config.xml\n"
                       "wait log configuration of [0-9]+ bytes\n"
                       "wait description Devices\n"
                       "write 0 records.txt\n"
                       "wait event Connected=\"1\"\n"
                       "frames device:1 10\n"
                       "frames any 17\n",
                       o);
    ASSERT_EQ(rc, ExitClean) << output;

    // Readable output: levels, pretty documents, buffer hand-back, stream lines.
    EXPECT_NE(output.find("log  50 hello \"there\""), std::string::npos) << output;
    EXPECT_NE(output.find("announcement (command 256"), std::string::npos);
    EXPECT_NE(output.find("\n        <Modules>"), std::string::npos) << output; // indented
    EXPECT_NE(output.find("buffer consumed: config "), std::string::npos);
    EXPECT_NE(output.find("buffer consumed: write 0x00000000 "), std::string::npos);
    EXPECT_NE(output.find("device 1 sub 0 stream 0 video H.264 [0x00460100]: 10 frames, 2 key, "), std::string::npos)
        << output;
    EXPECT_NE(output.find("device 1 sub 16 stream 0 audio audio [0x00460110]: 4 frames"), std::string::npos);
    EXPECT_NE(output.find("0 malformed"), std::string::npos);

    // Trace: one JSON object per line, every one well-formed enough to hold
    // its kind; each record and each host call present.
    const std::vector<std::string> lines = TraceLines();
    for (const auto& l : lines)
    {
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.front(), '{');
        EXPECT_EQ(l.back(), '}');
    }
    // 10 H.264 and 3 H.265 frames; both codecs are traced as type video.
    EXPECT_EQ(Count(lines, "\"type\":\"video\""), 13);
    EXPECT_EQ(Count(lines, "\"type\":\"audio\""), 4);
    // One buffer from the config step and one from the write step.
    EXPECT_EQ(Count(lines, "\"type\":\"buffer-consumed\""), 2);
    EXPECT_EQ(Count(lines, "\"document\":\"announcement\""), 1);
    EXPECT_EQ(Count(lines, "\"document\":\"event\""), 1);
    EXPECT_EQ(Count(lines, "\"text\":\"hello \\\"there\\\"\""), 1);
    EXPECT_EQ(Count(lines, "\"hash\":\"fnv1a64:"), 17);
    EXPECT_EQ(Count(lines, "\"extra_length\":128"), 1); // 200 bytes of motion, capped by the module
    for (const char* action : {"\"action\":\"load\"", "\"action\":\"open\"", "\"action\":\"ioctl\"",
                               "\"action\":\"write\"", "\"action\":\"close\"", "\"action\":\"unload\""})
        EXPECT_EQ(Count(lines, action), 1) << action;

    // Media: H.264 as sent (already Annex B); H.265 without start codes got them.
    const std::string h264 = Read(dir + "/media/dev1-sub0-stream0-video.h264");
    // The length is given because the string starts with NUL bytes and would otherwise end up
    // empty. 0x67 after the start code is an H.264 sequence parameter set.
    EXPECT_EQ(h264.compare(0, 5, std::string("\0\0\0\x01\x67", 5)), 0);
    const std::string h265 = Read(dir + "/media/dev1-sub0-stream1-video.h265");
    // Three units of 7 bytes make 21: a four-byte start code added by the host, then 0x26 0x01 and
    // a byte that counts 0, 1, 2.
    EXPECT_EQ(h265, std::string("\0\0\0\x01\x26\x01\x00\0\0\0\x01\x26\x01\x01\0\0\0\x01\x26\x01\x02", 21));
    EXPECT_EQ(Read(dir + "/media/dev1-sub16-stream0-audio.audio").size(), 4u * 160u);
}

TEST_F(HostSessionTest, MalformedRecordFailsTheRun)
{
    const char* const commands[] = {"bad-size", "bad-version", "bad-log-nul", "bad-extra", "bad-audio",
                                    "bad-format", "bad-xml", "bad-root", "bad-consumed"};
    for (const char* command : commands)
    {
        SCOPED_TRACE(command);
        // The bad record sits between two sound ones. Waiting for "after" proves that the host
        // goes on receiving past a malformed record and still fails the run at the end.
        File("bad.txt", std::string("log 25 before\n") + command + "\nlog 25 after\n");
        EXPECT_EQ(Run("write 0 bad.txt\nwait log after\n"), ExitMalformed) << output;
        EXPECT_NE(output.find("MALFORMED record"), std::string::npos) << output;
        const std::vector<std::string> lines = TraceLines();
        // One line with errors means that the two log records around the bad one were accepted.
        EXPECT_EQ(Count(lines, "\"errors\":["), 1);
    }
}

TEST_F(HostSessionTest, ScenarioFailures)
{
    File("w.txt", "log 75 fake failure here\n");
    // The short "within 0.3" keeps the expected time-outs from using the 5 second default. In the
    // forbidden log case the wait itself succeeds, so the forbid step alone must fail the run.
    const struct
    {
        const char* name;
        const char* script;
    } cases[] = {
        {"wait times out", "wait log within 0.3 never said\n"},
        {"frames never come", "frames any 1 within 0.3\n"},
        {"forbidden log", "forbid log failure\nwrite 0 w.txt\nwait log failure here\n"},
        // A wait matches only records after the one the previous wait took.
        {"same record twice", "wait log fake: open\nwait log within 0.3 fake: open\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.script), ExitScenarioFailed) << output;
    }
}

TEST_F(HostSessionTest, StandingAnswersWriteTheirTextWithTheMatchedGroups)
{
    File("hello.txt", "log 50 hello from the script\nlog 50 hello from the host\n");
    // $1 stands for the first matched group and $$ for a plain dollar sign, so "hello from the
    // script" is answered with "answered script for $2".
    File("reply.txt", "log 25 answered $1 for $$2\n");
    EXPECT_EQ(Run("answer log 0 reply.txt hello from the (\\w+)\nwrite 0 hello.txt\n"
                  "wait log answered script for \\$2\nwait log answered host for \\$2\n"),
              ExitClean)
        << output;
    // An answer's own record does not match again: two answers in all.
    EXPECT_EQ(Count(TraceLines(), "\"file\":\"" + dir + "/reply.txt\""), 2) << output;

    std::vector<SStep> steps;
    std::string error;
    EXPECT_FALSE(ParseScript("answer log 0 reply.txt\n", "/d", 1000, steps, error));
    EXPECT_FALSE(ParseScript("answer nonsense 0 reply.txt x\n", "/d", 1000, steps, error));
    // The pattern is the rest of the line, spaces included, and "device:2" becomes 0x460200 as in
    // any other step that takes an address.
    ASSERT_TRUE(ParseScript("answer event device:2 r.txt a (b) c\n", "/d", 1000, steps, error)) << error;
    EXPECT_EQ(steps.back().type, SStep::Answer);
    EXPECT_EQ(steps.back().address, 0x460200u);
    EXPECT_EQ(steps.back().file, "/d/r.txt");
    EXPECT_EQ(steps.back().pattern, "a (b) c");
}

TEST_F(HostSessionTest, RefusedWriteIsNotHeldAndCloseIsClean)
{
    // Six bytes with the newline, the size that both the wait pattern and the expected "Write"
    // line name.
    File("w.txt", "event\n");
    // The plug-in's own identifier as destination is refused by the module;
    // the host must not wait for that buffer to come back.
    ASSERT_EQ(Run("write 0x460000 w.txt\nwrite device:3,sub:17 w.txt\nwait log 6 bytes for device 3\n"), ExitClean)
        << output;
    EXPECT_NE(output.find("Write 0x00460000 " + dir + "/w.txt (6 bytes): returned 0, not accepted"),
              std::string::npos)
        << output;
    // This message would appear if the refused buffer were counted among those the module still
    // has to return.
    EXPECT_EQ(output.find("never given back"), std::string::npos) << output;
    EXPECT_NE(output.find("Unload returned 0"), std::string::npos);
}

TEST_F(HostSessionTest, ModuleThatCannotBeLoaded)
{
    // Two ways to fail: a path that does not exist, and a file that exists but is no shared
    // library. The output check at the end sees the second run.
    SHostOptions o;
    o.module = dir + "/missing.so";
    EXPECT_EQ(Run("", o), ExitModuleNotLoadable);
    File("not-a-module.so", "text");
    o.module = dir + "/not-a-module.so";
    EXPECT_EQ(Run("", o), ExitModuleNotLoadable);
    EXPECT_NE(output.find("cannot load"), std::string::npos) << output;
}

TEST(ReadXml, KindRootAndIndentFromOneParse)
{
    auto record = [](const std::string& xml) {
        SReceivedRecord r;
        r.kind = RecordKind::Document;
        // The bytes are stored without a terminating NUL, so the parser has to go by the length.
        r.data.assign(xml.begin(), xml.end());
        return r;
    };
    std::string kind, text, root;
    ASSERT_TRUE(ReadXml(record("<?xml ?><Orvedo><Devices B=\"1\"/></Orvedo>"), true, kind, text, root));
    EXPECT_NE(text.find("<Orvedo>\n    <Devices B=\"1\"/>"), std::string::npos) << text;
    EXPECT_EQ(kind, "description");
    EXPECT_EQ(root, "Orvedo");

    // Cleared so that an empty text after the next call is the work of that call. The root here is
    // not Orvedo, yet the kind still follows from the first child, and the root name is handed out
    // separately.
    text.clear();
    ASSERT_TRUE(ReadXml(record("<Other><Modules/></Other>"), false, kind, text, root));
    EXPECT_EQ(kind, "announcement");
    EXPECT_EQ(root, "Other");
    EXPECT_TRUE(text.empty()) << "quiet: not printed";

    // An unclosed root fails the parse: the kind falls back to "document" and the text carries the
    // parser's message in place of the indented XML.
    EXPECT_FALSE(ReadXml(record("<Orvedo>"), true, kind, text, root));
    EXPECT_EQ(kind, "document");
    EXPECT_FALSE(text.empty()) << "the parser's message";
}
