/*
 * Calls the event senders and checks the XML text that the host callback receives. A sender builds
 * its document and hands it over as a host record; CaptureRecord, registered by the fixture,
 * copies the record into the running test's vector, which it reaches through the global g_records.
 * Sent clears that vector, runs one sender, checks the record's header and returns the text, which
 * the tests compare with a literal string or parse again. The global is set before the callback is
 * registered and cleared after it is removed. The number formatting test at the end needs none of
 * this, as it calls the formatter directly.
 */
#include "plugin/host/EventDocuments.h"

#include "foundation/util/EventTypes.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "support/XmlCheck.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <string>
#include <vector>

namespace
{
// An owned copy of one host record. The text takes exactly the record's length in bytes, so a
// terminating NUL counted into that length would show up as a mismatch in the comparisons.
struct SCapturedRecord
{
    uint32_t command;
    uint32_t format;
    uint32_t source;
    std::string text;
};

// Points at the running test's vector and is null between tests. The callback is a plain C
// function that gets no context argument, so a global is its way to the fixture.
std::vector<SCapturedRecord>* g_records = nullptr;

extern "C" void CaptureRecord(SHostRecord* record, int)
{
    // Log lines travel through the same callback as documents. They are dropped here, or a sender
    // that also logs would break the one-record check in Sent.
    if (g_records == nullptr || record->m_command == HostCommandLogText)
        return;
    // The data is valid only during the call: copy it, as a host must.
    g_records->push_back(SCapturedRecord{record->m_command, record->m_format, record->m_source,
                                         std::string(static_cast<const char*>(record->m_data), record->m_length)});
}

class EventDocuments : public ::testing::Test
{
protected:
    // Runs before each test. The target is set before the callback is registered, so a record that
    // arrives at once is kept and not dropped by the null check.
    void SetUp() override
    {
        g_records = &m_records;
        SetHostCallback(&CaptureRecord);
    }
    void TearDown() override
    {
        // The callback goes first and the pointer second, the reverse of SetUp. The vector dies
        // with the fixture, so a pointer left set would dangle for the next record.
        SetHostCallback(nullptr);
        g_records = nullptr;
    }

    // Runs send and returns the one event document it produced.
    std::string Sent(const std::function<void()>& send)
    {
        // A test may call Sent more than once, as the current time test does. Clearing first makes
        // the count and index 0 refer to this call alone.
        m_records.clear();
        send();
        // EXPECT is used because an ASSERT needs a function returning void. The test therefore
        // goes on after a wrong count, and the check for an empty vector keeps m_records[0] from
        // reading past the end.
        EXPECT_EQ(m_records.size(), 1u);
        if (m_records.empty())
            return std::string();
        // Command and format are written as literal numbers, so a change to the constants behind
        // them fails here and does not pass unnoticed.
        EXPECT_EQ(m_records[0].command, 4u);
        EXPECT_EQ(m_records[0].format, 0x1000010u);
        EXPECT_EQ(m_records[0].source, kHostPluginId);
        return m_records[0].text;
    }

    std::vector<SCapturedRecord> m_records;
};

// The ID 4587520 is 0x460000, the address that the admission table of the boundary test calls the
// plug-in itself. The declaration has no version, so the text begins with a bare <?xml ?>.
const std::string kDeviceOpen = R"(<?xml ?><Orvedo><Devices ID="4587520">)";
const std::string kDeviceClose = "</Devices></Orvedo>";
std::string InDevices(const std::string& device)
{
    return kDeviceOpen + device + kDeviceClose;
}
// Rule events go under Analytics where the other events go under Devices, with the same ID. The
// two helpers differ in that element alone.
const std::string kRuleOpen = R"(<?xml ?><Orvedo><Analytics ID="4587520">)";
std::string InAnalytics(const std::string& device)
{
    return kRuleOpen + device + "</Analytics></Orvedo>";
}

// The boost::any keeps the exact type it is given, and the sender chooses the output form by that
// type. Callers therefore wrap text in std::string themselves; a bare literal would not be held as
// a std::string.
SEventAttribute Attribute(const std::string& name, boost::any value)
{
    SEventAttribute attribute;
    attribute.name = name;
    attribute.value = std::move(value);
    return attribute;
}
} // namespace

// Compares whole documents byte for byte, so the order of attributes, the space before "/>" and
// the absence of line breaks are all part of what is fixed here. Reordering attributes in a sender
// fails this test although the XML would mean the same.
TEST_F(EventDocuments, GoldenDocuments)
{
    struct SCase
    {
        const char* name;
        std::function<void()> send;
        std::string expected;
    };
    // In the connection state cases the second argument is the mode: 0 writes connection, time and
    // status, 1 the status alone, 2 everything but the status. Context 0 adds no Context element,
    // and kind 1 adds none even for context 3. Time is the low 32 bits of the seconds read as
    // signed: 0x180000005 leaves 0x80000005, printed as -2147483643.
    const std::vector<SCase> cases = {
        {"MotionContext0", [] { SendContextMotionEvent(1, 0, 0, 1, 1700000000, 250); },
         InDevices(R"(<Device Number="1"><Video><Input Number="0" Motion="1" Time="1700000000" )"
                   R"(Milliseconds="250" Context="0" /></Video></Device>)")},
        {"MotionContext2", [] { SendContextMotionEvent(1, 3, 2, 0, 5, 6); },
         InDevices(R"(<Device Number="1"><Context Number="2"><Video><Input Number="3" Motion="0" Time="5" )"
                   R"(Milliseconds="6" /></Video></Context></Device>)")},
        {"Motion", [] { SendMotionEvent(4, 1, 1, 7, 8); },
         InDevices(R"(<Device Number="4"><Video><Input Number="1" Motion="1" Time="7" Milliseconds="8" )"
                   R"(Context="0" /></Video></Device>)")},
        {"VideoLoss", [] { SendVideoLossEvent(4, 1, 1, 7, 8); },
         InDevices(R"(<Device Number="4"><Video><Input Number="1" Loss="1" Time="7" Milliseconds="8" />)"
                   R"(</Video></Device>)")},
        {"AudioChannel", [] { SendAudioChannelEvent(2, 1, 1, 9, 10); },
         InDevices(R"(<Device Number="2"><Codec><Encoder Number="0"><AudioChannel Number="1" Connected="1" )"
                   R"(Time="9" Milliseconds="10" /></Encoder></Codec></Device>)")},
        {"Channel", [] { SendChannelEvent(2, 3, 0, 9, 10); },
         InDevices(R"(<Device Number="2"><Codec><Encoder Number="0"><Channel Number="3" Connected="0" )"
                   R"(Time="9" Milliseconds="10" /></Encoder></Codec></Device>)")},
        {"ContextChannel", [] { SendContextChannelEvent(2, 3, 1, 1, 9, 10); },
         InDevices(R"(<Device Number="2"><Context Number="1"><Codec><Encoder Number="0"><Channel Number="3" )"
                   R"(Connected="1" Time="9" Milliseconds="10" /></Encoder></Codec></Context></Device>)")},
        {"ContextChannel0", [] { SendContextChannelEvent(2, 3, 0, 1, 9, 10); },
         InDevices(R"(<Device Number="2"><Codec><Encoder Number="0"><Channel Number="3" Connected="1" )"
                   R"(Time="9" Milliseconds="10" /></Encoder></Codec></Device>)")},
        {"HttpStatus", [] { SendHttpStatusEvent(5, 2); },
         InDevices(R"(<Device Number="5" HttpStatus="2" Status="0" />)")},
        {"TransportStatus", [] { SendTransportStatusEvent(5, 3); },
         InDevices(R"(<Device Number="5" TransportStatus="3" Status="0" />)")},
        {"StateDeviceMode0", [] { SendConnectionStateEvent(0, 0, 6, 1, 2, 1, 0, 11, 12); },
         InDevices(R"(<Device Number="6" Connected="1" Time="11" Milliseconds="12" Status="0" />)")},
        {"StateDeviceMode1", [] { SendConnectionStateEvent(0, 1, 6, 1, 2, 1, 401, 11, 12); },
         InDevices(R"(<Device Number="6" Status="401" />)")},
        {"StateDeviceMode2", [] { SendConnectionStateEvent(0, 2, 6, 1, 2, 0, 2, 11, 12); },
         InDevices(R"(<Device Number="6" Connected="0" Time="11" Milliseconds="12" />)")},
        {"StateKind1Context3", [] { SendConnectionStateEvent(1, 0, 6, 1, 3, 1, 2, 11, 12); },
         InDevices(R"(<Device Number="6"><Codec><Encoder Number="0"><Channel Number="1" Connected="1" )"
                   R"(Time="11" Milliseconds="12" Status="2" /></Encoder></Codec></Device>)")},
        {"StateKind2Context3", [] { SendConnectionStateEvent(2, 1, 6, 1, 3, 1, 2, 11, 12); },
         InDevices(R"(<Device Number="6"><Context Number="3"><Codec><Encoder Number="0"><Channel Number="1" )"
                   R"(Status="2" /></Encoder></Codec></Context></Device>)")},
        {"StateKind2Context0", [] { SendConnectionStateEvent(2, 2, 6, 1, 0, 1, 2, 11, 12); },
         InDevices(R"(<Device Number="6"><Codec><Encoder Number="0"><Channel Number="1" Connected="1" )"
                   R"(Time="11" Milliseconds="12" /></Encoder></Codec></Device>)")},
        {"AlarmInput", [] { SendAlarmEvent(3, 0, true, 1, 13, 14); },
         InDevices(R"(<Device Number="3"><Trigger><Input Number="0" Alarm="1" Time="13" Milliseconds="14" />)"
                   R"(</Trigger></Device>)")},
        {"AlarmOutput", [] { SendAlarmEvent(3, 1, false, 0, 13, 14); },
         InDevices(R"(<Device Number="3"><Trigger><Output Number="1" Alarm="0" Time="13" Milliseconds="14" />)"
                   R"(</Trigger></Device>)")},
        {"RuleAlarm", [] { SendRuleAlarmEvent(2, 1, 5, 1, 15, 16); },
         InAnalytics(R"(<Device Number="2"><Input Number="1"><Rule ID="5" Alarm="1" Time="15" Milliseconds="16" />)"
                     R"(</Input></Device>)")},
        {"RuleMetadataEmptyIsPlainAlarm", [] { SendRuleMetadataEvent(2, 1, 5, 1, {}, 15, 16); },
         InAnalytics(R"(<Device Number="2"><Input Number="1"><Rule ID="5" Alarm="1" Time="15" Milliseconds="16" />)"
                     R"(</Input></Device>)")},
        {"RuleMetadataTypes",
         [] {
             // One attribute of each type that has a text form. The rectangle 10, 20, 30, 40 is
             // read as two opposite corners, (10, 20) and (30, 40), and becomes a ring of four
             // corners that repeats the first point to close. The double gets six decimals, the
             // int none.
             SendRuleMetadataEvent(2, 1, 5, 0,
                                   {Attribute("Class", std::string("Human")), Attribute("Count", 3),
                                    Attribute("Speed", 1.5),
                                    Attribute("Box", ipcam::SGenericRectangle<int>{10, 20, 30, 40}),
                                    Attribute("At", ipcam::SPointBase<int>{3, 4})},
                                   15, 16);
         },
         InAnalytics(R"(<Device Number="2"><Input Number="1"><Rule ID="5" Alarm="0" Time="15" Milliseconds="16">)"
                     R"(<EventMetadata Key="Class" Value="Human" /><EventMetadata Key="Count" Value="3" />)"
                     R"(<EventMetadata Key="Speed" Value="1.500000" />)"
                     R"x(<EventMetadata Key="Box" Value="POLYGON((10 20, 10 40, 30 40, 30 20, 10 20))" />)x"
                     R"x(<EventMetadata Key="At" Value="POINT(3 4)" /></Rule></Input></Device>)x")},
        {"RuleMetadataStopsAtUnknownType",
         [] {
             // 2.5f is a float, which has no text form here although a double has. The list ends
             // at B, so C is lost too although an int could be written; A, which came before,
             // stays, and the alarm itself is still sent.
             SendRuleMetadataEvent(2, 1, 5, 1,
                                   {Attribute("A", std::string("x")), Attribute("B", 2.5f), Attribute("C", 1)}, 15,
                                   16);
         },
         InAnalytics(R"(<Device Number="2"><Input Number="1"><Rule ID="5" Alarm="1" Time="15" Milliseconds="16">)"
                     R"(<EventMetadata Key="A" Value="x" /></Rule></Input></Device>)")},
        {"RuleEventRecordUnpacksKey",
         [] {
             SRuleEventRecord record;
             // Shifts bind tighter than the bitwise or, so no parentheses are needed. The key is
             // 0x70460902: input 2 in the low byte, device 9 in the next, 0x46 in the third and
             // rule 7 in the top four bits. Four bits hold rules 0 to 15; a 16 would be shifted
             // out of the word.
             record.key = 2u | 9u << 8 | 0x46u << 16 | 7u << 28;
             record.seconds = 17;
             record.milliseconds = 18;
             // With no attributes the record gives the same plain Rule element as an ordinary rule
             // alarm, without EventMetadata children.
             SendRuleEventRecord(record, 1, {});
         },
         InAnalytics(R"(<Device Number="9"><Input Number="2"><Rule ID="7" Alarm="1" Time="17" Milliseconds="18" />)"
                     R"(</Input></Device>)")},
        {"AuxCommands", [] { SendAuxCommandsEvent(1, 2, {{"Wiper", "1"}, {"Light", "off"}}); },
         InDevices(R"(<Device Number="1"><PTZ><AuxCommands Input="2"><AuxCommand Name="Wiper" Value="1" />)"
                   R"(<AuxCommand Name="Light" Value="off" /></AuxCommands></PTZ></Device>)")},
        {"AuxCommandsEmpty", [] { SendAuxCommandsEvent(1, 2, {}); },
         InDevices(R"(<Device Number="1"><PTZ><AuxCommands Input="2" /></PTZ></Device>)")},
        {"TimeZero", [] { SendAlarmEvent(1, 0, true, 1, 0, 0); },
         InDevices(R"(<Device Number="1"><Trigger><Input Number="0" Alarm="1" Time="0" Milliseconds="0" />)"
                   R"(</Trigger></Device>)")},
        {"TimeLow32BitsSigned", [] { SendAlarmEvent(1, 0, true, 1, 0x180000005LL, 999); },
         InDevices(R"(<Device Number="1"><Trigger><Input Number="0" Alarm="1" Time="-2147483643" )"
                   R"(Milliseconds="999" /></Trigger></Device>)")},
        {"DeviceEventCopiesElement",
         [] {
             TiXmlElement device("Device");
             device.SetAttribute("Number", 8);
             // LinkEndChild takes ownership of the new element, so it has to come from the heap
             // and must not be deleted here. The device itself lives on the stack until the lambda
             // ends, after the send has returned.
             device.LinkEndChild(new TiXmlElement("Custom"));
             SendDeviceEvent(device);
         },
         InDevices(R"(<Device Number="8"><Custom /></Device>)")},
        {"TextIsEscaped", [] { SendAuxCommandsEvent(1, 0, {{"a\"<&", "b>"}}); },
         InDevices(R"(<Device Number="1"><PTZ><AuxCommands Input="0"><AuxCommand Name='a&quot;&lt;&amp;' )"
                   R"(Value="b&gt;" /></AuxCommands></PTZ></Device>)")},
    };
    // EXPECT lets the remaining cases run after a failure, and the case name tells which one
    // differed. In the escaping case TinyXML puts the name in single quotes because the value
    // holds a double quote, which is still written as &quot;.
    for (const auto& c : cases)
        EXPECT_EQ(Sent(c.send), c.expected) << c.name;
}

// Object labels and rule names come from the camera: whatever bytes they
// hold, the event document is XML 1.0 that a strict reader accepts, with
// the label's valid text unchanged.
TEST_F(EventDocuments, CameraLabelsReachTheHostAsXml10)
{
    // Mixes control characters, bytes that are not valid UTF-8, text that looks like character
    // references, a valid three-byte character, an encoded surrogate, a noncharacter and a tab.
    // The tab and the valid character must come through as they are.
    const std::string label = "Per\x01son \xC3(\xFF\x1F &#x01; &#x<b \xE6\x9D\xB1\xED\xA0\x80\xEF\xBF\xBE\t";
    const std::string text =
        Sent([&] { SendRuleMetadataEvent(2, 1, 5, 1, {Attribute(label, label), Attribute("Class", label)}, 15, 16); });
    EXPECT_EQ(xmlcheck::Xml10CharacterFault(text), "") << text;
    tinyxml2::XMLDocument read;
    // A strict parse has to succeed before the tree is walked. ASSERT ends the test here, since
    // the chain below dereferences each level without a check of its own.
    ASSERT_EQ(read.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    // FirstChildElement returns the first match, so this is the attribute whose key is the label
    // and not the one with the key Class.
    const tinyxml2::XMLElement* field =
        read.FirstChildElement("Orvedo")->FirstChildElement("Analytics")->FirstChildElement("Device")
            ->FirstChildElement("Input")->FirstChildElement("Rule")->FirstChildElement("EventMetadata");
    ASSERT_NE(field, nullptr);
    const std::string fffd = "\xEF\xBF\xBD";
    // Control characters 01 and 1F vanish without a trace. C3 without its second byte and FF
    // become one replacement character each, the surrogate ED A0 80 becomes three, one for each
    // byte, and the well-formed but forbidden EF BF BE becomes one. The text &#x01; comes back as
    // those six characters, so its ampersand must have been escaped.
    const std::string expected = "Person " + fffd + "(" + fffd + " &#x01; &#x<b \xE6\x9D\xB1" + fffd + fffd + fffd +
                                 fffd + "\t";
    EXPECT_EQ(std::string(field->Attribute("Key")), expected);
    EXPECT_EQ(std::string(field->Attribute("Value")), expected);
}

// These two senders take no time argument, so the expected time cannot be a fixed string. The test
// brackets it between two readings of the clock.
TEST_F(EventDocuments, ConnectionAndStatusEventsCarryTheCurrentTime)
{
    using namespace std::chrono;
    // duration_cast drops the fraction, so both readings are whole seconds like the event's Time.
    // The bounds can then be inclusive even when everything happens within one second.
    const auto now = [] {
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    };
    const long long before = now();
    SEventSource source;
    source.kind = SEventSource::KindContextChannel;
    source.device = 4;
    source.channel = 1;
    source.context = 2;
    const std::string connection = Sent([&] { SendConnectionEvent(source, 2, 0); });
    // Both sends have to stay between the readings of before and after, or the bracket would not
    // cover them.
    const std::string status = Sent([&] { SendStatusEvent(SEventSource{SEventSource::KindDevice, 4, 0, 0}, 401); });
    const long long after = now();

    TiXmlDocument document;
    document.Parse(connection.c_str());
    // TiXmlHandle passes a missing level on as null and does not crash, so one null check at the
    // end covers the whole path. The pointer belongs to document, which has to outlive it.
    const TiXmlElement* channel = TiXmlHandle(&document)
                                      .FirstChild("Orvedo")
                                      .FirstChild("Devices")
                                      .FirstChild("Device")
                                      .FirstChild("Context")
                                      .FirstChild("Codec")
                                      .FirstChild("Encoder")
                                      .FirstChild("Channel")
                                      .ToElement();
    ASSERT_NE(channel, nullptr) << connection;
    int time = 0;
    ASSERT_EQ(channel->QueryIntAttribute("Time", &time), TIXML_SUCCESS);
    // The bounds are cut to 32 bits like the event's Time, so that both sides of the comparison
    // have the same range.
    EXPECT_GE(time, static_cast<int32_t>(before));
    EXPECT_LE(time, static_cast<int32_t>(after));
    // The event carries whole seconds, so Milliseconds is 0 whatever the clock says. EXPECT_STREQ
    // reports a missing attribute as a failure and does not read through the null pointer.
    EXPECT_STREQ(channel->Attribute("Milliseconds"), "0");
    EXPECT_STREQ(channel->Attribute("Connected"), "0");
    EXPECT_STREQ(channel->Attribute("Status"), "2");

    // Mode 1 of a device source: only Number and Status.
    EXPECT_EQ(status, InDevices(R"(<Device Number="4" Status="401" />)"));
}

TEST(EventDouble, SixDecimalsWhateverTheLocale)
{
    EXPECT_EQ(FormatEventDouble(1.5), "1.500000");
    EXPECT_EQ(FormatEventDouble(-0.25), "-0.250000");
    // A large value stays in fixed notation with all its 21 digits and no exponent. 1e20 is exact
    // in a double, so the digits are exact too.
    EXPECT_EQ(FormatEventDouble(1e20), "100000000000000000000.000000");
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The string behind the returned pointer may be overwritten by the next setlocale call, so the
    // name is copied before the locale changes.
    const std::string saved = previous ? previous : "C";
    // setlocale returns null and changes nothing when the locale is not installed; the check is
    // then skipped. German numbers use a decimal comma, which would give "1,500000" from a
    // formatter that follows the locale.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr)
    {
        EXPECT_EQ(FormatEventDouble(1.5), "1.500000");
    }
    // The locale belongs to the whole process, so it is put back for the tests that run later.
    std::setlocale(LC_NUMERIC, saved.c_str());
}
