/*
 * Checks both directions of the boundary between plug-in and host. For the outgoing one, a
 * CHostCapture collects the records that the senders produce, and their fields are read by name or
 * at fixed byte offsets, since the host relies on the layout. For the incoming one, requests go to
 * AdmitWrite and AdmitIoctl with a CQueue as the target; the test then drains the queue on its own
 * thread and compares what was posted with the result the host would see. The stall warning keeps
 * state outside the queue, so its test resets that state before and after.
 */
#include "ManagerTestKit.h"
#include "foundation/util/DescriptorSet.h"
#include "plugin/host/HostBoundary.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

using namespace c3test;

namespace
{

// Reads the little-endian word at a byte offset of a record.
uint32_t WordAt(const SHostRecord& record, std::size_t offset)
{
    uint32_t value = 0;
    // Copying the bytes works at any offset, while reading through a cast pointer would break the
    // aliasing rules.
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(value));
    return value;
}

uint16_t HalfAt(const SHostRecord& record, std::size_t offset)
{
    uint16_t value = 0;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(value));
    return value;
}

// Offsets of the fields that follow the data pointer move with its width.
const std::size_t kPtr = sizeof(void*);
// Three 32-bit words come before the data pointer. With 8-byte pointers, 4 bytes of padding follow
// them, so the source is at 12 + 4 + 8 = 24 and the payload at 40; with 4-byte pointers they are
// at 16 and 32.
const std::size_t kSource = 12 + (kPtr == 8 ? 4 : 0) + kPtr;
const std::size_t kPayload = kSource + 16;

// Takes the manager's place as the target of admitted requests. Messages wait until Drain is
// called, so a test can look at them or let them pile up.
class CQueue : public pt::msgqueue
{
public:
    CQueue() : pt::msgqueue(5000) {}
    std::vector<std::unique_ptr<Msg>> Drain()
    {
        // Drain moves the vector out, which leaves the member in an unspecified state, so it is
        // cleared before it is filled again. ProcessMessages then calls HandleMessage for the
        // waiting messages, and these fill it.
        m_taken.clear();
        ProcessMessages();
        return std::move(m_taken);
    }

protected:
    void HandleMessage(pt::message& message) override
    {
        Msg* msg = dynamic_cast<Msg*>(&message);
        ASSERT_NE(msg, nullptr);
        // The message is only lent by reference, so its fields are copied into a new Msg. The data
        // pointer is copied and not the bytes, which lets the tests check that the host's own
        // buffer was passed on.
        m_taken.emplace_back(new Msg(msg->GetId(), msg->m_data, msg->m_length, msg->m_address));
    }

private:
    std::vector<std::unique_ptr<Msg>> m_taken;
};

} // namespace

TEST(HostRecords, LayoutOfTheRecordOnThisTarget)
{
    EXPECT_EQ(offsetof(SHostRecord, m_source), kSource);
    EXPECT_EQ(offsetof(SHostRecord, m_payload), kPayload);
    // The payload takes 152 bytes: 24 of fixed fields and 128 of extra data. With 4-byte pointers
    // that makes 32 + 152 = 184.
    EXPECT_EQ(sizeof(SHostRecord), kPayload + 152);
    if (kPtr == 4)
    {
        EXPECT_EQ(sizeof(SHostRecord), 184u);
    }
    // The address packs stream 1 into the top four bits, then 0x46 for the plug-in, device 3 and
    // sub-address 2 in the low byte. The three readers below have to undo exactly this.
    EXPECT_EQ(MakeHostAddress(3, 2, 1), 0x10460302u);
    EXPECT_EQ(HostAddressDevice(0x10460302u), 3u);
    EXPECT_EQ(HostAddressSubAddress(0x10460302u), 2u);
    EXPECT_EQ(HostAddressStream(0x10460302u), 1u);
}

// Reads the record by offset and not by field name, so moving a field fails here even when both
// sides of the code still compile.
TEST(HostBoundary, VideoFrameCarriesPayloadAndCapsExtraDataAt128)
{
    CHostCapture host;
    std::vector<uint8_t> extra(200);
    for (std::size_t i = 0; i < extra.size(); ++i)
        extra[i] = static_cast<uint8_t>(i);
    const char frame[] = "frame";
    SendVideoFrame(frame, 5, 0x10460301u, 0x100000005LL, 999, 0x40, 1, 0x81, 200, extra.data());
    auto records = host.Records();
    ASSERT_EQ(records.size(), 1u);
    const SHostRecord& r = records[0].record;
    EXPECT_EQ(WordAt(r, 0), kHostRecordSize);
    EXPECT_EQ(WordAt(r, 4), 1u);
    EXPECT_EQ(WordAt(r, 8), 5u);
    EXPECT_EQ(records[0].data, "frame");
    EXPECT_EQ(WordAt(r, kSource), 0x10460301u);
    EXPECT_EQ(WordAt(r, kSource + 4), 0u);
    EXPECT_EQ(WordAt(r, kSource + 8), 1u);
    // The codec 0x40 is combined with 0x1000000 to form the format; the audio frame test shows the
    // same with 0x80 and 0x1000080.
    EXPECT_EQ(WordAt(r, kSource + 12), 0x1000040u);
    EXPECT_EQ(WordAt(r, kPayload + 0), 152u);
    EXPECT_EQ(WordAt(r, kPayload + 4), 1u);
    EXPECT_EQ(WordAt(r, kPayload + 8), 0u);
    EXPECT_EQ(WordAt(r, kPayload + 12), 5u); // low 32 bits of the seconds
    EXPECT_EQ(HalfAt(r, kPayload + 16), 999u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[kPayload + 18], 1u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[kPayload + 19], 0x81u);
    EXPECT_EQ(WordAt(r, kPayload + 20), 128u);
    // Compares 128 bytes, not the 200 that were passed, because the record ends right after them.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&r) + kPayload + 24, extra.data(), 128), 0);
}

TEST(HostBoundary, AudioFrameHasNoFrameTypeFlagsOrExtraData)
{
    CHostCapture host;
    const char audio[] = "pcm";
    SendAudioFrame(audio, 3, 0x460311u, 7, 5, 0x80);
    auto records = host.Records();
    ASSERT_EQ(records.size(), 1u);
    const SHostRecord& r = records[0].record;
    EXPECT_EQ(r.m_command, HostCommandAudioFrame);
    EXPECT_EQ(r.m_format, 0x1000080u);
    EXPECT_EQ(r.m_payload.m_media.m_frameType, 0u);
    EXPECT_EQ(r.m_payload.m_media.m_frameFlags, 0u);
    EXPECT_EQ(r.m_payload.m_media.m_extraLength, 0u);
    // Walks the whole array, so bytes left over from another frame would be found. ASSERT stops at
    // the first one and avoids up to 128 reports of the same fault.
    for (std::size_t i = 0; i < kHostExtraDataMax; ++i)
        ASSERT_EQ(r.m_payload.m_media.m_extraData[i], 0u);
}

TEST(HostBoundary, LogTextIsCutAt511AndCountsItsNul)
{
    CHostCapture host;
    std::string longText(600, 'x');
    // The text goes in as an argument of "%s", so the cut applies to the formatted result. Of 600
    // characters 511 stay, and with the NUL the length is 512.
    LogMessage(LogWarning, "%s", longText.c_str());
    LogMessage(LogSevere, "short %d", 7);
    auto logs = host.WithCommand(HostCommandLogText);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].record.m_length, 512u);
    EXPECT_EQ(logs[0].data.size(), 512u);
    EXPECT_EQ(logs[0].data.back(), '\0');
    EXPECT_EQ(logs[0].text(), std::string(511, 'x'));
    EXPECT_EQ(logs[0].level(), LogWarning);
    EXPECT_EQ(logs[0].record.m_format, kHostFormatLogText);
    EXPECT_EQ(logs[0].record.m_source, kHostPluginId);
    // The level travels in the third word of the payload, at offset 8, and is read there directly
    // for the second line.
    EXPECT_EQ(WordAt(logs[1].record, kPayload + 8), static_cast<uint32_t>(LogSevere));
    EXPECT_EQ(logs[1].record.m_length, 8u); // "short 7" + NUL
}

TEST(HostBoundary, DocumentLengthExcludesNulAndBufferConsumedCarriesThePointer)
{
    CHostCapture host;
    TiXmlDocument document;
    // With three empty strings TinyXML prints the declaration as <?xml ?>. InsertEndChild stores a
    // copy, so temporaries and the local root can be passed.
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement root("Orvedo");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(TiXmlElement("Modules"));
    document.InsertEndChild(root);
    SendXmlDocument(document, HostCommandDescriptionDocument);
    static const char buffer[] = "host buffer";
    SendBufferConsumed(buffer);
    auto records = host.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, "<?xml ?><Orvedo Delta=\"0\"><Modules /></Orvedo>");
    EXPECT_EQ(records[0].record.m_length, records[0].data.size());
    EXPECT_EQ(records[0].record.m_format, kHostFormatXml);
    EXPECT_EQ(records[1].record.m_command, HostCommandBufferConsumed);
    EXPECT_EQ(records[1].record.m_format, 0u);
    EXPECT_EQ(records[1].record.m_length, 0u);
    // The record has length 0 and no format; the pointer alone tells the host which of its buffers
    // it may reuse, so it has to be the same address and not a copy.
    EXPECT_EQ(records[1].record.m_data, static_cast<const void*>(buffer));
}

TEST(HostBoundary, WriteAdmissionTable)
{
    struct SCase
    {
        uint32_t address;
        uint32_t length;
        bool accepted;
    };
    // The device byte and the plug-in byte decide together. With device byte 0 the data is a write
    // document, except at the plug-in's own address 0x460000; with another device byte the plug-in
    // byte must be 0x46. Length 0 is refused even at a good address.
    const SCase cases[] = {
        {0x460000u, 4, false}, // the plug-in itself
        {0x460100u, 4, true},  // device 1, sub-address 0: data for device 1
        {0x470100u, 4, false}, // another plug-in's device
        {0x000105u, 4, false}, // device byte without the plug-in byte
        {0x000000u, 4, true},  // a write document
        {0x460005u, 4, true},  // plug-in byte and sub-address: a write document
        {0x460100u, 0, false}, // empty
    };
    CQueue queue;
    static const char data[] = "data";
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.address);
        SWriteRequest request;
        std::memset(&request, 0, sizeof(request));
        request.m_address = c.address;
        request.m_length = c.length;
        request.m_data = data;
        SWriteResult result;
        // The fill makes an untouched result different from one set to 0: a refusal must leave the
        // host's field as it was.
        std::memset(&result, 0xAB, sizeof(result));
        // The return value is 0 for refused requests as well, so m_accepted is what tells the two
        // apart.
        EXPECT_EQ(AdmitWrite(&queue, &request, &result), 0);
        // Drained in every round, so a message from one case cannot be counted in the next.
        auto taken = queue.Drain();
        if (c.accepted)
        {
            EXPECT_EQ(result.m_accepted, 1u);
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0]->GetId(), MsgWriteData);
            EXPECT_EQ(taken[0]->m_address, c.address);
            EXPECT_EQ(taken[0]->m_data, static_cast<const void*>(data));
            EXPECT_EQ(taken[0]->m_length, c.length);
        }
        else
        {
            EXPECT_EQ(result.m_accepted, 0xABABABABu); // untouched
            EXPECT_TRUE(taken.empty());
        }
    }
    // Without a manager nothing is accepted.
    SWriteRequest request;
    std::memset(&request, 0, sizeof(request));
    request.m_length = 4;
    request.m_data = data;
    SWriteResult result;
    std::memset(&result, 0, sizeof(result));
    AdmitWrite(nullptr, &request, &result);
    EXPECT_EQ(result.m_accepted, 0u);
}

TEST(HostBoundary, IoctlAdmitsOnlyConfigurationDocuments)
{
    CQueue queue;
    static const char data[] = "<Orvedo/>";
    // Six combinations, of which code 2 with length 9, the length of the text, is the one
    // accepted. Here the result starts at zero, so a refusal reads as 0.
    for (uint32_t code : {1u, 2u, 3u})
    {
        for (uint32_t length : {0u, 9u})
        {
            SIoctlRequest request;
            std::memset(&request, 0, sizeof(request));
            request.m_code = code;
            request.m_length = length;
            request.m_data = data;
            SIoctlResult result;
            std::memset(&result, 0, sizeof(result));
            AdmitIoctl(&queue, &request, &result);
            auto taken = queue.Drain();
            const bool accepted = code == 2 && length != 0;
            EXPECT_EQ(result.m_accepted, accepted ? 1u : 0u) << code << " " << length;
            ASSERT_EQ(taken.size(), accepted ? 1u : 0u);
            if (accepted)
            {
                EXPECT_EQ(taken[0]->GetId(), MsgConfiguration);
                EXPECT_EQ(taken[0]->m_address, 0u);
            }
        }
    }
}

TEST(HostBoundary, StallWarningIsLoggedOnceWhenTheQueuePasses4000)
{
    CHostCapture host;
    // Whether the warning may still be given is remembered for the process, so an earlier test
    // could have used it up.
    ResetStallWarningForTest();
    CQueue queue;
    static const char data[] = "<Orvedo/>";
    SIoctlRequest request;
    std::memset(&request, 0, sizeof(request));
    request.m_code = 2;
    request.m_length = 9;
    request.m_data = data;
    SIoctlResult result;
    // Nothing is drained in between, so exactly 4000 messages wait afterwards. That is still
    // within the limit and logs nothing.
    for (int i = 0; i < 4000; ++i)
        AdmitIoctl(&queue, &request, &result);
    EXPECT_TRUE(host.Logs().empty());
    AdmitIoctl(&queue, &request, &result); // the 4001st waiting message
    EXPECT_EQ(host.Logs(LogSevere), std::vector<std::string>{"The plug-in appears to have stalled."});
    EXPECT_FALSE(IsStallWarningAllowed());

    queue.Drain();
    SWriteRequest write;
    std::memset(&write, 0, sizeof(write));
    write.m_length = 9;
    write.m_data = data;
    SWriteResult writeResult;
    // The queue passes 4000 a second time, now through AdmitWrite with address 0, which is a write
    // document. The count of log lines stays at 1, so emptying the queue does not allow the
    // warning again.
    for (int i = 0; i < 4001; ++i)
        AdmitWrite(&queue, &write, &writeResult);
    EXPECT_EQ(host.Logs().size(), 1u);
    queue.Drain();
    // Leaves the warning allowed for tests that run later in the same process.
    ResetStallWarningForTest();
}
