/*
 * Checks how camera replies, host commands and host XML change the preset and pattern tables, from
 * parsing a single line up to the requests the controller queues. The controller tests run against
 * a device that records requests; a test answers one by index or name and then looks at the
 * tables, the log and the requests that followed. Recorded requests stay answerable until the list
 * is cleared, so one handler can be fed several replies, and clearing makes the indexes start at 0
 * again. Pattern numbers differ between camera and host by one while the camera's first pattern is
 * "apple peel".
 */
#include "PtzTestKit.h"

#include <gtest/gtest.h>

using namespace ptztest;

namespace
{

// Presets() and Patterns() show the tables with camera numbers, while PatternsXml() shows the
// host's view, in which the apple peel pattern is left out and the others move down by one.
class PtzMarksTest : public PtzFixture
{
protected:
    const std::map<int, std::string>& Presets() const { return control->GetPresets().GetMarks(); }
    const std::map<int, std::string>& Patterns() const { return control->GetPatterns().GetMarks(); }
    std::string PatternsXml()
    {
        TiXmlElement element("Patterns");
        control->GetPatterns().WriteXml(&element);
        return Print(element);
    }
    // The name is URL-encoded as in a request; the table stores it decoded.
    void ExecuteSet(int number, const std::string& encodedName) { control->GetPresets().Set(number, encodedName); }
    // Fills the preset table through the last preset read, then clears the requests so that the
    // next one queued has index 0.
    void PresetsRead(const std::string& reply)
    {
        device.AnswerLast("GotoPresetMark", reply);
        device.requests.clear();
    }
};

// The id takes digits alone, so a sign, a space, no digits or a value beyond int refuses the line,
// while leading zeros are fine. The name is all that follows "name=", commas included, and may be
// empty.
TEST(PtzMarkLines, Table)
{
    struct Case
    {
        const char* line;
        bool ok;
        int number;
        const char* name;
    } cases[] = {
        {"id=1,name=Door", true, 1, "Door"},
        {"id=4,name=a,b", true, 4, "a,b"},
        {"id=7,name=", true, 7, ""},
        {"id=007,name=x", true, 7, "x"},
        {"id=-1,name=x", false, 0, ""},
        {" id=1,name=x", false, 0, ""},
        {"id=1 ,name=x", false, 0, ""},
        {"id=,name=x", false, 0, ""},
        {"id=99999999999,name=x", false, 0, ""}, // beyond int
        {"name=x", false, 0, ""},
    };
    for (const Case& c : cases)
    {
        int number = 0;
        std::string name;
        EXPECT_EQ(ParseMarkLine(c.line, &number, &name), c.ok) << c.line;
        if (c.ok)
        {
            EXPECT_EQ(number, c.number) << c.line;
            EXPECT_EQ(name, c.name) << c.line;
        }
    }
    int number = 0;
    std::string name;
    // The limit is inclusive: a name of kMaxPtzMarkName characters passes, one more refuses the
    // line instead of cutting the name.
    EXPECT_FALSE(ParseMarkLine("id=1,name=" + std::string(kMaxPtzMarkName + 1, 'n'), &number, &name));
    EXPECT_TRUE(ParseMarkLine("id=1,name=" + std::string(kMaxPtzMarkName, 'n'), &number, &name));
}

TEST(PtzMarkLists, ReadReplies)
{
    // The old entry 9 has to vanish, because a readable list replaces the table instead of adding
    // to it. The junk line is skipped, and of the two lines for id 1 the later one wins.
    std::map<int, std::string> marks{{9, "old"}};
    const char reply[] = "id=1,name=Door\r\nid=4,name=a,b\r\njunk\r\nid=1,name=Front door\r\n";
    EXPECT_TRUE(HandleMarkList(reply, sizeof(reply), &marks));
    EXPECT_EQ(marks, (std::map<int, std::string>{{1, "Front door"}, {4, "a,b"}}));
    // One byte: an empty list.
    EXPECT_FALSE(HandleMarkList("", 1, &marks));
    EXPECT_TRUE(marks.empty());
    // Lines but no mark line: unreadable, the table stays.
    marks[2] = "x";
    const char none[] = "Error [12] busy\r\n";
    bool unreadable = false;
    EXPECT_FALSE(HandleMarkList(none, sizeof(none), &marks, &unreadable));
    EXPECT_TRUE(unreadable);
    EXPECT_EQ(marks, (std::map<int, std::string>{{2, "x"}}));
    // A blank line counts as an empty list, not as an unreadable one: the flag left true by the
    // call before is set back to false and the table is emptied.
    EXPECT_FALSE(HandleMarkList("\r\n", 3, &marks, &unreadable));
    EXPECT_FALSE(unreadable);
    EXPECT_TRUE(marks.empty());
    // The reply ends at its length and at a zero.
    const char cut[] = "id=1,name=A\r\nid=2,name=B";
    // 13 is the length of "id=1,name=A" (11) with its line end (2), so the second mark lies beyond
    // the given length.
    EXPECT_TRUE(HandleMarkList(cut, 13, &marks));
    EXPECT_EQ(marks.size(), 1u);
    const char early[] = "id=1,name=A\0id=2,name=B";
    EXPECT_TRUE(HandleMarkList(early, sizeof(early), &marks));
    EXPECT_EQ(marks.size(), 1u);
}

TEST(PtzMarkLists, CameraFloodIsBounded)
{
    std::string reply;
    // Sends 50 distinct ids more than the table may hold; the surplus is dropped, yet the reply
    // still counts as read.
    for (int i = 0; i < kMaxPtzMarks + 50; ++i)
        reply += "id=" + std::to_string(i) + ",name=p\r\n";
    std::map<int, std::string> marks;
    EXPECT_TRUE(HandleMarkList(reply.c_str(), static_cast<unsigned>(reply.size() + 1), &marks));
    EXPECT_EQ(marks.size(), static_cast<std::size_t>(kMaxPtzMarks));
    // An overlong line is dropped whole, the next one is still read.
    reply = "id=1,name=" + std::string(100000, 'x') + "\r\nid=2,name=ok\r\n";
    EXPECT_TRUE(HandleMarkList(reply.c_str(), static_cast<unsigned>(reply.size() + 1), &marks));
    EXPECT_EQ(marks, (std::map<int, std::string>{{2, "ok"}}));
}

TEST_F(PtzMarksTest, ExplainSetsMaximumAndReadsMarks)
{
    Make("5");
    Configure(FullPtzReply());
    EXPECT_EQ(device.requests.size(), 0u);
    // Queue the explain requests again and keep them.
    Feed(FullPtzReply());
    // Index 0 is the preset request and index 1 the pattern request; the Answer calls below rely
    // on this order.
    ASSERT_EQ(device.Names(), (std::vector<std::string>{"ExplainPresets", "ExplainPatterns"}));
    EXPECT_TRUE(device.Answer(0, "Count=12\r\n"));
    EXPECT_TRUE(log.Has("25 cam1: Max PTZ marks on camera: 12"));
    EXPECT_EQ(control->GetPresets().GetMaxCount(), 12);
    ASSERT_EQ(device.Last().name, "ReadMarks");
    EXPECT_EQ(device.Last().url, "Kalo/presets.cgi?action=read&ImageSourceId=5");
    EXPECT_TRUE(device.Answer(device.requests.size() - 1, "id=2,name=Two\r\n"));
    EXPECT_EQ(Presets(), (std::map<int, std::string>{{2, "Two"}}));

    // Baseline for the replies below, where the count shows whether another read was queued.
    const std::size_t before = device.requests.size();
    // A first line that does not match keeps the maximum and reads again.
    EXPECT_FALSE(device.Answer(0, "Counted=3\r\nCount=4\r\n"));
    EXPECT_EQ(control->GetPresets().GetMaxCount(), 12);
    EXPECT_EQ(device.requests.size(), before + 1);
    // Count=0 (unchanged): no read.
    EXPECT_FALSE(device.Answer(1, "Count=0\r\n"));
    EXPECT_EQ(control->GetPatterns().GetMaxCount(), 0);
    EXPECT_EQ(device.requests.size(), before + 1);
    // Too short: nothing.
    EXPECT_FALSE(device.Answer(0, ""));
    EXPECT_EQ(device.requests.size(), before + 1);
}

TEST_F(PtzMarksTest, UnreadablePresetListKeepsThePresets)
{
    // A copy of the handler of the first preset read, used for three replies in turn: a list, an
    // error text that must leave the table alone, and an empty reply that clears it.
    const ipcam::ReplyHandler read = device.requests.at(0).handler;
    EXPECT_TRUE(Reply(read, "id=3,name=Door\r\n"));
    EXPECT_FALSE(Reply(read, "Error [500] try later\r\n"));
    EXPECT_EQ(Presets(), (std::map<int, std::string>{{3, "Door"}}));
    EXPECT_TRUE(log.Has("50 cam1: Unreadable PTZ mark list 'Error [500] try later'; the marks are kept."));
    EXPECT_FALSE(Reply(read, ""));
    EXPECT_TRUE(Presets().empty());
}

TEST_F(PtzMarksTest, UnusableCountKeepsState)
{
    Configure(FullPtzReply());
    Feed(FullPtzReply());
    device.Answer(0, "Count=5\r\n");
    const std::size_t before = device.requests.size();
    // The first count does not fit an int; the second does but is still refused. Both leave the
    // maximum at 5 and queue no read.
    for (const char* reply : {"Count=99999999999\r\n", "Count=2000\r\n"})
    {
        EXPECT_FALSE(device.Answer(0, reply)) << reply;
        EXPECT_EQ(control->GetPresets().GetMaxCount(), 5) << reply;
        EXPECT_EQ(device.requests.size(), before) << reply;
    }
    EXPECT_TRUE(log.Has("50 cam1: Unusable PTZ mark count '2000' from camera."));
}

TEST_F(PtzMarksTest, PresetSet)
{
    PresetsRead("id=3,name=Door\r\n");
    // The rows run in order on one table, so each starts from the names its predecessors stored.
    // An empty name for a known preset sends the stored name again, encoded: "Back door" goes out
    // as Back%20door. An unknown number with a name becomes a Create without the number, and
    // without a name nothing is sent. A null storedAfter skips the table check.
    struct Case
    {
        int number;
        const char* encodedName;
        const char* url; // empty: no request
        const char* storedAfter;
    } cases[] = {
        {3, "Door", "", "Door"},
        {3, "Gate", "Kalo/presets.cgi?action=Update&id=3&name=Gate", "Gate"},
        {3, "", "Kalo/presets.cgi?action=Update&id=3&name=Gate", "Gate"},
        {3, "Back%20door", "Kalo/presets.cgi?action=Update&id=3&name=Back%20door", "Back door"},
        {3, "", "Kalo/presets.cgi?action=Update&id=3&name=Back%20door", "Back door"},
        {8, "", "", nullptr},
        {8, "New", "Kalo/presets.cgi?action=Create&name=New", nullptr},
    };
    for (const Case& c : cases)
    {
        device.requests.clear();
        ExecuteSet(c.number, c.encodedName);
        if (*c.url == '\0')
            EXPECT_TRUE(device.requests.empty()) << c.number << " " << c.encodedName;
        else
        {
            ASSERT_EQ(device.requests.size(), 1u) << c.encodedName;
            EXPECT_EQ(device.requests[0].url, c.url);
        }
        // No reply has been given at this point, so an update changes the table as soon as it is
        // queued.
        if (c.storedAfter)
        {
            EXPECT_EQ(Presets().at(3), c.storedAfter);
        }
    }
    EXPECT_TRUE(log.Has("25 cam1: Create Preset 8,New"));
    EXPECT_EQ(Presets().count(8), 0u) << "the camera assigns numbers";
    // The reply re-reads the presets.
    device.requests.clear();
    Make("");
    PresetsRead("id=3,name=Door\r\n");
    ExecuteSet(3, "Gate");
    // Answers the update, which is index 0 because PresetsRead cleared the list. The false result
    // does not prevent the new preset read.
    EXPECT_FALSE(device.Answer(0, "OK\r\n"));
    EXPECT_TRUE(log.Has("25 cam1: Got response UpdateCamPreset"));
    EXPECT_EQ(device.Last().name, "GotoPresetMark");
}

TEST_F(PtzMarksTest, NoPresetsStoredWithoutADeviceName)
{
    PresetsRead("id=3,name=Door\r\n");
    // Covers both paths: 3 is a known preset and would be an update, 9 is unknown and would be a
    // create.
    device.name.clear();
    ExecuteSet(3, "Gate");
    ExecuteSet(9, "New");
    EXPECT_TRUE(device.requests.empty());
}

TEST_F(PtzMarksTest, PatternApplePeel)
{
    // Index 1 is the pattern read queued at the start. The handler is copied because the request
    // list is cleared before it is used again.
    const ipcam::ReplyHandler read = device.requests.at(1).handler;
    EXPECT_TRUE(Reply(read, "id=1,name=apple peel\r\nid=2,name=Fence\r\n"));
    EXPECT_TRUE(control->GetPatterns().IsApplePeel());
    Feed(FullPtzReply());
    // The camera's 8 patterns include the apple peel one, so the host is told 7, and Fence, number
    // 2 on the camera, becomes number 1.
    device.AnswerLast("ExplainPatterns", "Count=8\r\n");
    EXPECT_EQ(PatternsXml(), "<Patterns ApplePeel=\"1\" MaxPatterns=\"7\"><Pattern Number=\"1\" Name=\"Fence\" /></Patterns>");

    device.requests.clear();
    Command("<Input Opcode=\"69\" Parm=\"2\"/>");
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/patterns.cgi?action=Play&id=3"}));
    EXPECT_TRUE(log.Has("0 cam1: Play pattern 3"));
    device.requests.clear();
    // Host pattern 2 is camera pattern 3. The old recording is deleted before the new one begins,
    // and the default name carries the host's number: "Pattern 2" under id 3.
    Command("<Input Opcode=\"70\" Parm=\"2\"/>");
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/patterns.cgi?action=Delete&id=3",
                                                       "Kalo/patterns.cgi?action=BeginRecord&id=3&name=Pattern%202"}));
    EXPECT_TRUE(device.Answer(1, "id=3,name=Pattern 2\r\n"));
    EXPECT_EQ(Patterns().at(3), "Pattern 2");

    // Case matters.
    EXPECT_TRUE(Reply(read, "id=1,name=Apple Peel\r\nid=2,name=Fence\r\n"));
    // Without the flag the numbers are not shifted, so the host sees both patterns under their
    // camera numbers and the full maximum of 8.
    EXPECT_FALSE(control->GetPatterns().IsApplePeel());
    EXPECT_EQ(PatternsXml(), "<Patterns ApplePeel=\"0\" MaxPatterns=\"8\"><Pattern Number=\"1\" Name=\"Apple Peel\" />"
                             "<Pattern Number=\"2\" Name=\"Fence\" /></Patterns>");
    // Unchanged list and flag: still accepted lines, so true.
    EXPECT_TRUE(Reply(read, "id=1,name=Apple Peel\r\n"));
    EXPECT_FALSE(Reply(read, ""));
}

TEST_F(PtzMarksTest, PatternRequestsCarryTheImageSource)
{
    Make("2");
    device.requests.clear();
    Command("<Input Opcode=\"69\" Parm=\"4\"/>"); // no support bit: ignored
    EXPECT_TRUE(device.requests.empty());
    // The capability reply turns pattern support on; the same Play command that was ignored above
    // is accepted below. The clear then drops the requests this reply queued.
    Feed(FullPtzReply());
    device.requests.clear();
    Command("<Input Opcode=\"70\" Parm=\"4\"/>");
    Command("<Input Opcode=\"71\" Parm=\"0\"/>");
    Command("<Input Opcode=\"69\" Parm=\"4\"/>");
    EXPECT_EQ(device.Urls(),
              (std::vector<std::string>{"Kalo/patterns.cgi?action=Delete&id=4",
                                        "Kalo/patterns.cgi?action=BeginRecord&id=4&name=Pattern%204&ImageSourceId=2",
                                        "Kalo/patterns.cgi?action=EndRecord&ImageSourceId=2",
                                        "Kalo/patterns.cgi?action=Play&id=4&ImageSourceId=2"}));
    // Index 2 is the EndRecord request, after Delete and BeginRecord, and its reply is the one
    // handed to the device's check.
    device.Answer(2, "OK\r\n");
    EXPECT_EQ(device.checked, (std::vector<std::string>{"EndRecord"}));
}

TEST_F(PtzMarksTest, HostPatternsElement)
{
    EXPECT_TRUE(Apply("<PTZ><Patterns ApplePeel=\"1\" MaxPatterns=\"4\"><Pattern Number=\"1\" Name=\"Loop\"/>"
                      "<Pattern Number=\"2\"/><Pattern Name=\"no number\"/></Patterns></PTZ>"));
    // With ApplePeel set, entry 1 is filled in and host numbers move up by one: Loop goes from 1
    // to 2, the nameless pattern from 2 to 3, and the maximum from 4 to 5. The pattern without a
    // number is skipped.
    EXPECT_EQ(Patterns(), (std::map<int, std::string>{{1, "apple peel"}, {2, "Loop"}, {3, ""}}));
    EXPECT_EQ(control->GetPatterns().GetMaxCount(), 5);
    EXPECT_EQ(PatternsXml(), "<Patterns ApplePeel=\"1\" MaxPatterns=\"4\"><Pattern Number=\"1\" Name=\"Loop\" />"
                             "<Pattern Number=\"2\" Name=\"\" /></Patterns>");
    // Numbers without a camera number are refused.
    EXPECT_TRUE(Apply("<PTZ><Patterns><Pattern Number=\"2147483647\" Name=\"x\"/><Pattern Number=\"-3\" "
                      "Name=\"y\"/></Patterns></PTZ>"));
    // 2147483647 is the largest int, so adding one for the apple peel shift would overflow, and -3
    // would become -2. The three earlier entries stay, although the second element does not list
    // them.
    EXPECT_EQ(Patterns().size(), 3u);
}

} // namespace
