// The event-stream parser in its three dialects: what one chunk yields, the
// carry-over of unfinished documents, split invariance, the age rule and the
// bounded carry-over store.

#include "MetadataTestKit.h"

#include "events/metadata/MetadataStreamParser.h"

#include <functional>
#include <map>

using namespace metadatatest;
using kalo3::analytics::CameraRuleParameters;

namespace
{

const std::string CRLF = "\r\n";

// Each value picks one parser in Parse. Stream documents end with CR LF, Frames documents begin
// with an XML declaration, and Alarm text is searched for entries.
enum EMode
{
    Stream,
    Frames,
    Alarm
};

// What a sequence of chunks told: accumulated over the chunks as the input,
// the device and the processor see them.
struct SOutcome
{
    int lastMotion = 0;
    bool startSeen = false;
    bool heartbeat = false;
    int64_t maxLatency = 0;
    std::map<int, int> inputs;
    std::vector<std::string> analytics;
    // Kept for inspection but left out of the comparison below, because the codes depend on the
    // cutting: a chunk that ends inside a document gives 4 where the whole text gives 0.
    std::vector<int> results;

    bool operator==(const SOutcome& o) const
    {
        return lastMotion == o.lastMotion && startSeen == o.startSeen && heartbeat == o.heartbeat &&
               maxLatency == o.maxLatency && inputs == o.inputs && analytics == o.analytics;
    }
};

// Lets a failed comparison print both outcomes readably; googletest picks this operator up by
// itself.
std::ostream& operator<<(std::ostream& out, const SOutcome& o)
{
    out << "motion " << o.lastMotion << " start " << o.startSeen << " hb " << o.heartbeat << " age " << o.maxLatency
        << " inputs";
    for (const auto& i : o.inputs)
        out << " " << i.first << "=" << i.second;
    out << " analytics";
    for (const auto& a : o.analytics)
        out << " " << a;
    return out;
}

class MetadataStreamParserTest : public ProcessorTest
{
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        // Zone rules of input 0, so that motion zones leave analytic events.
        std::vector<CameraRuleParameters> zones;
        // Zones 1 to 3 get a rule each. Motion in another zone still sets the motion state but has
        // no rule to raise an event, which is why the tests below compare events for these three
        // alone.
        for (int n = 1; n <= 3; ++n)
            zones.emplace_back(kalo3::analytics::EngineObjectTrackingV1, kalo3::analytics::RuleMotion,
                               "Zone_" + std::to_string(n), "Zone_" + std::to_string(n));
        m_processor.SetMotionZoneRules(zones, Key());
    }

    // The alarm parser takes neither the input key nor the heartbeat switch, so the heartbeat
    // argument has no effect in that mode.
    int Parse(EMode mode, const std::string& chunk, SMetadataEventState& state, bool heartbeat = true)
    {
        switch (mode)
        {
        case Stream:
            return ParseMetadataStream(state, chunk.data(), static_cast<unsigned>(chunk.size()), m_buffer, Key(),
                                       heartbeat);
        case Frames:
            return ParseMetadataFrames(state, chunk.data(), static_cast<unsigned>(chunk.size()), m_buffer, Key(),
                                       heartbeat);
        default: return ParseAlarmText(state, chunk.data(), static_cast<unsigned>(chunk.size()), m_buffer);
        }
    }

    SOutcome Feed(EMode mode, const std::vector<std::string>& chunks)
    {
        // The kept text and the recorded events are cleared here, but m_processor is not replaced.
        // A recording fed again must therefore give the same events even when the previous round
        // ended with a zone still in motion.
        SOutcome out;
        m_buffer.Reset();
        m_observer.events.clear();
        for (const std::string& chunk : chunks)
        {
            // A new state per chunk, as a caller reading chunk by chunk would have it. Text
            // carried between chunks sits in m_buffer, and the merging below rebuilds the outcome
            // of the whole stream.
            SMetadataEventState state(1, &m_processor);
            out.results.push_back(Parse(mode, chunk, state));
            // 0 means the chunk told nothing about motion, so it must not wipe out what an earlier
            // chunk reported.
            if (state.m_motionState != 0)
                out.lastMotion = state.m_motionState;
            out.startSeen = out.startSeen || state.m_motionStarted;
            out.heartbeat = out.heartbeat || state.m_heartbeat;
            out.maxLatency = std::max(out.maxLatency, state.m_maxLatencySeconds);
            // A later chunk overrides an earlier one for the same input, just as a later document
            // does within one chunk.
            for (const auto& i : state.m_inputStates)
                out.inputs[i.first] = i.second;
        }
        // Written as rule id, colon, state: "0:1" is rule 0 starting and "0:0" the same rule
        // ending. Order counts in the comparison.
        for (const SAnalyticEvent& e : m_observer.events)
            out.analytics.push_back(std::to_string(e.ruleId) + ":" + std::to_string(e.state));
        return out;
    }

    // The text fed whole and split once at every byte gives the same outcome.
    void ExpectSplitInvariance(EMode mode, const std::string& text)
    {
        const SOutcome whole = Feed(mode, {text});
        // Starts at 1 and stops before the end so that neither piece is empty; an empty chunk has
        // a result of its own.
        for (size_t cut = 1; cut < text.size(); ++cut)
        {
            const SOutcome split = Feed(mode, {text.substr(0, cut), text.substr(cut)});
            ASSERT_EQ(whole, split) << "cut at byte " << cut;
        }
        // And in three pieces around every document boundary area.
        for (size_t cut = 1; cut + 7 < text.size(); cut += 7)
        {
            const SOutcome split = Feed(mode, {text.substr(0, cut), text.substr(cut, 7), text.substr(cut + 7)});
            ASSERT_EQ(whole, split) << "cuts at " << cut << " and " << cut + 7;
        }
        // Feed clears the store at its start, so this sees what the last three-piece round left
        // behind.
        EXPECT_TRUE(m_buffer.Empty()) << "a finished stream keeps nothing";
    }

    MetadataCarryOverBuffer m_buffer;
};

TEST_F(MetadataStreamParserTest, StreamModeChunksTable)
{
    // One row is one chunk fed to an empty store. The result reports the trouble met in the chunk,
    // while the other columns show that good documents beside the bad one were still read.
    struct SCase
    {
        const char* name;
        std::string chunk;
        int result;
        int motion;
        bool startSeen;
        bool kept;
    };
    // The line end decides between keeping and skipping: a cut document without CR LF waits for
    // its rest with code 4, while the same kind of text followed by CR LF can no longer be
    // completed and is dropped with code 2. In the row with start and end, motion is 2 but
    // startSeen stays true, so a start overtaken within its own chunk is not lost. A bad mask
    // gives 3, yet its motion still counts.
    const SCase cases[] = {
        {"only CR LF", CRLF, 4, 0, false, false},
        {"motion start", MotionStart() + CRLF, 0, 1, true, false},
        {"start then end in one chunk", MotionStart() + CRLF + MotionEnd() + CRLF, 0, 2, true, false},
        {"health document", "<Health Status=\"ok\"></Health>" + CRLF, 0, 0, false, false},
        {"cut document is kept", MotionStart().substr(0, 40), 4, 0, false, true},
        {"cut inside the first tag", "<Notifica", 4, 0, false, true},
        {"finished line without closing tag skipped, next read",
         "<NotificationMessage><Motion/>" + CRLF + MotionEnd() + CRLF, 2, 2, false, false},
        {"bad document skipped, next read", "<NotificationMessage><x></NotificationMessage>" + CRLF + MotionStart() + CRLF,
         2, 1, true, false},
        {"bad motion mask", Notification("<Motion><MotionMask Value=\"w2,h2,xZZ\"/></Motion>") + CRLF, 3, 1, true,
         false},
        {"unknown line", "hello" + CRLF, 4, 0, false, false},
    };
    for (const SCase& c : cases)
    {
        // Some rows leave text in the store, which would otherwise be put in front of the next
        // row's chunk.
        m_buffer.Reset();
        SMetadataEventState state(1, &m_processor);
        EXPECT_EQ(Parse(Stream, c.chunk, state), c.result) << c.name;
        EXPECT_EQ(state.m_motionState, c.motion) << c.name;
        EXPECT_EQ(state.m_motionStarted, c.startSeen) << c.name;
        EXPECT_EQ(!m_buffer.Empty(), c.kept) << c.name;
    }
}

TEST_F(MetadataStreamParserTest, EmptyInputChangesNothingInEveryMode)
{
    for (EMode mode : {Stream, Frames, Alarm})
    {
        SMetadataEventState state(1, &m_processor);
        // 7 is a value the other tests never see as a motion state, so it shows whether the parser
        // touched the state before turning the empty chunk down.
        state.m_motionState = 7;
        EXPECT_EQ(Parse(mode, std::string(), state), 2);
        EXPECT_EQ(state.m_motionState, 7);
    }
}

TEST_F(MetadataStreamParserTest, NotificationContents)
{
    SMetadataEventState state(1, &m_processor);
    // Of the four inputs two leave an entry: 2 is Closed and gives 2, and 3 has an unknown state
    // word and gives 0. The input "x" has no number and input 4 has no state, so neither appears.
    // The 8 by 2 mask is 16 bits, hence the two bytes F0 and 0F.
    const std::string doc =
        Notification("<Motion><ImageSourceId Value=\"7\"/><MotionMask Value=\"w8,h2,xF00F\"/></Motion>"
                     "<DIO><Input Value=\"2\"><State Value=\"Closed\"/></Input>"
                     "<Input Value=\"x\"><State Value=\"Open\"/></Input>"
                     "<Input Value=\"3\"><State Value=\"Half\"/></Input><Input Value=\"4\"/></DIO><Heartbeat/>");
    EXPECT_EQ(Parse(Stream, doc + CRLF, state), 0);
    EXPECT_EQ(state.m_imageSourceId, "7");
    EXPECT_EQ(state.m_motionMask.bytes, (std::vector<uint8_t>{0xF0, 0x0F}));
    EXPECT_EQ(state.m_inputStates, (std::map<int, int>{{2, 2}, {3, 0}}));
    EXPECT_TRUE(state.m_heartbeat);

    SMetadataEventState off(1, &m_processor);
    Parse(Stream, doc + CRLF, off, false);
    EXPECT_FALSE(off.m_heartbeat) << "heartbeats are looked for only when enabled";
}

TEST_F(MetadataStreamParserTest, MotionZoneNumbersWithinOneTo65535)
{
    // Replaces the three zone rules with a single one at the upper bound. This makes wrapping
    // visible: -1 cut down to 16 bits would be 65535, the one zone that can raise an event here.
    m_processor.SetMotionZoneRules({CameraRuleParameters(kalo3::analytics::EngineObjectTrackingV1,
                                                         kalo3::analytics::RuleMotion, "Zone_65535", "Zone_65535")},
                                   Key());
    for (const char* zone : {"0", "65536", "-1", "abc"})
    {
        SMetadataEventState state(1, &m_processor);
        Parse(Stream, Notification(std::string("<Motion><ZoneId Value=\"") + zone + "\"/></Motion>") + CRLF, state);
    }
    EXPECT_TRUE(m_observer.events.empty());
    SMetadataEventState state(1, &m_processor);
    Parse(Stream, Notification("<Motion><ZoneId Value=\"65535\"/></Motion>") + CRLF, state);
    ASSERT_EQ(m_observer.events.size(), 1u);
    EXPECT_EQ(m_observer.events[0].state, 1u);
}

// Zone and input numbers are the leading number of the text (strtol's blanks
// and sign, text after the digits ignored) within 1..65535; the alarm text's
// input numbers are its one to nine digits.
TEST_F(MetadataStreamParserTest, ZoneAndInputNumberTexts)
{
    // The number column is what remains after the range check. "0x10" reads as 0 and stops at the
    // x, so it is out of range; "+ 1" has a blank after the sign and so no digits; twenty nines
    // overflow and are not clamped into the range; leading zeros do not count against the length.
    const struct
    {
        const char* text;
        int number; // 0: not read
    } cases[] = {{"", 0},     {" 2", 2},     {"\v\f\t 3", 3}, {"+2", 2}, {"-1", 0}, {"-0", 0},
                 {"0", 0},    {"1", 1},      {"2x", 2},          {"3 4", 3}, {"0x10", 0}, {"x1", 0},
                 {"+ 1", 0},  {"65535", 65535}, {"65536", 0},    {"99999999999999999999", 0},
                 {"-99999999999999999999", 0}, {"00000000000000000000003", 3}};
    // Each zone's start event, as its plain number gives it.
    std::map<int, std::vector<std::string>> zoneEvents;
    // Collects the expected events first, from plain numbers, so that the table needs no rule ids
    // of its own. The end sent after each start leaves the zone at rest for the rows that start it
    // again.
    for (int zone = 1; zone <= 3; ++zone)
    {
        m_observer.events.clear();
        SMetadataEventState start(1, &m_processor), end(1, &m_processor);
        Parse(Stream, MotionStart(zone) + CRLF, start);
        for (const SAnalyticEvent& e : m_observer.events)
            zoneEvents[zone].push_back(std::to_string(e.ruleId) + ":" + std::to_string(e.state));
        Parse(Stream, MotionEnd(zone) + CRLF, end);
        ASSERT_EQ(zoneEvents[zone].size(), 1u) << zone;
    }
    for (const auto& c : cases)
    {
        const std::string zone = std::string("<ZoneId Value=\"") + c.text + "\"/>";
        m_observer.events.clear();
        SMetadataEventState start(1, &m_processor);
        Parse(Stream, Notification("<Motion>" + zone + "</Motion>") + CRLF, start);
        std::vector<std::string> events;
        for (const SAnalyticEvent& e : m_observer.events)
            events.push_back(std::to_string(e.ruleId) + ":" + std::to_string(e.state));
        // Several rows name the same zone, such as " 2", "+2" and "2x", so the motion is ended
        // before the next row starts it.
        SMetadataEventState end(1, &m_processor);
        Parse(Stream, Notification("<MotionEnd>" + zone + "</MotionEnd>") + CRLF, end);
        // 65535 falls through both branches because it has no rule in this test; its reading is
        // checked through the input below.
        if (c.number >= 1 && c.number <= 3)
        {
            EXPECT_EQ(events, zoneEvents[c.number]) << '"' << c.text << '"';
        }
        else if (c.number == 0)
        {
            EXPECT_TRUE(events.empty()) << '"' << c.text << '"';
        }

        // The same text now stands as an input number, which follows the same rule but needs no
        // analytics rule to show up.
        SMetadataEventState input(1, &m_processor);
        Parse(Stream,
              Notification(std::string("<DIO><Input Value=\"") + c.text + "\"><State Value=\"Open\"/></Input></DIO>") +
                  CRLF,
              input);
        const std::map<int, int> inputs =
            c.number == 0 ? std::map<int, int>{} : std::map<int, int>{{c.number, MetadataInputOpen}};
        EXPECT_EQ(input.m_inputStates, inputs) << '"' << c.text << '"';
    }

    // The alarm dialect is stricter about form and looser about range: no sign, blank or trailing
    // text is accepted, but 0 is a valid number here. Nine digits at most also means the number
    // fits a 32-bit int.
    const struct
    {
        const char* digits;
        bool entry;
        int number;
    } alarms[] = {{"", false, 0},  {"0", true, 0},   {"007", true, 7},  {"999999999", true, 999999999},
                  {"1234567890", false, 0}, {"+1", false, 0}, {" 1", false, 0}, {"-1", false, 0},
                  {"1x", false, 0}, {"0x10", false, 0}};
    for (const auto& a : alarms)
    {
        SMetadataEventState state(1, &m_processor);
        Parse(Alarm, std::string("{\"external_alarm_input") + a.digits + "\":[\"on\"]}", state);
        const std::map<int, int> inputs =
            a.entry ? std::map<int, int>{{a.number, MetadataInputOn}} : std::map<int, int>{};
        EXPECT_EQ(state.m_inputStates, inputs) << '"' << a.digits << '"';
    }
}

TEST_F(MetadataStreamParserTest, MotionAndInputsAreReadWithoutAnalyticsProcessor)
{
    // With a null processor there are no zone events, but the motion state and the inputs are
    // filled from the same documents.
    SMetadataEventState state(1, nullptr);
    Parse(Stream, MotionStart(2) + CRLF + Input(1, "Open") + CRLF, state);
    EXPECT_EQ(state.m_motionState, 1);
    EXPECT_EQ(state.m_inputStates, (std::map<int, int>{{1, 1}}));
}

TEST_F(MetadataStreamParserTest, AgeRuleAt120And121Seconds)
{
    struct SCase
    {
        int64_t age;
        std::string extra;
        int result;
    };
    // 120 seconds still counts as current and 121 does not. With an old time and a bad mask
    // together, 3 wins over 1. A time 30 seconds ahead of the clock gives age 0, not a negative
    // one.
    const SCase cases[] = {{120, "", 0}, {121, "", 1}, {121, "<Motion><MotionMask Value=\"bad\"/></Motion>", 3},
                           {-30, "", 0}};
    for (const SCase& c : cases)
    {
        SMetadataEventState state(1, &m_processor);
        EXPECT_EQ(Parse(Stream, Notification(c.extra, Iso(c.age)) + CRLF, state), c.result) << c.age;
        // The age is recorded below the limit too: the row of 120 seconds gives code 0 and a
        // latency of 120.
        EXPECT_EQ(state.m_maxLatencySeconds, c.age > 0 ? c.age : 0);
    }
    SMetadataEventState missing(1, &m_processor);
    EXPECT_EQ(Parse(Stream, "<NotificationMessage></NotificationMessage>" + CRLF, missing), 0)
        << "a missing UTCTime counts as current";
}

// A recorded stream of every kind of document, in each dialect.
std::string StreamRecording()
{
    // The order matters for the expected outcome: input 1 goes from Closed to Open, so a parser
    // that kept the first value would show. The heartbeat alone carries an old time, 130 seconds,
    // and zone 2 is started and never ended.
    return MotionStart(1) + CRLF + Input(1, "Closed") + CRLF + "<Health><Cpu Value=\"3\"/></Health>" + CRLF +
           Notification("<Heartbeat/>", Iso(130)) + CRLF + MotionEnd(1) + CRLF + Input(1, "Open") + CRLF +
           MotionStart(2) + CRLF + Input(2, "Closed") + CRLF;
}

TEST_F(MetadataStreamParserTest, StreamModeSplitAtEveryByteGivesTheSameEvents)
{
    const SOutcome whole = Feed(Stream, {StreamRecording()});
    // Zone 2 starts after zone 1 has ended, so the last motion is a start. The three analytic
    // events are the start and end of zone 1 and the start of zone 2.
    EXPECT_EQ(whole.lastMotion, 1);
    EXPECT_EQ(whole.inputs, (std::map<int, int>{{1, 1}, {2, 2}}));
    EXPECT_TRUE(whole.heartbeat);
    EXPECT_EQ(whole.maxLatency, 130);
    EXPECT_EQ(whole.analytics.size(), 3u);
    ExpectSplitInvariance(Stream, StreamRecording());
}

TEST_F(MetadataStreamParserTest, FramesModeSplitAtEveryByteGivesTheSameEvents)
{
    // No CR LF ends these documents; the next declaration does. The last one has none after it and
    // must still be read, since the split check expects an empty store at the end.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string text = decl + MotionStart(1) + decl + Input(3, "Closed") + decl + MotionEnd(1) + decl +
                             Notification("<Heartbeat/>");
    const SOutcome whole = Feed(Frames, {text});
    EXPECT_EQ(whole.lastMotion, 2);
    EXPECT_EQ(whole.inputs, (std::map<int, int>{{3, 2}}));
    EXPECT_EQ(whole.analytics, (std::vector<std::string>{"0:1", "0:0"}));
    ExpectSplitInvariance(Frames, text);
}

TEST_F(MetadataStreamParserTest, FramesModeTextBeforeTheFirstDeclarationIsIgnored)
{
    SMetadataEventState state(1, &m_processor);
    // The motion start stands before the declaration and leaves no trace, while the input after it
    // is read.
    Parse(Frames, MotionStart() + "<?xml version=\"1.0\"?>" + Input(1, "Open"), state);
    EXPECT_EQ(state.m_motionState, 0);
    EXPECT_EQ(state.m_inputStates.size(), 1u);

    SMetadataEventState whole(1, &m_processor);
    Parse(Frames, MotionEnd(), whole);
    EXPECT_EQ(whole.m_motionState, 2) << "a chunk without a declaration is one document";
}

TEST_F(MetadataStreamParserTest, AlarmTextEveryMatchCountsAndTheLastMotionWins)
{
    SMetadataEventState state(1, &m_processor);
    // Each entry is applied in order, so the second motion_alarm turns 1 into 2. On and off give
    // inputs 3 and 4, apart from Open and Closed with 1 and 2, and an unknown word gives an entry
    // with state 0.
    Parse(Alarm,
          "{\"motion_alarm\":[\"on\"],\"external_alarm_input1\":[\"on\"],\"external_alarm_input2\":[\"off\"],"
          "\"motion_alarm\":[\"off\"],\"external_alarm_input3\":[\"maybe\"]}",
          state);
    EXPECT_EQ(state.m_motionState, 2);
    EXPECT_FALSE(state.m_motionStarted) << "alarm text never sets the start flag";
    EXPECT_EQ(state.m_inputStates, (std::map<int, int>{{1, 3}, {2, 4}, {3, 0}}));

    // Bounded entries: ten digits or a 65-character word are no entry.
    SMetadataEventState bounded(1, &m_processor);
    // Both bounds are passed by exactly one: ten digits against nine, and 65 characters against
    // 64.
    Parse(Alarm,
          "{\"external_alarm_input1234567890\":[\"on\"],\"external_alarm_input5\":[\"" + std::string(65, 'a') +
              "\"]}",
          bounded);
    EXPECT_TRUE(bounded.m_inputStates.empty());
}

TEST_F(MetadataStreamParserTest, AlarmTextSplitAtEveryByteGivesTheSameStates)
{
    // The objects are separated once by CR LF and once by nothing, so entries must be found
    // without relying on line ends.
    const std::string text = "{\"motion_alarm\":[\"on\"],\"external_alarm_input1\":[\"on\"]}\r\n"
                             "{\"external_alarm_input2\":[\"off\"]}{\"motion_alarm\":[\"off\"]}";
    const SOutcome whole = Feed(Alarm, {text});
    EXPECT_EQ(whole.lastMotion, 2);
    EXPECT_EQ(whole.inputs, (std::map<int, int>{{1, 3}, {2, 4}}));
    ExpectSplitInvariance(Alarm, text);
}

TEST_F(MetadataStreamParserTest, LongRunOfCameraTextNeedsNoStackAndIsReadInLinearTime)
{
    // A 100,000-character entry once overflowed the stack of a recursive
    // pattern matcher.
    SMetadataEventState state(1, &m_processor);
    // Both long runs must be passed over without giving up the search: the entry with 100,000
    // digits is none, and input 4 behind the long value is still found as on, state 3.
    const std::string run = "{\"external_alarm_input" + std::string(100000, '7') + "\":[\"on\"],\"x\":\"" +
                            std::string(100000, 'w') + "\",\"external_alarm_input4\":[\"on\"]}";
    Parse(Alarm, run, state);
    EXPECT_EQ(state.m_inputStates, (std::map<int, int>{{4, 3}}));
}

TEST_F(MetadataStreamParserTest, OverflowKeepsMemoryBoundedReportsOnceAndResynchronises)
{
    // Text with no tag and no line end gives the store nothing to pick up from. The first overflow
    // empties it, and what follows is dropped without a second report.
    const std::string block(64 * 1024, 'x');
    std::vector<int> results;
    for (int i = 0; i < 20; ++i) // 1.25 MB without a line end
    {
        SMetadataEventState state(1, &m_processor);
        results.push_back(Parse(Stream, block, state));
        ASSERT_LT(m_buffer.Size(), MetadataCarryOverBuffer::kCapacityLimit);
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), 7), 1) << "the overflow is reported once";
    SMetadataEventState state(1, &m_processor);
    // The store is still skipping from the loop above. The block belongs to the broken line and is
    // dropped with it; the document after CR LF is then read.
    Parse(Stream, block + CRLF + MotionStart() + CRLF, state);
    EXPECT_EQ(state.m_motionState, 1) << "reading goes on after the next line end";
    EXPECT_TRUE(m_buffer.Empty());

    // After an overflow the next document start is picked up.
    m_buffer.Reset();
    // Eight blocks are 524,288 bytes and still fit; the ninth brings 589,824 and overflows, so the
    // store is already skipping when the document arrives.
    std::vector<std::string> chunks(9, block);
    // The cut falls right after the opening quote of the UTCTime value, and no CR LF comes before
    // the document. The store must end its skipping at the document start itself and keep this
    // unfinished piece for the next chunk.
    chunks.push_back(MotionStart().substr(0, 30));
    chunks.push_back(MotionStart().substr(30) + CRLF);
    const SOutcome outcome = Feed(Stream, chunks);
    EXPECT_EQ(outcome.lastMotion, 1);
}

} // namespace
