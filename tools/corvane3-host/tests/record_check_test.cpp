/*
 * Checks how CheckAndCopyRecord judges a raw host record and what it copies into an
 * SReceivedRecord. The helpers build sound records on static data, and the first test expects each
 * kind to be accepted with its fields and bytes intact. The second test changes such records one
 * rule at a time and looks for the matching error text. The last one passes a block shorter than a
 * full record, to show that the size word limits what is read.
 */
#include "RecordCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace c3host;

namespace
{

// Fills the fields that all kinds share and leaves the payload zero. The source defaults to the
// plug-in's own identifier, which log records must carry; media records pass a stream address.
SHostRecord Base(uint32_t command, uint32_t format, const void* data, uint32_t length, uint32_t source = kHostPluginId)
{
    SHostRecord r;
    // The checks refuse stray non-zero bytes in the payload and in the word after the source, so
    // the whole record has to start out as zero.
    std::memset(&r, 0, sizeof(r));
    r.m_size = kHostRecordSize;
    r.m_version = 1;
    r.m_command = command;
    r.m_format = format;
    r.m_data = data;
    r.m_length = length;
    r.m_source = source;
    return r;
}

// sizeof counts the NUL, so a log record built from this has length 6. Log text must include its
// terminator in the length.
const char kLog[] = "hello";
// Documents must not contain a NUL, so they are sent with sizeof minus 1, here 18 bytes.
const char kXml[] = "<?xml ?><Orvedo />";
const uint8_t kFrame[] = {0, 0, 0, 1, 0x65, 1, 2};

SHostRecord Video()
{
    SHostRecord r = Base(HostCommandVideoFrame, kHostFormatMedia | 0x40, kFrame, sizeof(kFrame), MakeHostAddress(1, 0, 2));
    r.m_payload.m_media.m_payloadSize = 152;
    r.m_payload.m_media.m_payloadVersion = 1;
    r.m_payload.m_media.m_seconds = 1700000000;
    // The highest value allowed; the mutation to 1000 below is the first one refused.
    r.m_payload.m_media.m_milliseconds = 999;
    r.m_payload.m_media.m_frameType = 1;
    r.m_payload.m_media.m_frameFlags = 0x80;
    // Three extra bytes are claimed but only the first and the last are set, so the copy must read
    // 7, 0, 9 and keep the zero in the middle.
    r.m_payload.m_media.m_extraLength = 3;
    r.m_payload.m_media.m_extraData[0] = 7;
    r.m_payload.m_media.m_extraData[2] = 9;
    return r;
}

SHostRecord Log()
{
    SHostRecord r = Base(HostCommandLogText, kHostFormatLogText, kLog, sizeof(kLog));
    r.m_payload.m_log.m_level = 75;
    return r;
}

} // namespace

TEST(RecordCheck, SoundRecordsOfEveryKindAreCopied)
{
    SReceivedRecord out;
    // The same output object serves all checks in this test, so each call must replace what the
    // one before it left there.
    SHostRecord v = Video();
    ASSERT_TRUE(CheckAndCopyRecord(&v, out));
    EXPECT_EQ(out.kind, RecordKind::Video);
    EXPECT_EQ(out.data, std::vector<uint8_t>(kFrame, kFrame + sizeof(kFrame)));
    EXPECT_EQ(out.extra, (std::vector<uint8_t>{7, 0, 9}));
    EXPECT_EQ(out.seconds, 1700000000u);
    EXPECT_EQ(out.frameFlags, 0x80);

    SHostRecord l = Log();
    ASSERT_TRUE(CheckAndCopyRecord(&l, out));
    EXPECT_EQ(out.Text(), "hello"); // without its NUL
    EXPECT_EQ(out.level, 75);

    for (uint32_t command : {uint32_t(HostCommandEventDocument), uint32_t(HostCommandDescriptionDocument)})
    {
        SHostRecord d = Base(command, kHostFormatXml, kXml, sizeof(kXml) - 1);
        ASSERT_TRUE(CheckAndCopyRecord(&d, out)) << command;
        EXPECT_EQ(out.Text(), kXml);
    }

    // Hands a buffer back: the pointer identifies it and the length is 0. The address is kept as a
    // number and nothing is copied from it, so the data is empty although the call before filled
    // it.
    SHostRecord c = Base(HostCommandBufferConsumed, 0, kXml, 0);
    ASSERT_TRUE(CheckAndCopyRecord(&c, out)) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(out.dataPointer, reinterpret_cast<uintptr_t>(kXml));
    EXPECT_TRUE(out.data.empty());

    // Audio leaves frame type, flags and extra data at zero; the "audio frame type" case below
    // shows that such values are refused.
    SHostRecord a = Base(HostCommandAudioFrame, kHostFormatMedia | 0x80, kFrame, 4, MakeHostAddress(1, 16));
    a.m_payload.m_media.m_payloadSize = 152;
    a.m_payload.m_media.m_payloadVersion = 1;
    ASSERT_TRUE(CheckAndCopyRecord(&a, out));
    EXPECT_EQ(out.kind, RecordKind::Audio);
}

// One mutation of a sound record per rule of the host boundary.
TEST(RecordCheck, MalformedRecordsAreNamed)
{
    // Exactly three bytes with no terminator, so a check that looked for the NUL beyond the given
    // length would leave the array.
    static const char kNoNul[] = {'a', 'b', 'c'};
    // Its case passes sizeof without subtracting 1, which puts the terminator inside the document.
    static const char kXmlWithNul[] = "<Orvedo />";
    struct Case
    {
        const char* name;
        // Builds the record anew for its case, so no mutation carries over into the next one.
        std::function<SHostRecord()> make;
        const char* error;
    };
    // Limits are tried at the first bad value: 513 above 512, 1000 above 999, 129 above 128. The
    // two oversized lengths point at much smaller arrays, so the length must be refused before the
    // data is read. Log length 4 covers "hell", whose last byte is not the NUL.
    const std::vector<Case> cases = {
        {"size", [] { SHostRecord r = Log(); r.m_size = 180; return r; }, "record size"},
        {"version", [] { SHostRecord r = Log(); r.m_version = 0; return r; }, "record version"},
        {"zero word", [] { SHostRecord r = Log(); r.m_zero = 1; return r; }, "word after the source"},
        {"command", [] { SHostRecord r = Log(); r.m_command = 3; return r; }, "unknown command 3"},
        {"log format", [] { SHostRecord r = Log(); r.m_format = kHostFormatXml; return r; }, "log format word"},
        {"log source", [] { SHostRecord r = Log(); r.m_source = 0x470000; return r; }, "source 0x00470000"},
        {"log without NUL", [] { SHostRecord r = Log(); r.m_data = kNoNul; r.m_length = 3; return r; }, "not NUL-terminated"},
        {"log length past NUL", [] { SHostRecord r = Log(); r.m_length = 4; return r; }, "not NUL-terminated"},
        {"log empty", [] { SHostRecord r = Log(); r.m_length = 0; return r; }, "without text"},
        {"log too long", [] { SHostRecord r = Log(); r.m_length = 513; return r; }, "above 512"},
        {"log payload", [] { SHostRecord r = Log(); r.m_payload.m_raw[100] = 1; return r; }, "not zero outside the level"},
        {"null data", [] { SHostRecord r = Log(); r.m_data = nullptr; return r; }, "null data pointer"},
        {"doc with NUL", [] { return Base(4, kHostFormatXml, kXmlWithNul, sizeof(kXmlWithNul)); }, "contains a NUL"},
        {"doc format", [] { return Base(256, kHostFormatLogText, kXml, 5); }, "document format word"},
        {"doc payload", [] { SHostRecord r = Base(4, kHostFormatXml, kXml, 5); r.m_payload.m_raw[0] = 1; return r; }, "payload not zero"},
        {"consumed length", [] { return Base(512, 0, kXml, 4); }, "with data length 4"},
        {"consumed null", [] { return Base(512, 0, nullptr, 0); }, "without a buffer pointer"},
        {"media format", [] { SHostRecord r = Video(); r.m_format = 0x2000040; return r; }, "media format word"},
        {"media payload size", [] { SHostRecord r = Video(); r.m_payload.m_media.m_payloadSize = 148; return r; }, "payload size 148"},
        {"media payload version", [] { SHostRecord r = Video(); r.m_payload.m_media.m_payloadVersion = 2; return r; }, "payload version 2"},
        {"media reserved", [] { SHostRecord r = Video(); r.m_payload.m_media.m_reserved = 1; return r; }, "word 8"},
        {"milliseconds", [] { SHostRecord r = Video(); r.m_payload.m_media.m_milliseconds = 1000; return r; }, "above 999"},
        {"extra length", [] { SHostRecord r = Video(); r.m_payload.m_media.m_extraLength = 129; return r; }, "above 128"},
        {"extra tail", [] { SHostRecord r = Video(); r.m_payload.m_media.m_extraData[3] = 1; return r; }, "past the extra length"},
        {"media empty", [] { SHostRecord r = Video(); r.m_length = 0; return r; }, "without data"},
        {"media too big", [] { SHostRecord r = Video(); r.m_length = kMaxRecordData + 1; return r; }, "above the host's limit"},
        {"audio frame type", [] { SHostRecord r = Video(); r.m_command = 2; r.m_payload.m_media.m_extraLength = 0;
                                  // The extra data is cleared so that the frame type and flags
                                  // left over from Video are what breaks the audio rule.
                                  r.m_payload.m_media.m_extraData[0] = r.m_payload.m_media.m_extraData[2] = 0; return r; },
         "audio record carries"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SHostRecord r = c.make();
        SReceivedRecord out;
        EXPECT_FALSE(CheckAndCopyRecord(&r, out));
        ASSERT_FALSE(out.errors.empty());
        // One mutation may break several rules, so the expected text is searched for in all
        // messages joined together.
        std::string all;
        for (const auto& e : out.errors)
            all += e + "|";
        EXPECT_NE(all.find(c.error), std::string::npos) << all;
    }
    SReceivedRecord out;
    EXPECT_FALSE(CheckAndCopyRecord(nullptr, out));
}

// A record that claims to be shorter is read only as far as it claims; the
// bytes behind it (here: none) are never touched.
TEST(RecordCheck, ShortRecordIsReadOnlyAsFarAsItsSize)
{
    std::vector<uint8_t> shortRecord(16, 0);
    // The size is the first word of the record. It claims 16 bytes, the true size of the block,
    // and all other bytes are zero.
    const uint32_t size = 16;
    std::memcpy(shortRecord.data(), &size, 4);
    // Copy to a heap block of exactly 16 bytes so ASan sees any overread.
    uint8_t* block = new uint8_t[16];
    std::memcpy(block, shortRecord.data(), 16);
    SReceivedRecord out;
    EXPECT_FALSE(CheckAndCopyRecord(reinterpret_cast<const SHostRecord*>(block), out));
    // The size is still reported for a refused record.
    EXPECT_EQ(out.size, 16u);
    delete[] block;
}
