// Digital inputs and outputs: the camera's DIO explain, input enabling, alarm
// events from the metadata stream, output switching on the tick, and the
// host's Trigger element.

#include "events/dio/DIODevice.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace kalo3::dio;

namespace
{

// One request as the device class sent it. The handler is kept so that a test can deliver the
// reply later, or not at all.
struct SRequest
{
    std::string name;
    std::string url;
    ipcam::ReplyHandler handler;
};

// One reported event. The number counts from zero, so the camera's input 1 appears as number 0.
// The time is left out because the callback in DioTest checks it on arrival.
struct SEvent
{
    int device, number;
    bool input, alarm;
    bool operator==(const SEvent& o) const
    {
        return device == o.device && number == o.number && input == o.input && alarm == o.alarm;
    }
};

// Stands in for the camera connection by recording requests and log lines. No handler runs by
// itself: a reply arrives only when a test calls Answer, which lets the tests place ticks and
// stream events between a request and its reply.
class FakeDevice : public kalo3::BasicDevice
{
public:
    void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        requests.push_back({name, url, handler});
    }
    void Log(LogLevel level, const char* text) override { logs.push_back(std::to_string(level) + " " + text); }
    // Compares the whole line, including the level number and space that Log puts in front.
    bool Logged(const std::string& line) const
    {
        for (const auto& l : logs)
            if (l == line)
                return true;
        return false;
    }
    // Lists the addresses in sending order, so one comparison checks both which requests went out
    // and that there were no others.
    std::vector<std::string> Urls() const
    {
        std::vector<std::string> urls;
        for (const auto& r : requests)
            urls.push_back(r.url);
        return urls;
    }
    std::vector<SRequest> requests;
    std::vector<std::string> logs;
};

// Builds the parsed form that the Read functions take directly, without going through a request.
// Parse errors are collected and dropped here.
KaloResponseMap Reply(const std::string& text)
{
    KaloResponseMap map;
    std::vector<std::string> errors;
    ParseKaloResponse(map, errors, text.c_str(), text.size());
    return map;
}

bool Answer(const SRequest& request, const std::string& body)
{
    // The length includes the terminating null, so a handler must cope with a size one larger than
    // the text.
    return request.handler(body.c_str(), static_cast<unsigned>(body.size() + 1));
}

TiXmlElement Device(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    // Returns a copy of the root with its children, because the document that owns the original is
    // destroyed on return. The text must therefore contain a root element.
    return *doc.RootElement();
}

std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    // Leaves out line breaks and indentation, so the result can be compared with a one-line
    // string.
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

const long long kNow = 1700000000;

// Connects a DIODevice with number 7 to the fake connection and a fixed clock, and collects its
// events. Tests feed it camera replies, stream states or host elements and then look at requests,
// events and logs.
class DioTest : public ::testing::Test
{
protected:
    // The callback checks the time of each event against the fixed clock, so all tests on this
    // fixture also cover time stamping. The clock is set in the body, before a test can cause the
    // first event.
    DioTest()
        : dio(&device, 7, [this](int d, int n, bool input, bool alarm, long long s, unsigned short ms) {
              EXPECT_EQ(s, kNow);
              EXPECT_EQ(ms, 0);
              events.push_back({d, n, input, alarm});
          })
    {
        dio.SetClock([] { return kNow; });
    }
    // The order of these members matters: dio gets the address of device and reports into events,
    // so both are declared first and destroyed after it.
    FakeDevice device;
    std::vector<SEvent> events;
    DIODevice dio;
};

TEST_F(DioTest, EnabledInputReportedAndDisabledInputEnabledOnce)
{
    dio.ReadInputTriggers(Reply("DIO.Input.Count=2\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                                "DIO.Input.1.Status=Open\r\nDIO.Input.2.Enabled=0\r\n"));
    ASSERT_EQ(dio.Inputs().size(), 1u);
    EXPECT_EQ(dio.Inputs().at(1).m_name, "Input Trigger 1");
    EXPECT_TRUE(device.Logged("0 Input trigger 1 is in state: NORMAL"));
    EXPECT_EQ(events, (std::vector<SEvent>{{7, 0, true, false}}));
    // The disabled input gets no entry and no event, only a request to enable it. The enabled
    // input needs no request.
    ASSERT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/element.cgi?action=update&DIO.Input.2.Enabled=1"}));
    EXPECT_TRUE(device.Logged("50 Input trigger 2 is not enabled. Will now try to enable it"));

    // The update's reply explains input 2 again, with enabling already tried.
    Answer(device.requests[0], "DIO.Input.2.Enabled=1\r\n");
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[1].url, "Kalo/element.cgi?action=explain&group=DIO.Input.2");
    // Enabling was already tried for this input, so a second "0" ends the attempts. Without that
    // rule, a camera that refuses would be asked again after each reply.
    EXPECT_FALSE(Answer(device.requests[1], "DIO.Input.2.Enabled=0\r\n"));
    EXPECT_EQ(device.requests.size(), 2u);
    EXPECT_TRUE(device.Logged("50 Input trigger 2 is not enabled. It will not be available"));

    // Once enabled it comes back, which changes the description.
    EXPECT_TRUE(dio.InputTriggerConfigRsp("DIO.Input.2.Enabled=1\r\nDIO.Input.2.NormalState=Closed\r\n"
                                          "DIO.Input.2.Status=Open\r\n", 80, true));
    // Normally Closed but currently Open is an alarm. Camera input 2 is reported as number 1.
    EXPECT_EQ(events.back(), (SEvent{7, 1, true, true}));
}

TEST_F(DioTest, InputConfigurationFaults)
{
    // Each reply lacks one needed value or a usable count, and the log line names which one.
    struct SCase
    {
        const char* reply;
        const char* log;
    } cases[] = {
        {"DIO.Input.Count=1\r\n", "50 Unable to find out if input trigger 1 is enabled or not. It will not be available"},
        {"DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.Status=Open\r\n",
         "50 Could not get normal state for input trigger 1. It will not be available"},
        {"DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n",
         "50 Could not get current state for input trigger 1. It will not be available"},
        {"DIO.Input.Count=0\r\n", "50 Camera did not send an input trigger count. No input triggers will be available."},
        {"Other=1\r\n", "50 Camera did not send an input trigger count. No input triggers will be available."},
    };
    for (const auto& c : cases)
    {
        FakeDevice fake;
        // The null callback also exercises reading an input when nobody receives the events.
        DIODevice local(&fake, 1, nullptr);
        local.ReadInputTriggers(Reply("DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                                      "DIO.Input.1.Status=Open\r\n"));
        ASSERT_EQ(local.Inputs().size(), 1u);
        // The first read left a working input, so the empty list below proves that a faulty reply
        // removes the old entry and does not just fail to add a new one.
        local.ReadInputTriggers(Reply(c.reply));
        EXPECT_TRUE(local.Inputs().empty()) << c.reply;
        EXPECT_TRUE(fake.Logged(c.log)) << c.reply;
        // A missing value is not treated like Enabled=0: no attempt is made to enable the input.
        EXPECT_TRUE(fake.requests.empty());
    }
}

TEST_F(DioTest, HugeCameraCountIsBounded)
{
    // This is the largest 32-bit signed integer; the output count below does not even fit into
    // that type. Both must end at kMaxTriggers instead of driving a loop of that length.
    dio.ReadInputTriggers(Reply("DIO.Input.Count=2147483647\r\n"));
    EXPECT_EQ(dio.InputCount(), DIODevice::kMaxTriggers);
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=99999999999999\r\n"));
    EXPECT_EQ(dio.OutputCount(), DIODevice::kMaxTriggers);
    // The count is its leading number; a negative one is -1.
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=-99999999999999999999\r\n"));
    EXPECT_EQ(dio.OutputCount(), -1);
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=-0\r\n"));
    // Minus zero is zero, not a negative count, so it does not become -1 like the value before it.
    EXPECT_EQ(dio.OutputCount(), 0);
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=+2x\r\n"));
    EXPECT_EQ(dio.OutputCount(), 2);
}

TEST_F(DioTest, InputReplyWithoutNumberIsRefused)
{
    // The size passed is the 23 characters of the text plus its terminating null. A word and an
    // eleven-digit number are both refused as input numbers.
    EXPECT_FALSE(dio.InputTriggerConfigRsp("DIO.Input.x.Enabled=1\r\n", 24, false));
    EXPECT_FALSE(dio.InputTriggerConfigRsp("DIO.Input.99999999999.Enabled=1\r\n", 34, false));
    EXPECT_TRUE(device.Logged("50 Unable to parse GetInputTriggerConfiguration response."));
    // A size of 1 is the terminating null alone and counts as an empty reply.
    EXPECT_FALSE(dio.SetInputTriggerRsp("", 1));
    EXPECT_TRUE(device.Logged("50 Got empty response to SetInputTriggerConfiguration"));
    EXPECT_TRUE(device.requests.empty());
}

// The input number of a reply: the smallest key DIO.Input.<1 to 3 digits>.
// within 1..64; nothing else before or after the digits.
TEST_F(DioTest, InputNumberOfAReplyKey)
{
    // Each row gives the reply keys and the input that should be explained next. Leading zeros
    // disappear on the way: "002" leads to a request for DIO.Input.2, while "0002" has too many
    // digits and leads to none.
    const struct
    {
        const char* keys;
        int number; // 0: none
    } cases[] = {{"DIO.Input.2.Status=Open", 2},
                 {"DIO.Input.002.Status=Open", 2},
                 {"DIO.Input.0002.Status=Open", 0},
                 {"DIO.Input.64.Status=Open", 64},
                 {"DIO.Input.65.Status=Open", 0},
                 {"DIO.Input.999.Status=Open", 0},
                 {"DIO.Input.0.Status=Open", 0},
                 {"DIO.Input..Status=Open", 0},
                 {"DIO.Input.2", 0},
                 {"DIO.Input. 2.Status=Open", 0},
                 {"DIO.Input.+2.Status=Open", 0},
                 {"DIO.Input.-1.Status=Open", 0},
                 {"DIO.Input.2x.Status=Open", 0},
                 {"DIO.Input.0x10.Status=Open", 0},
                 {"DIO.Input.99999999999999999999.Status=Open", 0},
                 {"DIO.Input.9.Status=Open\r\nDIO.Input.3.Status=Open\r\nDIO.Input.65.Status=Open", 3}};
    for (const auto& c : cases)
    {
        // Drops the requests of earlier rows so that the list below belongs to this row alone.
        device.requests.clear();
        const std::string body = std::string(c.keys) + "\r\n";
        // The result is false whether or not a number was found, so only the request that follows
        // tells the cases apart.
        EXPECT_FALSE(dio.SetInputTriggerRsp(body.c_str(), static_cast<unsigned>(body.size() + 1)));
        const std::vector<std::string> expected =
            c.number == 0 ? std::vector<std::string>{}
                          : std::vector<std::string>{"Kalo/element.cgi?action=explain&group=DIO.Input." +
                                                     std::to_string(c.number)};
        EXPECT_EQ(device.Urls(), expected) << c.keys;
    }
}

TEST_F(DioTest, MetadataInputStates)
{
    // Value 3 means alarm and puts the input in the opposite of its normal state: Open for a
    // normally Closed input, Closed for a normally Open one. Value 4 puts it back to normal. Value
    // 1 is taken directly as the state Open.
    struct SCase
    {
        const char* normal; // "" : never reported by the camera
        int value;
        int state;
        bool event;
        bool alarm;
    } cases[] = {
        {"Closed", 3, TriggerOpen, true, true},   // alarm on
        {"Closed", 4, TriggerClosed, false, false}, // off repeats the current state
        {"Open", 3, TriggerClosed, true, true},
        {"", 3, TriggerUnknown, false, false}, // not listed by the camera's explain: ignored
        {"Closed", 1, TriggerOpen, true, true},
        {"Closed", 77, TriggerClosed, false, false}, // not a state: ignored
    };
    for (const auto& c : cases)
    {
        std::vector<SEvent> seen;
        FakeDevice fake;
        DIODevice local(&fake, 2, [&](int d, int n, bool i, bool a, long long, unsigned short) { seen.push_back({d, n, i, a}); });
        if (*c.normal)
        {
            // The same word serves as normal and current state, so the input starts without an
            // alarm.
            local.ReadInputTriggers(Reply(std::string("DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=") +
                                          c.normal + "\r\nDIO.Input.1.Status=" + c.normal + "\r\n"));
        }
        // The read above has already reported the starting state; that event must not count
        // towards the case.
        seen.clear();
        // Numbers 0, 2 and 100000 travel along in each call. They lie outside the single input the
        // camera listed and must neither create an entry nor raise an event.
        local.OnInputStates({{1, c.value}, {0, 3}, {2, 3}, {100000, 3}});
        EXPECT_EQ(local.Inputs().count(2), 0u) << "inputs the explain did not list stay unknown";
        if (*c.normal)
            EXPECT_EQ(local.Inputs().at(1).m_currentState, c.state) << c.normal << c.value;
        else
            EXPECT_EQ(local.Inputs().count(1), 0u);
        // Stops here on a wrong count, because the first event is read right after.
        ASSERT_EQ(seen.size(), c.event ? 1u : 0u) << c.normal << c.value;
        if (c.event)
        {
            EXPECT_EQ(seen[0], (SEvent{2, 0, true, c.alarm}));
        }
        EXPECT_EQ(local.Inputs().count(0), 0u);
    }
    // Alarm on then off gives the end of the alarm.
    dio.ReadInputTriggers(Reply("DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Closed\r\n"
                                "DIO.Input.1.Status=Closed\r\n"));
    // Removes the event of the read, leaving just the start and end of the alarm to compare.
    events.clear();
    dio.OnInputStates({{1, 3}});
    dio.OnInputStates({{1, 4}});
    EXPECT_EQ(events, (std::vector<SEvent>{{7, 0, true, true}, {7, 0, true, false}}));
    EXPECT_TRUE(device.Logged("0 Input trigger 1 changed state from 1 to 2"));
}

// The inputs read once more (when the event stream opens): only a change
// is reported; a state the stream reported after the read was sent stays,
// one it reported before gives way to the read; a reply without a count
// keeps the inputs.
TEST_F(DioTest, InputsReadAgain)
{
    // Both inputs are normally Open and currently Open, so repeating this reply brings no change
    // and hence no event.
    const std::string open = "DIO.Input.Count=2\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                             "DIO.Input.1.Status=Open\r\nDIO.Input.2.Enabled=1\r\nDIO.Input.2.NormalState=Open\r\n"
                             "DIO.Input.2.Status=Open\r\n";
    dio.ReadInputTriggers(Reply(open));
    events.clear();
    dio.ExplainInputTriggers();
    ASSERT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(device.requests[0].name, "ExplainDioInputs");
    EXPECT_EQ(device.requests[0].url, "Kalo/element.cgi?action=explain&group=DIO.Input");
    Answer(device.requests[0], open);
    EXPECT_TRUE(events.empty()) << "nothing changed";

    // Input 1 changes after the read was sent, input 2 before it.
    dio.OnInputStates({{2, TriggerClosed}});
    dio.ExplainInputTriggers();
    // This arrives while the read is under way, so it is newer than what the reply will say. The
    // reply claims Open for both inputs: input 1 keeps Closed, while input 2, which changed before
    // the read was sent, goes back to Open.
    dio.OnInputStates({{1, TriggerClosed}});
    events.clear();
    const std::string read = "DIO.Input.Count=2\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                             "DIO.Input.1.Status=Open\r\nDIO.Input.2.Enabled=1\r\nDIO.Input.2.NormalState=Open\r\n"
                             "DIO.Input.2.Status=Open\r\n";
    Answer(device.requests.back(), read);
    EXPECT_EQ(dio.Inputs().at(1).m_currentState, TriggerClosed);
    EXPECT_EQ(dio.Inputs().at(2).m_currentState, TriggerOpen);
    // Only input 2 changed, reported as number 1. Open is its normal state, so the event is the
    // end of an alarm.
    EXPECT_EQ(events, (std::vector<SEvent>{{7, 1, true, false}}));
    EXPECT_TRUE(device.Logged("0 Input trigger 2 changed state from 2 to 1"));

    events.clear();
    dio.ExplainInputTriggers();
    // An error reply has no count. Here the known inputs stay, whereas the same lack passed
    // straight to ReadInputTriggers empties them.
    Answer(device.requests.back(), "[Error 403]: denied\r\n");
    EXPECT_EQ(dio.Inputs().size(), 2u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(device.Logged("50 The camera's input triggers could not be read again; they stay as they were."));
}

TEST_F(DioTest, OutputsReadAndSwitchedOncePerChange)
{
    // The count says 2 but only output 1 has a Status, so the count alone does not create entries.
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=2\r\nDIO.Output.1.Status=Open\r\n"));
    ASSERT_EQ(dio.Outputs().size(), 1u); // output 2 has no Status: no entry, no event
    EXPECT_EQ(events, (std::vector<SEvent>{{7, 0, false, false}}));
    EXPECT_TRUE(device.Logged("0 Output trigger 1: Idle state is Open, Current state is Open"));

    // Number is zero-based, so this starts an alarm on camera output 1 on behalf of action 3.
    TiXmlElement alarm = Device(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="3" Alarm="1"/></Trigger></Device>)");
    dio.ApplyOutputAlarms(&alarm);
    // Applying the alarm only records it; the tick compares the wanted state with the current one
    // and sends the switch. The idle state is Open, so the alarm wants Closed.
    dio.Tick(kNow, 0);
    ASSERT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/element.cgi?action=update&DIO.Output.1.Status=Closed"}));
    dio.Tick(kNow + 1, 0);
    // The first switch is still unanswered, and these ticks must not send it again.
    dio.Tick(kNow + 2, 500);
    EXPECT_EQ(device.requests.size(), 1u);

    // The switch reply asks for the outputs again; their reply re-arms.
    Answer(device.requests[0], "DIO.Output.1.Status=Closed\r\n");
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[1].url, "Kalo/element.cgi?action=explain&group=DIO.Output");
    // The switch reply alone does not confirm anything; it is this second reply that reports the
    // relay as Closed.
    Answer(device.requests[1], "DIO.Output.Count=1\r\nDIO.Output.1.Status=Closed\r\n");
    dio.Tick(kNow + 3, 0);
    EXPECT_EQ(device.requests.size(), 2u); // held and Closed: nothing to do

    // Alarm 0 ends action 3 at its time; another action still holds it.
    TiXmlElement two = Device(std::string(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="4" Alarm="1"/>)") +
                              R"(<Output Number="0" Time=")" + std::to_string(kNow + 5) + R"(" Milliseconds="0" Action="3" Alarm="0"/></Trigger></Device>)");
    dio.ApplyOutputAlarms(&two);
    // The clock is past the end of action 3 at kNow + 5, but action 4 has begun and has no end
    // yet, so the output stays Closed without a request.
    dio.Tick(kNow + 10, 0);
    EXPECT_EQ(device.requests.size(), 2u);
    TiXmlElement end4 = Device(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="4" Alarm="0"/></Trigger></Device>)");
    // Time 0 is long past for the clock, so the end takes effect on the next tick. With no action
    // left holding the output, it returns to its idle state Open.
    dio.ApplyOutputAlarms(&end4);
    dio.Tick(kNow + 10, 0);
    ASSERT_EQ(device.requests.size(), 3u);
    EXPECT_EQ(device.requests[2].url, "Kalo/element.cgi?action=update&DIO.Output.1.Status=Open");
}

TEST_F(DioTest, UnconfirmedRelaySwitchIsSentAgainBoundedTimes)
{
    // Resending is timed by this counter and not by the time given to Tick, which stays at kNow
    // throughout the test.
    int64_t nowMs = 0;
    dio.SetMonotonicClock([&nowMs] { return nowMs; });
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n"));
    TiXmlElement start = Device(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="3" Alarm="1"/></Trigger></Device>)");
    dio.ApplyOutputAlarms(&start);
    dio.Tick(kNow, 0);
    ASSERT_EQ(device.requests.size(), 1u);

    // No answer yet (the request may wait in a busy queue): only after the
    // longer wait does the switch go again.
    nowMs = DIODevice::kSwitchReplyMs - 1;
    // One millisecond before the limit nothing may be sent; at the limit itself the second attempt
    // goes out.
    dio.Tick(kNow, 0);
    EXPECT_EQ(device.requests.size(), 1u);
    nowMs = DIODevice::kSwitchReplyMs;
    dio.Tick(kNow, 0);
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[1].url, "Kalo/element.cgi?action=update&DIO.Output.1.Status=Closed");
    EXPECT_TRUE(device.Logged("50 Output trigger 1 was not confirmed by the camera; switching it to Closed again "
                              "(attempt 2 of 4)"));

    // Answered, but the camera reads back the old state: sent again once
    // the shorter wait after the answer has passed.
    Answer(device.requests[1], "OK\r\n");
    // Request 2 is the explain that the answer to request 1 triggered. It reads Open although
    // Closed was wanted, so the switch remains unconfirmed.
    Answer(device.requests[2], "DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n");
    nowMs += DIODevice::kSwitchConfirmMs - 1;
    dio.Tick(kNow, 0);
    EXPECT_EQ(device.requests.size(), 3u);
    // The alarm ends meanwhile: the relay is switched back at once.
    TiXmlElement end = Device(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="3" Alarm="0"/></Trigger></Device>)");
    dio.ApplyOutputAlarms(&end);
    // The wanted state has changed, so this switch does not wait for the remaining confirmation
    // time of the old one.
    dio.Tick(kNow, 0);
    ASSERT_EQ(device.requests.size(), 4u);
    EXPECT_EQ(device.requests[3].url, "Kalo/element.cgi?action=update&DIO.Output.1.Status=Open");

    // Never answered: at most four sends, then one warning.
    for (int i = 1; i <= 6; ++i)
    {
        // Each round passes the full reply wait. The switch to Open was sent once before the loop,
        // so three rounds send attempts two to four and the others send nothing.
        nowMs += DIODevice::kSwitchReplyMs;
        dio.Tick(kNow, 0);
    }
    // Four requests existed before the loop and three were added, which makes indexes 3 to 6 the
    // four attempts to switch to Open.
    EXPECT_EQ(device.requests.size(), 7u);
    EXPECT_EQ(std::count_if(device.logs.begin(), device.logs.end(),
                            [](const std::string& l) { return l.find("75 Output trigger 1 was not confirmed") == 0; }),
              1);

    // A confirmation ends the waiting.
    Answer(device.requests[6], "OK\r\n");
    // The answer to the last switch still triggers an explain, even after the warning. This reply
    // to it shows the wanted state.
    Answer(device.requests.back(), "DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n");
    const size_t sent = device.requests.size();
    // Waits far longer than the confirmation time, so a resend that was still pending would show
    // up.
    nowMs += 10 * DIODevice::kSwitchConfirmMs;
    dio.Tick(kNow, 0);
    EXPECT_EQ(device.requests.size(), sent);
}

TEST_F(DioTest, OutputAlarmsThatAreIgnored)
{
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n"));
    // Besides the missing attribute, the rows hold a Milliseconds value larger than a second and
    // two output numbers outside the single output 1: number 1 would be output 2, and -1 is no
    // output.
    const char* docs[] = {
        R"(<Device><Trigger><Output Number="0" Time="0" Action="3" Alarm="1"/></Trigger></Device>)",      // no Milliseconds
        R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="5000" Action="3" Alarm="0"/></Trigger></Device>)",
        R"(<Device><Trigger><Output Number="1" Time="0" Milliseconds="0" Action="3" Alarm="1"/></Trigger></Device>)",
        R"(<Device><Trigger><Output Number="-1" Time="0" Milliseconds="0" Action="3" Alarm="1"/></Trigger></Device>)",
    };
    for (const char* doc : docs)
    {
        TiXmlElement e = Device(doc);
        dio.ApplyOutputAlarms(&e);
        EXPECT_TRUE(dio.Outputs().at(1).m_alarms.empty()) << doc;
    }
    // An end that already passed holds nothing.
    TiXmlElement past = Device(R"(<Device><Trigger><Output Number="0" Time="100" Milliseconds="0" Action="3" Alarm="0"/></Trigger></Device>)");
    dio.ApplyOutputAlarms(&past);
    // The end at time 100 lies far before kNow, so the output is already in the state it should
    // have and the tick sends nothing.
    dio.Tick(kNow, 0);
    EXPECT_TRUE(device.requests.empty());
}

TEST_F(DioTest, OutputCountZeroEmptiesOutputs)
{
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n"));
    // The outputs were filled first, so this shows that a count of zero clears them and still
    // returns true.
    EXPECT_TRUE(dio.ReadOutputTriggers(Reply("DIO.Output.Count=0\r\n")));
    EXPECT_TRUE(dio.Outputs().empty());
    EXPECT_TRUE(device.Logged("50 Camera did not send a valid output trigger count. No output triggers will be available."));
}

TEST_F(DioTest, TriggerElementWritten)
{
    dio.ReadInputTriggers(Reply("DIO.Input.Count=2\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                                "DIO.Input.1.Status=Open\r\nDIO.Input.2.Enabled=1\r\nDIO.Input.2.NormalState=Closed\r\n"
                                "DIO.Input.2.Status=Closed\r\n"));
    dio.ReadOutputTriggers(Reply("DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n"));
    TiXmlElement element("Device");
    dio.ToXML(&element);
    // Camera numbers 1 and 2 are written as 0 and 1. Input 1 is normally Open and gets
    // NormallyClosed 0, input 2 is normally Closed and gets 1; an output that idles Open gets
    // NormallyLow 1.
    EXPECT_EQ(Print(element),
              "<Device><Trigger Outputs=\"1\" Inputs=\"2\"><Output Relay=\"0\" Name=\"Output Alarm\" NormallyLow=\"1\" Number=\"0\" />"
              "<Input Number=\"0\" Name=\"Input Trigger 1\" NormallyClosed=\"0\" />"
              "<Input Number=\"1\" Name=\"Input Trigger 2\" NormallyClosed=\"1\" /></Trigger></Device>");

    // An output known only from a host alarm is written with its number only.
    DIODevice local(nullptr, 1, nullptr);
    // Only the count comes from this element. It makes two outputs valid, so number 0 can be
    // accepted later without an entry of its own.
    TiXmlElement counts = Device(R"(<Device><Trigger Outputs="2"/></Device>)");
    bool changed = false;
    local.FromXML(&counts, true, changed);
    // Output 1 has no Status here and so gets no entry; the alarm that follows is what creates it.
    local.ReadOutputTriggers(Reply("DIO.Output.Count=2\r\nDIO.Output.2.Status=Open\r\n"));
    TiXmlElement alarm = Device(R"(<Device><Trigger><Output Number="0" Time="0" Milliseconds="0" Action="1" Alarm="1"/></Trigger></Device>)");
    local.ApplyOutputAlarms(&alarm);
    TiXmlElement out("Device");
    local.ToXML(&out);
    // Nothing was read from the camera for this output, so no name or idle state may be made up
    // for it.
    EXPECT_NE(Print(out).find("<Output Number=\"0\" />"), std::string::npos) << Print(out);
}

TEST_F(DioTest, TriggerElementReadFromHostAndFile)
{
    dio.ReadInputTriggers(Reply("DIO.Input.Count=2\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                                "DIO.Input.1.Status=Open\r\n"));
    // With two inputs the valid numbers are 0 and 1, so number 2 is the first one out of range.
    // Number -1 tests the lower end on the output side.
    const std::string element = R"(<Device><Trigger><Input Number="0" Name="Input Trigger 1" NormallyClosed="1"/>)"
                                R"(<Input Number="2" Name="x" NormallyClosed="0"/><Output Number="-1" Name="o"/></Trigger></Device>)";
    TiXmlElement host = Device(element);
    bool changed = false;
    dio.FromXML(&host, false, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(dio.Inputs().at(1).m_normalState, TriggerOpen); // until the camera answers
    // One request carries both settings. The stored state above is left alone, since the camera
    // has not accepted the change yet.
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{
                                 "Kalo/element.cgi?action=update&DIO.Input.1.Enabled=1&DIO.Input.1.NormalState=Closed"}));
    EXPECT_TRUE(device.Logged("50 Input Trigger number 2 skippped due to exceeding the amount of device inputs 2"));
    EXPECT_TRUE(device.Logged("50 Output Trigger number -1 skippped due to exceeding the amount of device outputs 0"));
    EXPECT_EQ(dio.Outputs().count(0), 0u);

    FakeDevice fileDevice;
    DIODevice fromFile(&fileDevice, 1, nullptr);
    TiXmlElement file = Device(R"(<Device><Trigger Inputs="2"><Input Number="0" Name="Door" NormallyClosed="1"/></Trigger></Device>)");
    // With true as second argument the values are taken over at once and nothing is sent to the
    // camera, in contrast to the host element above.
    fromFile.FromXML(&file, true, changed);
    EXPECT_EQ(fromFile.Inputs().at(1).m_normalState, TriggerClosed);
    EXPECT_EQ(fromFile.Inputs().at(1).m_name, "Door");
    EXPECT_TRUE(fileDevice.requests.empty());
}

TEST_F(DioTest, SensorOffsetShiftsNumbers)
{
    // Sensor is subtracted from numbers that are too large. For 5 that is 5 - 4 = 1, zero-based,
    // which is camera input 2; for 7 it is 3, meaning input 4, which two inputs do not have.
    TiXmlElement host = Device(R"(<Device><Trigger Inputs="2" Sensor="4"><Input Number="5" Name="a" NormallyClosed="0"/>)"
                               R"(<Input Number="7" Name="b" NormallyClosed="0"/><Input Number="-1" Name="c" NormallyClosed="0"/></Trigger></Device>)");
    bool changed = false;
    dio.FromXML(&host, false, changed);
    EXPECT_TRUE(changed);
    int fixing = 0;
    // Each comparison adds 1 when it matches, so this counts how often the line was logged, where
    // Logged could only tell that it was.
    for (const auto& l : device.logs)
        fixing += l == "50 Fixing Input Trigger number from  5 to 2";
    EXPECT_EQ(fixing, 2);
    EXPECT_TRUE(device.Logged("50 Fixing Input Trigger number from  7 to 4"));
    EXPECT_TRUE(device.Logged("50 Cannot fix Input Trigger number 7 of 2 inputs"));
    EXPECT_TRUE(device.Logged("50 Cannot fix Input Trigger number -1 of 2 inputs"));
    // Only the number that could be corrected reaches the camera, with its shifted input number;
    // the two rejected ones cause no request.
    EXPECT_EQ(device.Urls(), (std::vector<std::string>{"Kalo/element.cgi?action=update&DIO.Input.2.Enabled=1&DIO.Input.2.NormalState=Open"}));
    EXPECT_EQ(dio.Inputs().at(2).m_name, "a");
}

} // namespace
