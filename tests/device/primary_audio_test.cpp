// Audio of the primary context: camera audio frames to the host, the audio
// codec choice, the stream's audio switch, the audio input and the camera's
// speaker in the host XML, host audio routing, and the speaker upload
// against the simulated camera's speaker endpoint.

#include "PrimaryContextTestKit.h"

#include "device/CInput.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/http/IHttpRequestExecutor.h"
#include "plugin/host/HostRecords.h"
#include "support/FakeCam.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "foundation/util/DescriptorSet.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using devicetest::Logged;

namespace
{

// A copy of what the host callback saw. The bytes are held by value so that they can still be
// compared after the callback has returned.
struct SAudioRecord
{
    uint32_t source;
    uint32_t format;
    std::string bytes;
    uint32_t seconds;
    uint16_t milliseconds;
};

// The host callback is a plain function without a user pointer, so the records live in a
// function-local static. They outlast a single test, which is why SetUp clears them.
std::vector<SAudioRecord>& AudioRecords()
{
    static std::vector<SAudioRecord> records;
    return records;
}

// Records of other commands are dropped before their media fields are read, so the tests count
// audio frames alone.
extern "C" void CaptureAudio(SHostRecord* record, int)
{
    if (record == nullptr || record->m_command != HostCommandAudioFrame)
        return;
    const char* data = static_cast<const char*>(record->m_data);
    // A null data pointer is stored as an empty string, since std::string must not be built from
    // null.
    AudioRecords().push_back(SAudioRecord{record->m_source, record->m_format,
                                          data ? std::string(data, record->m_length) : std::string(),
                                          record->m_payload.m_media.m_seconds,
                                          record->m_payload.m_media.m_milliseconds});
}

std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

// Takes ownership: the element is deleted once printed, which suits the Build calls that hand back
// a new element. Never pass the address of a local element here; that is what the reference
// overload is for. A null element prints as "(null)".
std::string Print(TiXmlElement* element)
{
    std::unique_ptr<TiXmlElement> owned(element);
    return owned ? Print(*owned) : std::string("(null)");
}

// The root is cloned because it dies with the document. Text without a root element gives null. In
// calls such as Parse(...).get() the temporary lives until the full expression ends, long enough
// for the call that uses it.
std::unique_ptr<TiXmlElement> Parse(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    return std::unique_ptr<TiXmlElement>(doc.RootElement() ? static_cast<TiXmlElement*>(doc.RootElement()->Clone())
                                                           : nullptr);
}

// The quoted "0|1" is what makes the speaker count as supported; Enabled=0 leaves it switched off.
const char kSpeakerReply[] = "Audio.Out.Enabled=0\r\nAudio.Out.Enabled.Valid=\"0|1\"\r\n";
// The schedule expected while the host has set none: hours 0 to 167 are the 7 * 24 = 168 hours of
// a week, in one entry that does not record.
const char kSchedule[] = "<Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"0\" /></Schedule>";

class PrimaryAudioTest : public primarytest::PrimaryContextTest
{
protected:
    // The base fixture goes first, then the records of earlier tests are cleared before this
    // callback is installed.
    void SetUp() override
    {
        PrimaryContextTest::SetUp();
        AudioRecords().clear();
        SetHostCallback(&CaptureAudio);
    }

    // Delivers a frame in two steps: the bytes go into the space reserved in the context's buffer,
    // then OnAudioFrame announces how many are valid. The length must not exceed the 1024 bytes
    // reserved. Byte i holds i + length, so a frame of 80 starts with 80 and ends with 159, and
    // frames of different length differ from the first byte.
    void Frame(uint32_t length, uint32_t codec, int64_t usec = 123456)
    {
        uint8_t* data = m_primary->GetAudioBuffer().Reserve(1024);
        ASSERT_NE(data, nullptr);
        for (uint32_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(i + length);
        ext::TimeVal time;
        time.tv_sec = 1700000000;
        time.tv_usec = usec;
        m_primary->OnAudioFrame(length, codec, time);
    }
    // Runs Perform with empty sets, so its result reflects the context's own state and not socket
    // activity.
    int PerformPrimary()
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        return m_primary->Perform(&r, &w, &e);
    }
    std::string ContextXml()
    {
        TiXmlElement encoder("Encoder");
        m_primary->BuildContextXml(&encoder);
        return Print(encoder);
    }
    // The codec read of a stream start, answered with reply.
    void ReadCodec(const std::string& reply)
    {
        m_primary->GetAudioSettings(false);
        // Reply answers the waiting request and returns its URL, or an empty string when none is
        // waiting. Other tests use the empty result to show that nothing was sent.
        EXPECT_EQ(Reply(reply), "Kalo/element.cgi?action=explain&group=Stream.Audio");
    }
    void ReadSpeaker(const std::string& reply)
    {
        // The speaker's settings have a request of their own, separate from the codec read, so a
        // test can supply either one without the other.
        m_primary->GetAudioOutSettings();
        EXPECT_EQ(Reply(reply), "Kalo/element.cgi?action=explain&group=Audio.Out");
    }
};

TEST_F(PrimaryAudioTest, AudioFrameReachesTheHostOnTheAudioInAddress)
{
    MakePrimary();
    Frame(80, 9, 987654);
    ASSERT_EQ(AudioRecords().size(), 1u);
    const SAudioRecord& record = AudioRecords()[0];
    EXPECT_EQ(record.source, m_primary->GetAudioInAddress());
    // The low byte of a host address is the sub-address: 16 for audio from the camera, 17 for the
    // speaker.
    EXPECT_EQ(record.source & 0xFFu, 16u);
    EXPECT_EQ(record.format, kHostFormatMedia | 0x80u);
    EXPECT_EQ(record.seconds, 1700000000u);
    // Microseconds are cut down to milliseconds, not rounded: 987654 gives 987.
    EXPECT_EQ(record.milliseconds, 987);
    ASSERT_EQ(record.bytes.size(), 80u);
    EXPECT_EQ(static_cast<uint8_t>(record.bytes[0]), 80);
    EXPECT_EQ(static_cast<uint8_t>(record.bytes[79]), 159);
}

// The codec id selects the bits that are combined with kHostFormatMedia. Ids 12 and 0 add none,
// yet their frames still reach the host with the bare media format.
TEST_F(PrimaryAudioTest, CodecBitsFollowTheCodecId)
{
    MakePrimary();
    const struct
    {
        uint32_t codec;
        uint32_t bits;
    } rows[] = {{9, 0x80}, {12, 0}, {0, 0}, {11, 0xFFFFFF}, {1, 0x1}};
    for (const auto& row : rows)
    {
        // Cleared for each row, or the size check and the index 0 below would look at the frame of
        // an earlier row.
        AudioRecords().clear();
        Frame(80, row.codec);
        ASSERT_EQ(AudioRecords().size(), 1u) << row.codec;
        EXPECT_EQ(AudioRecords()[0].format, kHostFormatMedia | row.bits) << row.codec;
    }
}

// A changed frame length alters the context's XML, so Perform reports it, once. The first frame of
// 80 is no change because 80 is already the length before a frame has arrived; 160 is, and a
// second 160 is not.
TEST_F(PrimaryAudioTest, FrameLengthChangeIsReportedOnceAndDescribed)
{
    MakePrimary();
    // The codec has to be known first: while audio is unavailable the XML has no AudioChannel
    // element that could show the new length.
    ReadCodec("Stream.Audio.1.Codec=G711u\r\n");
    ASSERT_TRUE(m_primary->IsAudioAvailable());
    Frame(80, 9);
    EXPECT_EQ(PerformPrimary(), 0);
    Frame(160, 9);
    EXPECT_EQ(PerformPrimary(), 1);
    EXPECT_NE(ContextXml().find("BufSizeSamples=\"160\""), std::string::npos);
    Frame(160, 9);
    EXPECT_EQ(PerformPrimary(), 0);
}

// G711u alone makes audio available at once. In a list, separated by "|" or a comma, it has to be
// selected first, so an update goes out and audio stays unavailable until the camera confirms.
// "G711u2" shows that the whole name is compared, not its beginning.
TEST_F(PrimaryAudioTest, CodecSelection)
{
    const struct
    {
        const char* reply;
        bool available;
        bool setSent;
        const char* log;
    } rows[] = {
        {"Stream.Audio.1.Codec=G711u\r\n", true, false, nullptr},
        {"Stream.Video.1.Codec=H264\r\n", false, false, "No audio codec entry found. Audio will not be supported"},
        {"Stream.Audio.1.Codec=\"G711a|AAC\"\r\n", false, false,
         "G711u not found in the list of available codecs. Audio will not be available."},
        {"Stream.Audio.1.Codec=G711u2\r\n", false, false,
         "G711u not found in the list of available codecs. Audio will not be available."},
        {"Stream.Audio.1.Codec=\"G711a|G711u\"\r\n", false, true, nullptr},
        {"Stream.Audio.1.Codec=G711a,G711u\r\n", false, true, nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.reply);
        // A fresh context for each row, so that the codec found by one row cannot make the next
        // one pass.
        MakePrimary();
        devicetest::Logs().clear();
        ReadCodec(row.reply);
        EXPECT_EQ(m_primary->IsAudioAvailable(), row.available);
        if (row.log)
        {
            EXPECT_TRUE(Logged(std::string("50 127.0.0.1: Context ") + m_primary->GetName() + ". " + row.log));
        }
        // Shows both directions: rows that need the switch have the update waiting, the others
        // have nothing waiting.
        EXPECT_EQ(Reply("ok=1\r\n"),
                  row.setSent ? "Kalo/element.cgi?action=update&Stream.Audio.1.Codec=G711u" : std::string());
    }
}

// The switch is tried once. Whatever the camera answers, the codec is read again, and that second
// read decides. If it still shows another codec, audio is given up; sending the update again would
// go round in circles with a camera that refuses it.
TEST_F(PrimaryAudioTest, CodecStillNotG711uAfterTheSwitchIsLoggedAndAudioStaysOff)
{
    MakePrimary();
    ReadCodec("Stream.Audio.1.Codec=\"G711a|G711u\"\r\n");
    EXPECT_EQ(Reply("[Error 400] read only\r\n"), "Kalo/element.cgi?action=update&Stream.Audio.1.Codec=G711u");
    // The log shows the reply without its line end.
    EXPECT_TRUE(Logged("The camera refused the audio codec G711u: [Error 400] read only"));
    // The re-read after the switch.
    EXPECT_EQ(Reply("Stream.Audio.1.Codec=G711a\r\n"), "Kalo/element.cgi?action=explain&group=Stream.Audio");
    EXPECT_TRUE(Logged("50 127.0.0.1: Context " + m_primary->GetName() +
                       ". Unable to set audio codec to G711u. Audio will not be available."));
    EXPECT_FALSE(m_primary->IsAudioAvailable());
    EXPECT_EQ(Reply("ok=1\r\n"), ""); // no further switch
    EXPECT_EQ(ContextXml().find("AudioChannel"), std::string::npos);
}

// The speaker counts as supported when the options are exactly the quoted "0|1". The same text
// without quotes, a third option or no options at all rule it out, and then Enabled=1 is ignored
// as well. A missing Enabled value means switched off.
TEST_F(PrimaryAudioTest, SpeakerNeedsTheQuotedSwitchOptions)
{
    const struct
    {
        const char* reply;
        bool supported;
        bool enabled;
    } rows[] = {
        {"Audio.Out.Enabled=1\r\nAudio.Out.Enabled.Valid=\"0|1\"\r\n", true, true},
        {"Audio.Out.Enabled=0\r\nAudio.Out.Enabled.Valid=\"0|1\"\r\n", true, false},
        {"Audio.Out.Enabled.Valid=\"0|1\"\r\n", true, false},
        {"Audio.Out.Enabled=1\r\nAudio.Out.Enabled.Valid=0|1\r\n", false, false},
        {"Audio.Out.Enabled=1\r\nAudio.Out.Enabled.Valid=\"0|1|2\"\r\n", false, false},
        {"Audio.Out.Enabled=1\r\n", false, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.reply);
        AudioOut out(nullptr);
        KaloResponseMap values;
        std::vector<std::string> errors;
        ParseKaloResponse(values, errors, row.reply, std::strlen(row.reply));
        // ReadSettings tells whether anything changed. A new AudioOut starts unsupported and off,
        // so a reply that leaves it that way returns false.
        EXPECT_EQ(out.ReadSettings(values), row.supported || row.enabled);
        EXPECT_EQ(out.IsSupported(), row.supported);
        EXPECT_EQ(out.IsEnabled(), row.enabled);
        EXPECT_FALSE(out.ReadSettings(values)); // nothing changed the second time
        // BuildXml hands over a new element, or null when the speaker is unsupported, so a camera
        // without a speaker gets no channel in the XML.
        std::unique_ptr<TiXmlElement> channel(out.BuildXml(true, 17));
        EXPECT_EQ(channel != nullptr, row.supported);
    }
}

// The switch follows a round trip: the update is sent, Audio.Out is read again, and that reply
// alone changes the local state. A camera that accepts the update but does not act on it is
// therefore shown as it really is.
TEST_F(PrimaryAudioTest, SpeakerSwitchIsSentAndTheCameraStateReadBack)
{
    MakePrimary();
    ReadSpeaker(kSpeakerReply);
    ASSERT_TRUE(m_primary->GetAudioOut().IsSupported());

    // Enabled=0 while off: nothing to send.
    EXPECT_FALSE(m_primary->ApplyAudioChannelXml(Parse("<AudioChannel Number=\"1\" Enabled=\"0\"/>").get(), false));
    EXPECT_EQ(Reply("ok=1\r\n"), "");

    devicetest::Logs().clear();
    EXPECT_FALSE(m_primary->ApplyAudioChannelXml(Parse("<AudioChannel Number=\"1\" Enabled=\"1\"/>").get(), false));
    EXPECT_TRUE(Logged("25 127.0.0.1: Audio-Out enabled state changed to 1."));
    EXPECT_FALSE(m_primary->GetAudioOut().IsEnabled()); // nothing local until the camera says so
    EXPECT_EQ(Reply("OK\r\n"), "Kalo/element.cgi?action=update&Audio.Out.Enabled=1");
    EXPECT_EQ(Reply("Audio.Out.Enabled=1\r\nAudio.Out.Enabled.Valid=\"0|1\"\r\n"),
              "Kalo/element.cgi?action=explain&group=Audio.Out");
    EXPECT_TRUE(m_primary->GetAudioOut().IsEnabled());
    // The stream's audio was not touched.
    EXPECT_EQ(m_input.audioInfoRequests, 0);
}

// The reply handlers return true when the camera refused. They are called directly here, with
// lengths that include the terminating null.
TEST_F(PrimaryAudioTest, RefusedUpdatesAreLoggedAndReportedToTheHost)
{
    MakePrimary();
    const std::string refused = "[Error 403] forbidden\r\n";
    const std::string accepted = "OK\r\n";
    const unsigned refusedLength = static_cast<unsigned>(refused.size() + 1);
    const unsigned acceptedLength = static_cast<unsigned>(accepted.size() + 1);

    EXPECT_TRUE(m_primary->OnUpdateAudioOutReply(refused.c_str(), refusedLength));
    EXPECT_TRUE(Logged("The camera refused the speaker switch: [Error 403] forbidden"));
    // A refused switch is followed by a fresh read too, so the local state goes by the camera and
    // not by what was asked of it.
    EXPECT_EQ(Reply("Audio.Out.Enabled=0\r\nAudio.Out.Enabled.Valid=\"0|1\"\r\n"),
              "Kalo/element.cgi?action=explain&group=Audio.Out");
    EXPECT_FALSE(m_primary->OnUpdateAudioOutReply(accepted.c_str(), acceptedLength));

    EXPECT_TRUE(m_primary->OnSetAudioSettingsReply(refused.c_str(), refusedLength));
    EXPECT_TRUE(Logged("The camera refused the audio codec G711u: [Error 403] forbidden"));
    EXPECT_FALSE(m_primary->OnSetAudioSettingsReply(accepted.c_str(), acceptedLength));
    for (const std::string& line : devicetest::Logs())
    {
        if (line.find("The camera refused") != std::string::npos)
        {
            // Refusals must be logged with the leading number 75, not with the 50 that the codec
            // messages carry.
            EXPECT_EQ(line.compare(0, 3, "75 "), 0) << line;
        }
    }
}

// Channel 0 sends something in one case: a live request that differs from the current state. A
// stored configuration is not sent on, and switching off what is already off is skipped.
TEST_F(PrimaryAudioTest, StreamAudioSwitch)
{
    MakePrimary();
    // From the stored configuration: nothing.
    EXPECT_FALSE(m_primary->ApplyAudioChannelXml(Parse("<AudioChannel Number=\"0\" Enabled=\"1\"/>").get(), true));
    EXPECT_EQ(Reply("ok=1\r\n"), "");
    EXPECT_EQ(m_input.audioInfoRequests, 0);
    // Already off: nothing.
    EXPECT_FALSE(m_primary->ApplyAudioChannelXml(Parse("<AudioChannel Number=\"0\" Enabled=\"0\"/>").get(), false));
    EXPECT_EQ(Reply("ok=1\r\n"), "");

    EXPECT_FALSE(m_primary->ApplyAudioChannelXml(Parse("<AudioChannel Number=\"0\" Enabled=\"1\"/>").get(), false));
    // Switching the stream's audio also makes the context ask its input for the audio information,
    // once.
    EXPECT_EQ(m_input.audioInfoRequests, 1);
    // One update covers both places that must be on: the audio of the stream and the camera's
    // audio input. The context's stream 0 is the camera's Stream.1.
    EXPECT_EQ(Reply("[Error 12] busy\r\n"),
              "Kalo/element.cgi?action=update&Stream.1.Audio.Enabled=1&Audio.In.Enabled=1");
    EXPECT_TRUE(Logged("50 127.0.0.1: Got the error '[Error 12] busy' in response to command SetAudioEnable."));
}

// Both channels appear once the codec and the speaker are known. The buffer sizes differ: 80
// samples for the input, its length before a frame has come, and 512 for the speaker.
TEST_F(PrimaryAudioTest, ContextXmlCarriesAudioInAndSpeakerChannels)
{
    MakePrimary();
    EXPECT_EQ(ContextXml().find("AudioChannel"), std::string::npos); // nothing known yet
    ReadCodec("Stream.Audio.1.Codec=G711u\r\n");
    ReadSpeaker(kSpeakerReply);
    const std::string xml = ContextXml();
    const std::string in = "<AudioChannel Number=\"0\" Enabled=\"0\" Standard=\"0\" SampleRate=\"8000\" "
                           "BufSizeSamples=\"80\" ID=\"" +
                           std::to_string(m_primary->GetAudioInAddress()) + "\" />";
    const std::string out = "<AudioChannel Enabled=\"0\" Standard=\"0\" SampleRate=\"8000\" BufSizeSamples=\"512\" "
                            "ID=\"" +
                            std::to_string(m_primary->GetAudioOutAddress()) + "\" Number=\"1\" />";
    const size_t inAt = xml.find(in);
    ASSERT_NE(inAt, std::string::npos) << xml;
    // Searching from the position of the audio input proves the order as well: the speaker's
    // channel comes after it.
    EXPECT_NE(xml.find(out, inAt), std::string::npos) << xml;
    EXPECT_EQ(m_primary->GetAudioOutAddress() & 0xFFu, 17u);
}

// The flag decides whether the audio input is listed. The speaker is written as an "Input" with
// Output="1" and so counts in both totals: with both present there is one output and two inputs.
// With neither, no element is built at all.
TEST_F(PrimaryAudioTest, AudioXml)
{
    MakePrimary();
    EXPECT_EQ(Print(m_primary->BuildAudioXml(false)), "(null)");
    EXPECT_EQ(Print(m_primary->BuildAudioXml(true)),
              std::string("<Audio Inputs=\"1\"><Input Name=\"Audio Input 0\" Number=\"0\">") + kSchedule +
                  "</Input></Audio>");
    ReadSpeaker(kSpeakerReply);
    const std::string speaker = std::string("<Input Number=\"1\" Name=\"Audio Output\" Output=\"1\">") + kSchedule +
                                "</Input>";
    EXPECT_EQ(Print(m_primary->BuildAudioXml(false)), "<Audio Outputs=\"1\" Inputs=\"1\">" + speaker + "</Audio>");
    EXPECT_EQ(Print(m_primary->BuildAudioXml(true)),
              std::string("<Audio Outputs=\"1\" Inputs=\"2\"><Input Name=\"Audio Input 0\" Number=\"0\">") +
                  kSchedule + "</Input>" + speaker + "</Audio>");
}

// ApplyAudioXml returns true when it changed something, so repeating the same name returns false.
// Number 0 is the audio input and number 1 the speaker.
TEST_F(PrimaryAudioTest, HostNamesAndSchedulesTheAudioInputAndTheSpeaker)
{
    MakePrimary();
    ReadSpeaker(kSpeakerReply);
    EXPECT_TRUE(m_primary->ApplyAudioXml(Parse("<Input Number=\"0\" Name=\"Lobby mic\"/>").get()));
    EXPECT_FALSE(m_primary->ApplyAudioXml(Parse("<Input Number=\"0\" Name=\"Lobby mic\"/>").get()));
    // This element has a schedule but no name. The XML check below shows that the name given
    // before survives.
    EXPECT_TRUE(m_primary->ApplyAudioXml(
        Parse("<Input Number=\"0\"><Schedule><Entry FirstHour=\"8\" LastHour=\"17\" Record=\"1\"/></Schedule></Input>")
            .get()));
    EXPECT_TRUE(m_primary->ApplyAudioXml(Parse("<Input Number=\"1\" Name=\"Door speaker\"/>").get()));
    EXPECT_FALSE(m_primary->ApplyAudioXml(Parse("<Input Number=\"1\" Name=\"Door speaker\"/>").get()));
    const std::string xml = Print(m_primary->BuildAudioXml(true));
    EXPECT_NE(xml.find("<Input Name=\"Lobby mic\" Number=\"0\"><Schedule><Entry FirstHour=\"8\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<Input Number=\"1\" Name=\"Door speaker\" Output=\"1\">"), std::string::npos) << xml;
    // Naming never switches the speaker.
    EXPECT_TRUE(m_primary->GetAudioOut().IsSupported());
    EXPECT_EQ(Reply("ok=1\r\n"), "");
}

// OnHostAudio returns whether the data was meant for the speaker, which is sub-address 17. An
// empty write to 17 is accepted but must not open an upload, since there is nothing to play.
TEST_F(PrimaryAudioTest, HostAudioOnlyForTheAudioOutSubAddress)
{
    MakePrimary();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(m_primary->OnHostAudio(bytes, 4, 16));
    EXPECT_FALSE(m_primary->OnHostAudio(bytes, 4, 0));
    EXPECT_FALSE(m_primary->GetAudioOut().HasChannel());
    // An empty write opens nothing.
    EXPECT_TRUE(m_primary->OnHostAudio(bytes, 0, 17));
    EXPECT_FALSE(m_primary->GetAudioOut().HasChannel());
}

// ---------------------------------------------------------------------------
// The speaker upload through the device against fakecam.

class SpeakerUploadTest : public primarytest::PrimaryContextTest
{
protected:
    // The device reaches the request executor through a global pointer, so it is installed before
    // a test makes its device. It shares the fixture's clock, which lets a test decide when timers
    // come due.
    void SetUp() override
    {
        PrimaryContextTest::SetUp();
        curl_global_init(CURL_GLOBAL_ALL);
        m_requests.reset(new ipcam::CCurlHttpRequestExe(&m_clock));
        ipcam::SetHttpRequestExecutor(m_requests.get());
    }
    // The order matters: the context and the device go first, while the executor they may still
    // have requests with is alive. The global pointer is then cleared before the executor is
    // destroyed, so it never points to a dead object.
    void TearDown() override
    {
        m_primary.reset();
        m_device.reset();
        ipcam::SetHttpRequestExecutor(nullptr);
        m_requests.reset();
        PrimaryContextTest::TearDown();
    }
    // One turn of the loop: move the transfers on, run posted work, wait up to 10 ms for a socket,
    // then run what is due. With no descriptor the sets are passed as null and the call is merely
    // a short sleep. The clock is not advanced here.
    void Pass()
    {
        m_requests->Perform();
        m_clock.RunPosted();
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int maxFd = m_requests->FdSet(&r, &w, &e);
        timeval tv = {0, 10000};
        SelectDescriptors(maxFd >= 0 ? maxFd + 1 : 0, maxFd >= 0 ? &r : nullptr, maxFd >= 0 ? &w : nullptr,
               maxFd >= 0 ? &e : nullptr, &tv);
        m_clock.RunAllDue();
    }
    // Waits until enough bytes are there, then compares the whole body, so surplus or altered
    // bytes fail as well. The body is looked at while the POST is still open; waiting for its end
    // would never succeed during a talk period.
    bool Arrived(const std::string& expected, int post)
    {
        return PassUntil([&]() { return m_cam.SpeakerBody(post).size() >= expected.size(); }) &&
               m_cam.SpeakerBody(post) == expected;
    }
    // Goes in through the device, as host data does, so the routing by sub-address is tested along
    // with the upload.
    void Write(const std::string& bytes, uint8_t subAddress = 17)
    {
        m_device->OnHostData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                             subAddress);
    }
    // Looks the context up without creating it, so the result is null until stream 0 exists.
    PrimaryContext* Primary()
    {
        CInput* input = dynamic_cast<CInput*>(m_device->GetInput(0));
        return input ? dynamic_cast<PrimaryContext*>(input->FindContext(0)) : nullptr;
    }

    // Pumps the loop (never the idle clock) until done() or 10 s pass.
    template <typename Done>
    bool PassUntil(Done done)
    {
        // Measured in real time because the sockets are real; the fixture's clock moves only when
        // a test advances it and could never end this wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Pass();
        }
        return true;
    }

    testsupport::FakeCam m_cam;
    std::unique_ptr<ipcam::CCurlHttpRequestExe> m_requests;
};

// The camera refuses the upload (wrong password): the upload closes at once,
// without waiting for an idle check, and the next write tries a new one.
TEST_F(SpeakerUploadTest, RefusedUploadClosesAtOnceAndTheNextWriteOpensAnother)
{
    ASSERT_TRUE(m_cam.Start(R"({"speaker": {"port": 0, "user": "u", "password": "other"}})", false));
    // These tests need a real input with real contexts, so the factory is replaced before
    // MakePrimary builds the device.
    DeviceEnvironment().inputFactory = [](int number, CDevice* device) { return CInput::Create(number, device); };
    MakePrimary("127.0.0.1", std::to_string(m_cam.HttpPort()));
    CInput* input = dynamic_cast<CInput*>(m_device->GetInput(0));
    ASSERT_NE(input, nullptr);
    // GetContext creates the context when it is missing; FindContext, used by Primary(), does not.
    ASSERT_NE(input->GetContext(0), nullptr);
    PrimaryContext* primary = Primary();
    ASSERT_NE(primary, nullptr);
    // The camera's speaker endpoint listens on a port of its own, so the upload has to be pointed
    // there before the first write.
    primary->GetAudioOut().SetPortForTest(static_cast<unsigned>(m_cam.SpeakerPort()));

    Write(std::string(160, 'a'));
    ASSERT_TRUE(primary->GetAudioOut().HasChannel());
    // The clock stands still during the wait, so the channel can have been closed by the refusal
    // alone and not by an idle check.
    ASSERT_TRUE(PassUntil([&]() { return m_cam.SpeakerPosts() == 1 && !primary->GetAudioOut().HasChannel(); }));
    Write(std::string(160, 'b'));
    EXPECT_TRUE(primary->GetAudioOut().HasChannel());
    EXPECT_TRUE(PassUntil([&]() { return m_cam.SpeakerPosts() == 2; }));
}

// Follows one upload from its opening to its end: writes close together share a single POST,
// silence closes it, and the next write starts another. Writes that have no receiver must not open
// one.
TEST_F(SpeakerUploadTest, TalkPeriodIsOnePostAndSilenceClosesItUntilTheNextWrite)
{
    ASSERT_TRUE(m_cam.Start(R"({"speaker": {"port": 0, "user": "u", "password": "p"}})", false));
    DeviceEnvironment().inputFactory = [](int number, CDevice* device) { return CInput::Create(number, device); };
    MakePrimary("127.0.0.1", std::to_string(m_cam.HttpPort()));
    CInput* input = dynamic_cast<CInput*>(m_device->GetInput(0));
    ASSERT_NE(input, nullptr);

    // Without stream 0 there is nobody to play host audio: dropped.
    Write("early");
    EXPECT_EQ(Primary(), nullptr);
    ASSERT_NE(input->GetContext(0), nullptr);
    PrimaryContext* primary = Primary();
    ASSERT_NE(primary, nullptr);
    primary->GetAudioOut().SetPortForTest(static_cast<unsigned>(m_cam.SpeakerPort()));

    // Another sub-address: dropped.
    Write("not for the speaker", 16);
    Write("not for the speaker", 18);
    EXPECT_FALSE(primary->GetAudioOut().HasChannel());

    devicetest::Logs().clear();
    // The two blocks cover different byte values: the first repeats 0x7f, the second runs down
    // from 0xFF to 0x60. Lost, reordered or converted bytes would show in the comparison.
    const std::string first(160, '\x7f');
    std::string second(160, '\0');
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<char>(0xFF - i);
    Write(first);
    Write(second);
    EXPECT_TRUE(primary->GetAudioOut().HasChannel());
    // Both blocks arrive back to back in the body of POST 0, in the order they were written.
    ASSERT_TRUE(Arrived(first + second, 0));
    EXPECT_EQ(m_cam.SpeakerPosts(), 1);
    const std::string headers = m_cam.SpeakerHeaders(0);
    EXPECT_EQ(headers.find("POST /Kalo/audio.cgi?codec=g711u HTTP/1.1\n"), 0u) << headers;
    EXPECT_NE(headers.find("Authorization: Basic ***\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: audio/basic\n"), std::string::npos) << headers;
    EXPECT_EQ(devicetest::CountLogged("75 127.0.0.1: Speaker audio goes to the camera over plain HTTP"), 1);

    // Silence for two idle periods closes the upload.
    m_clock.AdvanceMs(AudioOut::kIdlePeriodMs);
    m_clock.RunAllDue();
    EXPECT_TRUE(primary->GetAudioOut().HasChannel());
    m_clock.AdvanceMs(AudioOut::kIdlePeriodMs);
    m_clock.RunAllDue();
    EXPECT_FALSE(primary->GetAudioOut().HasChannel());

    // The next write opens a new upload; the warning is not repeated.
    const std::string third(80, 'z');
    Write(third);
    ASSERT_TRUE(Arrived(third, 1));
    EXPECT_EQ(m_cam.SpeakerPosts(), 2);
    // The count covers the whole test since the log was cleared, so the second upload has added no
    // further warning.
    EXPECT_EQ(devicetest::CountLogged("over plain HTTP"), 1);
    // The password is "p", and ":p@" is how it would look inside a URL with credentials. No log
    // line may contain it.
    for (const std::string& line : devicetest::Logs())
        EXPECT_EQ(line.find(":p@"), std::string::npos) << line;
}

} // namespace
