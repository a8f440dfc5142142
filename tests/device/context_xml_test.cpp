// Stream context: its host XML ("Input" under "Video", "Codec") and the
// stream configuration exchange with the camera (read, compare, update).

#include "ContextTestKit.h"

using namespace contexttest;
using devicetest::Logged;
using devicetest::CountLogged;

namespace
{

// The clone is a separate heap copy owned by the caller. It is needed because the document, and
// with it the parsed tree, is destroyed when this function returns.
std::unique_ptr<TiXmlElement> ParseElement(const std::string& text)
{
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    EXPECT_TRUE(doc.RootElement()) << text;
    return std::unique_ptr<TiXmlElement>(static_cast<TiXmlElement*>(doc.RootElement()->Clone()));
}

// Stream printing leaves out indentation and line breaks, so a whole element becomes one string
// that tests can compare exactly. An element without children is printed with a space before the
// slash, which the expected strings have to repeat.
std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

class ContextXmlTest : public ContextTest
{
protected:
    // The parsed element is a temporary that dies at the end of the return statement, so whatever
    // later shows up in BuildUnder was copied by the context. The result says whether the context
    // saw a change.
    bool ApplyText(const std::string& text, bool fromFile = false)
    {
        return m_context->ApplyXml(ParseElement(text).get(), fromFile);
    }
    // The parent's name decides what the context writes into it: the Input goes under Video, the
    // Codec under Device or Context, and nothing goes under Audio. Tests pick the half they want
    // to look at through this name.
    std::string BuildUnder(const char* parent)
    {
        TiXmlElement element(parent);
        m_context->BuildXml(&element);
        return Print(element);
    }
};

TEST_F(ContextXmlTest, InputWrittenOnlyOnceAdded)
{
    MakeContext();
    // Before the host has sent an Input the context is not added, so the Video element stays
    // empty. The Codec element does not wait for that.
    EXPECT_EQ(BuildUnder("Video"), "<Video />");
    EXPECT_NE(BuildUnder("Device").find("<Codec"), std::string::npos);
    EXPECT_EQ(BuildUnder("Audio"), "<Audio />");

    EXPECT_TRUE(ApplyText("<Input Name=\"Front door\"/>"));
    const std::string video = BuildUnder("Video");
    // One name attribute is enough to add the context, and the rest is filled with defaults. The
    // default schedule is a single entry for the whole week: 7 days of 24 hours give hours 0 to
    // 167.
    EXPECT_EQ(video, "<Video><Input Name=\"Front door\" Number=\"0\"><Schedule><Entry FirstHour=\"0\" "
                     "LastHour=\"167\" Record=\"1\" /></Schedule><DigPTZ><Presets MaxPresets=\"16\" /></DigPTZ>"
                     "<Motion PreMotion=\"1000\" PostMotion=\"1000\" /></Input></Video>");
    // The host's name is used in every log line from now on.
    m_context->Close(false);
    EXPECT_TRUE(Logged("127.0.0.1: Context Front door. Context closed"));
}

// Each row starts from a new context that has already taken a plain Input, so the result measures
// the row against the defaults and not the adding itself. Name and motion times are compared by
// value, so repeating "Input 1 (2)" or 1000/1000 is no change. A schedule is not compared: sending
// the default entry again still reports a change. A motion number that does not parse counts as
// not given.
TEST_F(ContextXmlTest, ApplyInputChangeTable)
{
    struct SRow
    {
        const char* name;
        const char* xml;
        bool changed;
    } rows[] = {
        {"NothingNew", "<Input/>", false},
        {"SameName", "<Input Name=\"Input 1 (2)\"/>", false},
        {"OtherName", "<Input Name=\"Yard\"/>", true},
        {"RepeatedSchedule", "<Input><Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"1\"/></Schedule></Input>",
         true},
        {"ScheduleWithoutRecordIsStillAChange", "<Input><Schedule><Entry/></Schedule></Input>", true},
        {"SameMotion", "<Input><Motion PreMotion=\"1000\" PostMotion=\"1000\"/></Input>", false},
        {"OtherPostMotion", "<Input><Motion PreMotion=\"1000\" PostMotion=\"3000\"/></Input>", true},
        {"BadMotionNumber", "<Input><Motion PreMotion=\"x\"/></Input>", false},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        ApplyText("<Input/>");
        EXPECT_EQ(ApplyText(row.xml), row.changed) << row.name;
        m_context.reset();
    }
}

// A new schedule replaces the stored one as a whole, but just when its entry has a Record that
// reads as an integer. "no" has no leading digits and 2147483648 is one above the largest 32-bit
// signed integer, so both leave the first schedule in place. The stored element is printed with
// its own attributes and order, with no defaults added for the missing LastHour.
TEST_F(ContextXmlTest, ScheduleWithoutIntegerRecordIsIgnored)
{
    MakeContext();
    ApplyText("<Input><Schedule><Entry Record=\"0\" FirstHour=\"2\"/></Schedule><OSD Text=\"x\"/></Input>");
    ApplyText("<Input><Schedule><Entry Record=\"no\"/></Schedule></Input>");
    ApplyText("<Input><Schedule><Entry Record=\"2147483648\"/></Schedule></Input>");
    const std::string video = BuildUnder("Video");
    EXPECT_NE(video.find("<Schedule><Entry Record=\"0\" FirstHour=\"2\" /></Schedule><OSD Text=\"x\" />"),
              std::string::npos)
        << video;
    // A record number is its leading number: text after it is allowed.
    ApplyText("<Input><Schedule><Entry Record=\" 1x\"/></Schedule></Input>");
    EXPECT_NE(BuildUnder("Video").find("<Schedule><Entry Record=\" 1x\" /></Schedule>"), std::string::npos);
}

// Delete works as a number: 0 and text that does not parse leave the context added, and 1 removes
// it. After removal the Video element is empty again.
TEST_F(ContextXmlTest, DeleteOnlyForNonZero)
{
    MakeContext();
    ApplyText("<Input/>");
    ASSERT_TRUE(m_context->IsAdded());
    ApplyText("<Input Delete=\"0\"/>");
    EXPECT_TRUE(m_context->IsAdded());
    ApplyText("<Input Delete=\"abc\"/>");
    EXPECT_TRUE(m_context->IsAdded());
    // The channel is disabled before the delete so that the IsEnabled check further down proves
    // something: it can only hold if deleting puts the flag back to its default.
    TiXmlElement channel("Channel");
    channel.SetAttribute("Enabled", 0);
    m_context->ApplyChannelXml(&channel, true);
    EXPECT_TRUE(ApplyText("<Input Delete=\"1\"/>"));
    EXPECT_FALSE(m_context->IsAdded());
    EXPECT_TRUE(m_context->IsEnabled());
    EXPECT_EQ(BuildUnder("Video"), "<Video />");
}

// An element with another name is refused before its attributes count, so the Name on the Video
// element neither adds the context nor reports a change.
TEST_F(ContextXmlTest, OtherElementNamesChangeNothing)
{
    MakeContext();
    EXPECT_FALSE(ApplyText("<Video Name=\"x\"/>"));
    EXPECT_FALSE(m_context->IsAdded());
    EXPECT_FALSE(ApplyText("<Codec/>"));
}

// With a single source the element is kept as the host sent it. With several sources the current
// one decides: source "5" gets Mode Corvane and a Position taken from the mount, 1 for mount 2 and
// 0 for mount 1, while mount 0 leaves the element alone. Source "1" gets Mode Normal and loses its
// Position. NormalSource, for example, comes in with Enabled and Position 1 and goes out with
// Enabled and Mode Normal.
TEST_F(ContextXmlTest, DigPtzAdjustment)
{
    struct SRow
    {
        const char* name;
        int sources;
        const char* current;
        int mount;
        bool fromFile;
        const char* digPtz;
        const char* expected;
    } rows[] = {
        {"OneSourceUnchanged", 1, "1", 2, false, "<DigPTZ Mode=\"X\" Position=\"3\"/>", "<DigPTZ Mode=\"X\" Position=\"3\" />"},
        {"FisheyeCeiling", 2, "5", 2, false, "<DigPTZ Enabled=\"1\"/>", "<DigPTZ Enabled=\"1\" Mode=\"Corvane\" Position=\"1\" />"},
        {"FisheyeWall", 2, "5", 1, false, "<DigPTZ/>", "<DigPTZ Mode=\"Corvane\" Position=\"0\" />"},
        {"FisheyeUnknownMount", 2, "5", 0, false, "<DigPTZ Enabled=\"1\"/>", "<DigPTZ Enabled=\"1\" />"},
        {"NormalSource", 3, "1", 2, false, "<DigPTZ Enabled=\"1\" Position=\"1\"/>", "<DigPTZ Enabled=\"1\" Mode=\"Normal\" />"},
        // From the stored file an element with "Enabled" is not adjusted.
        {"StoredWithEnabled", 3, "1", 2, true, "<DigPTZ Enabled=\"1\" Position=\"1\"/>", "<DigPTZ Enabled=\"1\" Position=\"1\" />"},
        {"StoredWithoutEnabled", 3, "1", 2, true, "<DigPTZ Position=\"1\"/>", "<DigPTZ Mode=\"Normal\" />"},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        // The input's values are set after the context exists, so the adjustment has to read them
        // from the input at the time of use and not at construction.
        m_input.sources = row.sources;
        m_input.currentSource = row.current;
        m_input.mount = row.mount;
        ApplyText(std::string("<Input>") + row.digPtz + "</Input>", row.fromFile);
        const std::string video = BuildUnder("Video");
        EXPECT_NE(video.find(row.expected), std::string::npos) << row.name << " " << video;
        m_context.reset();
    }
}

// The host sent no PTZ here. The element comes from the input's own state and is placed last in
// the Input, which is why the expected text includes the closing tag.
TEST_F(ContextXmlTest, PtzOfTheImageSourceIsWrittenIntoTheInput)
{
    MakeContext();
    m_input.ptz = true;
    ApplyText("<Input/>");
    EXPECT_NE(BuildUnder("Video").find("<PTZ Stream=\"3\" Context=\"2\" /></Input>"), std::string::npos);
}

// There is one slot for a pending element. Storing a second one replaces the first, and taking it
// hands ownership to the caller and empties the slot, so the next take returns null.
TEST_F(ContextXmlTest, StoredPtzIsKeptUntilTaken)
{
    MakeContext();
    auto first = ParseElement("<PTZ A=\"1\"/>");
    auto second = ParseElement("<PTZ A=\"2\"/>");
    m_context->StorePtzElement(first.get());
    m_context->StorePtzElement(second.get());
    std::unique_ptr<TiXmlElement> taken(m_context->TakePendingPtz());
    ASSERT_TRUE(taken);
    EXPECT_STREQ(taken->Attribute("A"), "2");
    EXPECT_EQ(m_context->TakePendingPtz(), nullptr);
}

TEST_F(ContextXmlTest, CodecElementRunningAndEnabled)
{
    MakeContext();
    std::string codec = BuildUnder("Context");
    // The ID is written in decimal: 0x20460100 becomes 541458688. Running is 0 because no stream
    // has been opened yet, while Enabled starts at 1.
    EXPECT_NE(codec.find("<Encoder Number=\"0\" Running=\"0\"><Channel Number=\"0\" Enabled=\"1\" ID=\"" +
                         std::to_string(0x20460100u) + "\""),
              std::string::npos)
        << codec;
    Frame();
    TiXmlElement channel("Channel");
    channel.SetAttribute("Enabled", 0);
    m_context->ApplyChannelXml(&channel, true);
    codec = BuildUnder("Device");
    // Disabling closed the stream; "Enabled" follows the host.
    EXPECT_NE(codec.find("Running=\"0\"><Channel Number=\"0\" Enabled=\"0\""), std::string::npos) << codec;
}

// ---------------------------------------------------------------------------
// Stream configuration.

KaloResponseMap ConfigReply(const std::string& resolution = "1920x1080", const std::string& audio = "0")
{
    // The reply pairs current values with the ranges the camera allows, either as a quoted list
    // split by bars or as an interval such as [1..30]. The quotes are part of the value, as they
    // are in the camera's text. Resolution and audio are parameters because the comparison tests
    // vary just these two against the defaults.
    return {{"Stream.3.Codec", "H264"},
            {"Stream.3.Codec.Valid", "\"MJPEG|H264|H265\""},
            {"Stream.3.Resolution", resolution},
            {"Stream.3.Resolution.Valid", "\"1920x1080|1280x720|640x360\""},
            {"Stream.3.FrameRate", "25"},
            {"Stream.3.FrameRate.Valid", "[1..30]"},
            {"Stream.3.MJPEG.Quality.Valid", "[1..100]"},
            {"Stream.3.H264.Quality.Valid", "\"Lowest|Low|Medium|High|Highest\""},
            {"Stream.3.H264.Quality", "Medium"},
            {"Stream.3.H264.RateControl.Valid", "\"VBR|CBR|CVBR\""},
            {"Stream.3.H264.RateControl", "VBR"},
            {"Stream.3.Audio.Enabled", audio}};
}

// A first read reports a change even when it is also a verifying one, so that check comes before
// the verify check. A verifying read on a known context stores the values and reports a change
// without comparing. A plain later read compares. In the last row the camera says audio is on but
// the input has no audio, so the value counts as off and the configuration matches.
TEST_F(ContextXmlTest, ConfigurationNewVerifyCompareTable)
{
    struct SRow
    {
        const char* name;
        bool first;   // a fresh context
        bool verify;
        std::string resolution;
        std::string audio;
        bool hostAudio;
        bool result;
        const char* log;
    } rows[] = {
        {"FirstReadAlwaysChanges", true, false, "1920x1080", "0", true, true, "Camera being added for the first time"},
        {"FirstReadWithVerify", true, true, "1920x1080", "0", true, true, "Camera being added for the first time"},
        {"VerifyStoresWithoutCompare", false, true, "1280x720", "0", true, true,
         "This Get is the result of Set verify. Nothing more to do."},
        {"SameValues", false, false, "1920x1080", "0", true, false, "Camera values match local values"},
        {"OtherResolution", false, false, "1280x720", "0", true, true,
         "Camera values do not match local values. Using camera values."},
        {"AudioTurnedOn", false, false, "1920x1080", "1", true, true, "Camera values do not match local values"},
        {"AudioOnWithoutAudioInput", false, false, "1920x1080", "1", false, false, "Camera values match local values"},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        m_input.audio = row.hostAudio;
        if (!row.first)
            m_context->ProcessStreamConfiguration(ConfigReply(), false);
        // The baseline read above has already logged that the camera is being added. Clearing the
        // log keeps that line from satisfying the check for this row.
        devicetest::Logs().clear();
        EXPECT_EQ(m_context->ProcessStreamConfiguration(ConfigReply(row.resolution, row.audio), row.verify),
                  row.result)
            << row.name;
        EXPECT_TRUE(Logged(row.log)) << row.name;
        // The camera's values are kept whatever the outcome.
        EXPECT_EQ(m_context->GetStreamConfig().m_current.width, row.resolution == "1920x1080" ? 1920 : 1280)
            << row.name;
        EXPECT_EQ(m_context->GetVideoWidth(), m_context->GetStreamConfig().m_current.width);
        m_context.reset();
    }
}

// The same configuration as in the table above goes through the request queue as text, which also
// covers the parsing of key=value lines. Answer returns the address of the request it replied to,
// so the request itself is checked along with the result. Codec H264 is stored as standard 5.
TEST_F(ContextXmlTest, ConfigurationReplyThroughTheDeviceQueue)
{
    MakeContext();
    m_context->GetStreamConfiguration(false);
    std::string body;
    for (const auto& pair : ConfigReply())
        body += pair.first + "=" + pair.second + "\r\n";
    EXPECT_EQ(Answer(body), "Kalo/element.cgi?action=explain&group=Stream.3");
    EXPECT_EQ(m_context->GetStreamConfig().m_current.standard, 5);
    EXPECT_EQ(m_context->GetStreamConfig().m_current.framerate, 25);
    EXPECT_TRUE(Logged("0 127.0.0.1: Context Input 1 (2). Set Verify Flag is 0. Got response GetStreamConfiguration"));
}

TEST_F(ContextXmlTest, ReplyForAGoneContextIsDropped)
{
    MakeContext();
    m_context->GetStreamUri();
    // The context goes away while its request is still waiting. The reply then reaches a callback
    // whose context no longer exists, and that callback has to notice this before it touches any
    // member.
    m_context.reset();
    EXPECT_NO_FATAL_FAILURE(Answer("Stream.3.URL=rtsp://c/s\r\n"));
}

TEST_F(ContextXmlTest, ChannelFromStoredFileSendsNoRequest)
{
    MakeContext();
    m_context->ProcessStreamConfiguration(ConfigReply(), false);
    m_sent.clear();
    auto channel = ParseElement("<Channel Width=\"1280\" Height=\"720\" Framerate=\"10\" Standard=\"6\"/>");
    // The second argument marks the element as coming from the stored file. Its values replace the
    // ones read from the camera, but they are not sent to it. Pump then runs the queue, so that a
    // request queued by mistake would show up in the sent list.
    m_context->ApplyChannelXml(channel.get(), true);
    Pump();
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(m_context->GetStreamConfig().m_current.width, 1280);
    EXPECT_EQ(m_context->GetStreamConfig().m_current.standard, 6);
}

// The channel repeats exactly what the camera reported: 1920x1080, 25 frames and standard 5. The
// log line shows that the element was processed, so the missing request is the result of the
// comparison and not of an early return.
TEST_F(ContextXmlTest, UnchangedChannelFromHostSendsNoRequest)
{
    MakeContext();
    m_context->ProcessStreamConfiguration(ConfigReply(), false);
    m_sent.clear();
    auto channel = ParseElement("<Channel Width=\"1920\" Height=\"1080\" Framerate=\"25\" Standard=\"5\"/>");
    EXPECT_FALSE(m_context->ApplyChannelXml(channel.get(), false));
    Pump();
    EXPECT_TRUE(m_sent.empty());
    EXPECT_TRUE(Logged("Processing video encoder change"));
}

// The setup brings the stream fully up first, with the configuration, then the URL, then a pass
// that opens it. Disabling closes it at once. Repeating Enabled 0 is no change, and enabling again
// is one, but none of this concerns the camera, so nothing is sent.
TEST_F(ContextXmlTest, EnabledTogglesWithoutCameraRequest)
{
    MakeContext();
    AddStream();
    m_context->ProcessStreamConfiguration(ConfigReply(), false);
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    m_sent.clear();
    EXPECT_TRUE(m_context->ApplyChannelXml(ParseElement("<Channel Enabled=\"0\"/>").get(), false));
    EXPECT_FALSE(m_context->IsOpen());
    // Not a full close: the not-found mark stays, but the URL is asked again.
    EXPECT_TRUE(m_context->GetPlaybackUrl().empty());
    EXPECT_FALSE(m_context->ApplyChannelXml(ParseElement("<Channel Enabled=\"0\"/>").get(), false));
    EXPECT_TRUE(m_context->ApplyChannelXml(ParseElement("<Channel Enabled=\"1\"/>").get(), false));
    Pump();
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ContextXmlTest, NewResolutionUpdateUrlOrder)
{
    MakeContext();
    AddStream();
    m_context->ProcessStreamConfiguration(ConfigReply(), false);
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    m_sent.clear();
    // Size and frame rate differ from the camera's 1920x1080 at 25, while the standard stays 5.
    // That makes this a real change that has to be sent to the camera, and the running stream is
    // closed for it.
    auto channel = ParseElement("<Channel Width=\"1280\" Height=\"720\" Framerate=\"15\" Standard=\"5\" "
                                "Quality=\"9\"/>");
    EXPECT_TRUE(m_context->ApplyChannelXml(channel.get(), false));
    // Closed in full: the URL is asked again once the queue drains.
    EXPECT_FALSE(m_context->IsOpen());
    EXPECT_TRUE(m_context->GetPlaybackUrl().empty());
    const std::string update = Current();
    EXPECT_EQ(update.rfind("Kalo/element.cgi?action=update&", 0), 0u) << update;
    const std::string tail = "&Stream.3.Codec=H264&Stream.3.Resolution=1280x720&Stream.3.FrameRate=15";
    ASSERT_GE(update.size(), tail.size());
    // Just the end of the update is compared exactly, because codec, resolution and frame rate
    // close it in this order. Quality has to come before the codec, which is checked by position
    // further down.
    EXPECT_EQ(update.substr(update.size() - tail.size()), tail) << update;
    EXPECT_NE(update.find("Stream.3.H264.Quality="), std::string::npos) << update;
    EXPECT_LT(update.find("Quality="), update.find(".Codec=")) << update;

    // The reply is followed by the verifying read, then the restart asks the
    // configuration and the URL again.
    EXPECT_EQ(Answer("ok=1\r\n"), update);
    EXPECT_EQ(Current(), "Kalo/element.cgi?action=explain&group=Stream.3");
    std::string body;
    for (const auto& pair : ConfigReply("1280x720"))
        body += pair.first + "=" + pair.second + "\r\n";
    Answer(body);
    EXPECT_TRUE(Logged("This Get is the result of Set verify"));
    EXPECT_FALSE(m_device->HasActiveRequests());
    // The restart begins with this pass, after the queue has drained. It sends the transport
    // first, then reads the configuration, then the URL, and the answers below have to come in
    // that order.
    Pass();
    EXPECT_EQ(Answer("ok=1\r\n"), "Kalo/element.cgi?action=update&Stream.3.Transport=TCP");
    EXPECT_EQ(Answer(body), "Kalo/element.cgi?action=explain&group=Stream.3");
    // The verifying read stored the camera's values, which are 1280x720 at 25 frames and not the
    // 15 that were asked for. The same reply therefore matches on the second read.
    EXPECT_TRUE(Logged("Camera values match local values"));
    EXPECT_EQ(Answer("Stream.3.URL=rtsp://c/s\r\nStream.3.Transport=TCP\r\n"),
              "Kalo/element.cgi?action=explain&group=Stream.3.URL&group=Stream.3.Transport");
    Pass();
    EXPECT_TRUE(m_context->IsOpen());
}

// The refusal arrives as the body of an ordinary reply that begins with an error text. It leads to
// one log line with that text and to a single status 7 event. The events are cleared after the
// change is applied, so the count covers the reply alone.
TEST_F(ContextXmlTest, CameraRefusalIsLoggedAndReported)
{
    MakeContext();
    m_context->ProcessStreamConfiguration(ConfigReply(), false);
    m_context->ApplyChannelXml(
        ParseElement("<Channel Width=\"640\" Height=\"360\" Framerate=\"25\" Standard=\"5\"/>").get(), false);
    devicetest::Events().clear();
    Answer("[Error 12] Invalid value for Stream.3.Resolution\r\n");
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1 (2). Camera refused SetStreamConfig: [Error 12] Invalid "
                       "value for Stream.3.Resolution"));
    EXPECT_EQ(CountEvents("Status=\"7\""), 1);
    // The verifying read still follows.
    EXPECT_EQ(Current(), "Kalo/element.cgi?action=explain&group=Stream.3");
}

} // namespace
