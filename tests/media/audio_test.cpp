/*
 * Checks the audio payload code in two layers: the G.711 and G.726 conversions as plain functions,
 * then the handlers that turn a packet into the payload to deliver. RunPacket carries a packet
 * through a handler: bytes go to the start of the shared MediaBuffer, the unit info is set,
 * HandlePacket runs, and the result is read back from that same buffer. A handler is built on a
 * pointer to its buffer, so the buffer is declared first. Sample count and change flag live in the
 * handler between packets, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MediaTestSupport.h"
#include "media/payload/AACAudioPacketHandler.h"
#include "media/payload/G711.h"
#include "media/payload/G726AudioPacketHandler.h"
#include "media/payload/L16AudioPacketHandler.h"
#include "media/payload/MetadataPacketHandler.h"
#include "media/payload/PcmMuLawAudioPacketHandler.h"

using namespace mediatest;

namespace
{

MediaBuffer AudioBuffer()
{
    // The upper limit of 0x10000 is 65536 bytes; the truncation test sends one byte more to go
    // past it.
    return MediaBuffer("   Audio Buffer", 1024, 0x10000, 1.05f);
}

// Puts bytes at the buffer start and runs the handler.
Bytes RunPacket(MediaSessionPacketHandler& handler, QVRTSP::IMediaBuffer& buffer, const Bytes& in, bool truncated = false)
{
    uint32_t granted = 0;
    uint8_t* p = buffer.GetBuffer(static_cast<uint32_t>(in.size()), granted);
    if (p != nullptr)
        std::copy(in.begin(), in.begin() + granted, p);
    // Set before each packet, also when nothing is truncated, so that a packet always comes with
    // its own flag.
    SPacketUnitInfo info;
    info.truncated = truncated;
    handler.SetUnitInfo(info);
    // Gets the full input size, not the granted one: a packet that did not fit must look too long
    // to the handler instead of passing as a shorter whole packet.
    const uint32_t n = handler.HandlePacket(static_cast<uint32_t>(in.size()), 0);
    // The data pointer is asked for again, since the output can be longer than the input, as with
    // the AAC header. A return of 0 means nothing to deliver and becomes an empty result.
    return n ? Bytes(buffer.GetData(), buffer.GetData() + n) : Bytes();
}

TEST(G711, SampleTable)
{
    // Mu-law codes are stored inverted, with the top bit set for positive samples. With the bias
    // of 132, sample 8 gives 140; 140 >> 3 is 17, its low four bits are 1, and inverted that is
    // 0xFE. -32768 is the edge case, having no positive 16-bit counterpart.
    struct
    {
        int16_t sample;
        uint8_t ulaw;
    } const ulaw[] = {{0, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {8, 0xFE}, {-8, 0x7E}};
    for (const auto& c : ulaw)
        EXPECT_EQ(G711LinearToUlaw(c.sample), c.ulaw) << c.sample;
    // A-law has no code for exact silence: 0 and 8 share the lowest positive step. Its even bits
    // are flipped on the wire, so step 0 with the positive sign, 0x80, becomes 0xD5.
    struct
    {
        int16_t sample;
        uint8_t alaw;
    } const alaw[] = {{8, 0xD5}, {-8, 0x55}, {0, 0xD5}, {32767, 0xAA}, {-32768, 0x2A}};
    for (const auto& c : alaw)
        EXPECT_EQ(G711LinearToAlaw(c.sample), c.alaw) << c.sample;
    // The smallest A-law steps stand for 8 and -8, hence 0xFE and 0x7E and not the mu-law zeros
    // 0xFF and 0x7F.
    EXPECT_EQ(G711AlawToUlaw(0xD5), 0xFE);
    EXPECT_EQ(G711AlawToUlaw(0x55), 0x7E);
    EXPECT_EQ(G711AlawToUlaw(0xAA), 0x80);  // loudest positive stays loudest
    EXPECT_EQ(G711AlawToUlaw(0x2A), 0x00);
    // Monotonic over the positive half.
    uint8_t previous = 0xFF;
    // The XOR gives the wire form, so code 0 is 0xD5 and code 127 is 0xAA, from quiet to loud.
    // Mu-law codes fall as loudness rises, so each result may be at most the one before.
    for (int code = 0; code < 128; ++code)
    {
        const uint8_t u = G711AlawToUlaw(static_cast<uint8_t>((0x80 | code) ^ 0x55));
        EXPECT_LE(u, previous) << code;
        previous = u;
    }
    uint8_t buf[3] = {0xD5, 0x55, 0xD5};
    EXPECT_EQ(G711AlawToUlawBuffer(buf, buf, 3), 3u);
    EXPECT_EQ(buf[1], 0x7E);
    const int16_t lin[2] = {0, -1};
    uint8_t out[2];
    // The length counts bytes while the return counts samples: 4 bytes make 2, and 3 bytes make 1
    // with the odd byte left over.
    EXPECT_EQ(G711LinearToUlawBuffer(out, lin, 4), 2u);
    EXPECT_EQ(out[1], 0x7F);
    EXPECT_EQ(G711LinearToAlawBuffer(out, lin, 3), 1u);
}

TEST(G726, RepackTable)
{
    struct SCase
    {
        uint32_t bits;
        Bytes in, out;
    };
    // 24: words 0..7 = 1..7,0 least significant first.
    // bits: w0=1 w1=2 w2=3 w3=4 w4=5 w5=6 w6=7 w7=0 (3 bits each)
    // MSB-first: 001 010 011 100 101 110 111 000 = 29 CB B8
    const SCase cases[] = {
        {4, {0x12, 0x1B}, {0x21, 0xB1}},
        {2, {0xE4}, {0x1B}},  // w0=0 w1=1 w2=2 w3=3 -> 00 01 10 11
        {3, {0xD1, 0x58, 0x1F, 0x01}, {0x29, 0xCB, 0xB8, 0x01}},  // the partial group stays
        {5, {0x41, 0x0C, 0x52, 0xCC, 0x41}, {0x08, 0x86, 0x42, 0x98, 0xE8}},
    };
    // The five-bit case holds the words 1 to 8, which fill 40 bits. The low five bits of 0x41 are
    // word 1; written most significant first, 00001 00010 00011 starts with 0x08 0x86.
    for (const SCase& c : cases)
    {
        Bytes data = c.in;
        RepackG726(data.data(), static_cast<uint32_t>(data.size()), c.bits);
        EXPECT_EQ(data, c.out) << c.bits;
    }
}

TEST(AudioHandlers, G726_32Packet)
{
    MediaBuffer buffer = AudioBuffer();
    G726_32AudioPacketHandler handler(&buffer);
    EXPECT_TRUE(handler.IsChanged());
    EXPECT_EQ(handler.GetHandlerName(), "G726-32");
    EXPECT_EQ(handler.GetCodecId(), CodecAudio);
    EXPECT_EQ(RunPacket(handler, buffer, {0x12, 0x1B}), (Bytes{0x21, 0xB1}));
    // 8000 samples a second at 4 bits each; the two bytes of the packet hold four samples.
    EXPECT_EQ(handler.GetBitRate(), 32000u);
    EXPECT_EQ(handler.GetSamplesPerPacket(), 4u);
}

TEST(AudioHandlers, SamplesPerPacketChangeThreshold)
{
    MediaBuffer buffer = AudioBuffer();
    PcmMuLawAudioPacketHandler handler(&buffer, false);
    EXPECT_FALSE(handler.IsChanged());
    RunPacket(handler, buffer, Bytes(160, 0xFF));
    EXPECT_TRUE(handler.IsChanged());  // 1024 -> 160
    // Cleared by hand, so that a true seen later can only come from a later packet. Going from 160
    // to 168 is too small a step to report, though the count is still updated; 168 to 177 is
    // reported.
    handler.SetChanged(false);
    RunPacket(handler, buffer, Bytes(168, 0xFF));
    EXPECT_FALSE(handler.IsChanged());
    EXPECT_EQ(handler.GetSamplesPerPacket(), 168u);
    RunPacket(handler, buffer, Bytes(177, 0xFF));
    EXPECT_TRUE(handler.IsChanged());
}

TEST(AudioHandlers, L16BecomesMuLawInPlace)
{
    MediaBuffer buffer = AudioBuffer();
    L16AudioPacketHandler handler(&buffer);
    Bytes in(320, 0);
    // Samples are big-endian, so bytes 2 and 3 make the second sample 0x7FFF, the loudest
    // positive, which is 0x80 in mu-law.
    in[2] = 0x7F;
    in[3] = 0xFF;
    const Bytes out = RunPacket(handler, buffer, in);
    ASSERT_EQ(out.size(), 160u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x80);
    // Larger than any fixed work area: converted whole.
    Bytes big(20000, 0);
    const Bytes bigOut = RunPacket(handler, buffer, big);
    ASSERT_EQ(bigOut.size(), 10000u);
    EXPECT_TRUE(std::all_of(bigOut.begin(), bigOut.end(), [](uint8_t b) { return b == 0xFF; }));
    // One byte is not a whole 16-bit sample, so nothing is left to deliver.
    EXPECT_TRUE(RunPacket(handler, buffer, {0x01}).empty());
}

TEST(AudioHandlers, PcmaBecomesPcmu)
{
    MediaBuffer buffer = AudioBuffer();
    PcmMuLawAudioPacketHandler alaw(&buffer, true);
    EXPECT_EQ(RunPacket(alaw, buffer, {0xD5, 0x55}), (Bytes{0xFE, 0x7E}));
    PcmMuLawAudioPacketHandler ulaw(&buffer, false);
    EXPECT_EQ(RunPacket(ulaw, buffer, {0xD5, 0x55}), (Bytes{0xD5, 0x55}));
}

TEST(AudioHandlers, AacHeaderSection)
{
    MediaBuffer buffer = AudioBuffer();
    AACAudioPacketHandler handler(&buffer);
    Bytes unit(100, 0x21);
    const Bytes out = RunPacket(handler, buffer, unit);
    // Four bytes go in front: 0x0010 says that 16 bits of header follow, then the size stands in
    // the upper 13 bits of the next two. 100 << 3 is 0x0320, and 8191 << 3 is 0xFFF8.
    ASSERT_EQ(out.size(), 104u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x00, 0x10, 0x03, 0x20}));
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), out.begin() + 4));
    const Bytes largest = RunPacket(handler, buffer, Bytes(8191, 1));
    ASSERT_EQ(largest.size(), 8195u);
    EXPECT_EQ(largest[2], 0xFF);
    EXPECT_EQ(largest[3], 0xF8);
    EXPECT_TRUE(RunPacket(handler, buffer, Bytes(8192, 1)).empty());  // would not fit 13 bits
}

TEST(AudioHandlers, TruncatedOrEmptyPacketsAreNotDelivered)
{
    MediaBuffer buffer = AudioBuffer();
    G726_32AudioPacketHandler g726(&buffer);
    EXPECT_TRUE(RunPacket(g726, buffer, Bytes(100, 0x12), true).empty());
    L16AudioPacketHandler l16(&buffer);
    EXPECT_TRUE(RunPacket(l16, buffer, Bytes(100, 0x12), true).empty());
    AACAudioPacketHandler aac(&buffer);
    EXPECT_TRUE(RunPacket(aac, buffer, Bytes(100, 0x12), true).empty());
    MediaBuffer none = AudioBuffer();
    EXPECT_EQ(aac.HandlePacket(0, 0), 0u);
    PcmMuLawAudioPacketHandler ulaw(&none, false);
    EXPECT_EQ(ulaw.HandlePacket(0, 0), 0u);
    // Beyond the buffer's maximum the packet is not delivered cut.
    EXPECT_TRUE(RunPacket(ulaw, none, Bytes(0x10001, 0xFF)).empty());
}

TEST(AudioHandlers, ResetAndMetadata)
{
    MediaBuffer buffer = AudioBuffer();
    G726_32AudioPacketHandler handler(&buffer);
    // Values away from the defaults, so that Reset can be seen to bring back 8000 and 1.
    handler.SetSampleRate(16000);
    handler.SetChannelCount(2);
    RunPacket(handler, buffer, Bytes(10, 0));
    handler.Reset();
    EXPECT_EQ(handler.GetBitRate(), 0u);
    EXPECT_EQ(handler.GetSampleRate(), 8000u);
    EXPECT_EQ(handler.GetSamplesPerPacket(), 1024u);
    EXPECT_EQ(handler.GetChannelCount(), 1u);
    EXPECT_EQ(handler.GetHandlerName(), "G726-32");
    MetadataPacketHandler metadata(&buffer);
    EXPECT_EQ(metadata.GetCodecId(), CodecMetadata);
    // The size comes back as given, although no packet of that length was put in the buffer.
    EXPECT_EQ(metadata.HandlePacket(12345, 0), 12345u);
}

} // namespace
