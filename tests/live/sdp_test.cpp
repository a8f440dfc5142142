/*
 * These tests feed SDP text to MediaSession::createNew and check the subsessions that come out:
 * codec, clock rate, channels, control path and format attributes. A description that is refused
 * gives a null session, while a media line that cannot be read is dropped and the others stay.
 * Each session is made in the fixture's environment and closed through Medium::close before its
 * test ends. The tables probe both sides of the limits, so a change to number parsing shows up at
 * the exact boundary.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "live/LiveTestSupport.h"
#include "media/live/MediaSession.h"

namespace
{

// As the GStreamer RTSP server describes an H.264 + PCMA mount.
const char* kServerSdp =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=range:npt=now-\r\n"
    "a=control:rtsp://127.0.0.1:8554/h264/\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:2000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:25\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==;profile-level-id=42c01e\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=control:stream=1\r\n";

// Scheduler, clock and environment for the parser; no test here runs a step. The order of the
// members matters, since each initialiser uses the one before it.
class SdpTest : public ::testing::Test
{
protected:
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    // Runs before the members are destroyed, so the scheduler still exists while the environment
    // is given back.
    ~SdpTest() override { env->reclaim(); }
};

TEST_F(SdpTest, ServerSdpGivesTwoSubsessions)
{
    MediaSession* s = MediaSession::createNew(*env, kServerSdp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->controlPath(), "rtsp://127.0.0.1:8554/h264/");
    // Subsessions come in the order of their m= lines, and next returns null after the last one.
    MediaSubsessionIterator it(*s);
    MediaSubsession* video = it.next();
    MediaSubsession* audio = it.next();
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_STREQ(video->mediumName(), "video");
    EXPECT_STREQ(video->codecName(), "H264");
    EXPECT_EQ(video->rtpTimestampFrequency(), 90000u);
    // The relative path is kept as written and not joined with the session's control URL.
    EXPECT_STREQ(video->controlPath(), "stream=0");
    EXPECT_STREQ(video->attrVal_str("sprop-parameter-sets"), "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==");
    // Attribute names match whatever their case, and the dedicated getter returns the same text.
    EXPECT_STREQ(video->attrVal_str("SPROP-PARAMETER-SETS"), video->fmtp_spropparametersets());
    EXPECT_EQ(video->attrVal_int("packetization-mode"), 1u);
    // A missing attribute reads as an empty string and not as null, so callers can compare it
    // directly.
    EXPECT_STREQ(video->attrVal_str("absent"), "");
    EXPECT_DOUBLE_EQ(video->videoFPS(), 25.0);
    EXPECT_STREQ(audio->codecName(), "PCMA") << "static payload type 8 without rtpmap";
    EXPECT_EQ(audio->rtpTimestampFrequency(), 8000u);
    EXPECT_EQ(audio->numChannels(), 1u);
    Medium::close(s);
}

TEST_F(SdpTest, StaticPayloadTypesAndRtpmapOverride)
{
    // Payload types whose codec, clock rate and channel count are fixed by number, so no rtpmap is
    // given. 10 and 11 differ only in channels; the media name is "audio" even for the video
    // types, as the lookup goes by number alone.
    struct
    {
        int pt;
        const char* codec;
        unsigned clock;
        unsigned channels;
    } cases[] = {{0, "PCMU", 8000, 1}, {8, "PCMA", 8000, 1}, {10, "L16", 44100, 2}, {11, "L16", 44100, 1},
                 {26, "JPEG", 90000, 1}, {14, "MPA", 90000, 1}, {34, "H263", 90000, 1}};
    for (const auto& c : cases)
    {
        const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP " + std::to_string(c.pt) + "\r\n";
        MediaSession* s = MediaSession::createNew(*env, sdp.c_str());
        ASSERT_NE(s, nullptr);
        // The iterator is a temporary, but the subsession belongs to the session and stays valid
        // until that is closed.
        MediaSubsession* sub = MediaSubsessionIterator(*s).next();
        ASSERT_NE(sub, nullptr);
        EXPECT_STREQ(sub->codecName(), c.codec) << c.pt;
        EXPECT_EQ(sub->rtpTimestampFrequency(), c.clock) << c.pt;
        EXPECT_EQ(sub->numChannels(), c.channels) << c.pt;
        Medium::close(s);
    }
    MediaSession* s = MediaSession::createNew(
        *env, "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=rtpmap:98 PCMU/8000\r\n"
              "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1190; sizelength=13\r\n");
    ASSERT_NE(s, nullptr);
    MediaSubsession* sub = MediaSubsessionIterator(*s).next();
    // The line for type 98 comes after the one for 97, so if it were applied the codec would end
    // up as PCMU.
    EXPECT_STREQ(sub->codecName(), "MPEG4-GENERIC") << "upper-cased; the rtpmap of another type is ignored";
    EXPECT_EQ(sub->rtpTimestampFrequency(), 48000u);
    EXPECT_EQ(sub->numChannels(), 2u);
    EXPECT_STREQ(sub->fmtp_config(), "1190");
    EXPECT_EQ(sub->attrVal_int("sizelength"), 13u);
    Medium::close(s);
}

TEST_F(SdpTest, BrokenAndOversizedSdpAreRefused)
{
    EXPECT_EQ(MediaSession::createNew(*env, "this is not sdp"), nullptr);
    EXPECT_EQ(MediaSession::createNew(*env, nullptr), nullptr);
    // Filled with well-formed lines until the text is just over the byte limit, so that size is
    // the reason for the refusal.
    std::string big = "v=0\r\n";
    while (big.size() <= kMaxSdpBytes)
        big += "a=x-filler:0123456789012345678901234567890123456789\r\n";
    EXPECT_EQ(MediaSession::createNew(*env, big.c_str()), nullptr);
    std::string many = "v=0\r\n";
    // Counting up to and including the limit gives one media line too many, and the whole
    // description is refused instead of being cut short.
    for (std::size_t i = 0; i <= kMaxSubsessions; ++i)
        many += "m=video 0 RTP/AVP 96\r\n";
    EXPECT_EQ(MediaSession::createNew(*env, many.c_str()), nullptr);
    // Unreadable m= lines are skipped with their attributes, the rest stays.
    MediaSession* s = MediaSession::createNew(
        *env, "v=0\r\nm=video 0 RTP/AVP 999\r\na=control:bad\r\nm=video x RTP/AVP 96\r\n"
              "m=application 0 TCP/XYZ 1\r\nm=video 0 RTP/AVP 96\r\na=control:good\r\n");
    ASSERT_NE(s, nullptr);
    // Type 999 is out of range, port "x" is no number and TCP/XYZ is no accepted transport, so
    // just the fourth media line is left. Its path shows that "bad" was dropped along with its own
    // line.
    ASSERT_EQ(s->Subsessions().size(), 1u);
    EXPECT_STREQ(s->Subsessions()[0]->controlPath(), "good");
    EXPECT_STREQ(s->Subsessions()[0]->codecName(), "") << "dynamic type without rtpmap has no codec";
    Medium::close(s);
}

// The numbers of an SDP description are whole decimals (ten digits at most)
// within their field's range; a media line with one that is not is skipped.
TEST_F(SdpTest, NumbersAreWholeDecimalsWithinTheirRange)
{
    struct SMediaCase
    {
        const char* port;
        const char* payloadType;
        int clientPort;  // -1: the media line is skipped
    };
    // The digit limit counts leading zeros: ten digits ending in 1 are read as port 1, while
    // eleven are refused although the value is the same. In "8000/2" the part after the slash does
    // not change the port.
    const SMediaCase media[] = {
        {"65535", "127", 65535}, {"8000/2", "96", 8000}, {"0000000001", "96", 1}, {"00000000001", "96", -1},
        {"65536", "96", -1},     {"+1", "96", -1},       {"-1", "96", -1},        {"1x", "96", -1},
        {"0x10", "96", -1},      {"4294967296", "96", -1}, {"99999999999999999999", "96", -1},
        {"0", "128", -1},        {"0", "+96", -1},       {"0", "-1", -1},         {"0", "", -1},
    };
    for (const SMediaCase& c : media)
    {
        const std::string sdp = std::string("v=0\r\nm=video ") + c.port + " RTP/AVP " + c.payloadType + "\r\n";
        MediaSession* s = MediaSession::createNew(*env, sdp.c_str());
        // A null session and one without subsessions both count as skipped, so the table does not
        // settle which of the two comes back.
        const bool kept = s != nullptr && s->Subsessions().size() == 1;
        EXPECT_EQ(kept ? s->Subsessions()[0]->clientPortNum() : -1, c.clientPort) << sdp;
        if (s != nullptr)
            Medium::close(s);
    }
    struct SValueCase
    {
        const char* text;
        unsigned value;
    };
    // Unreadable text gives 0, the same as a real zero. 4294967295 is the largest value that fits
    // in 32 bits; the next one gives 0 and neither wraps nor is clamped.
    const SValueCase values[] = {
        {"12", 12},       {"", 0},       {"+12", 0},       {"-1", 0},           {"12x", 0},
        {"0x10", 0},      {"1 2", 0},    {"4294967295", 4294967295u}, {"0000000012", 12},
        {"00000000012", 0}, {"99999999999999999999", 0},
        // Beyond 32 bits on 32-bit targets too, where unsigned long holds no more.
        {"4294967296", 0},  {"9999999999", 0},
    };
    for (const SValueCase& c : values)
    {
        const std::string sdp = std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 v=") + c.text + "\r\n";
        MediaSession* s = MediaSession::createNew(*env, sdp.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Subsessions()[0]->attrVal_int("v"), c.value) << c.text;
        Medium::close(s);
    }
    // Clock rate to 10000000, channels to 64, dimensions to 65535.
    MediaSession* s = MediaSession::createNew(
        *env, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 X/10000000/64\r\na=x-dimensions: 65535 , 1\r\n"
              "m=video 0 RTP/AVP 97\r\na=rtpmap:97 X/10000001/65\r\na=x-dimensions:65536,1\r\n");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Subsessions().size(), 2u);
    // The first media line sits exactly on each limit, and the spaces around its dimensions do no
    // harm. The second is one above: 10000001, 65 and 65536 fall back to rate 0, one channel and
    // width 0, yet the subsession itself is kept.
    EXPECT_EQ(s->Subsessions()[0]->rtpTimestampFrequency(), 10000000u);
    EXPECT_EQ(s->Subsessions()[0]->numChannels(), 64u);
    EXPECT_EQ(s->Subsessions()[0]->videoWidth(), 65535u);
    EXPECT_EQ(s->Subsessions()[0]->videoHeight(), 1u);
    EXPECT_EQ(s->Subsessions()[1]->rtpTimestampFrequency(), 0u);
    EXPECT_EQ(s->Subsessions()[1]->numChannels(), 1u);
    EXPECT_EQ(s->Subsessions()[1]->videoWidth(), 0u);
    Medium::close(s);
}

}  // namespace
