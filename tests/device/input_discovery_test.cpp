// Stream and image-source discovery of a camera input against a scripted
// camera: stream counts, valid sources with views and PTZ controllers, the
// context-to-stream mapping, the camera's echo of a source change, the
// continuous-metadata settings and the audio input.

#include "input_test_kit.h"

#include "control/ptz/PTZControl.h"
#include "device/PrimaryContext.h"

#include <tinyxml.h>

using namespace inputtest;
using devicetest::Logged;

namespace
{

// The read request without groups, expected when no valid sources are recorded, and the base that
// ReadGroups extends.
const char* const kReadNoGroups = "Kalo/element.cgi?action=read";

// Appends one group per number from 1 to count: 2 adds
// "&group=Stream.1.ImageSourceId&group=Stream.2.ImageSourceId", and 0 leaves the bare address. The
// count to pass is the number of recorded valid sources, not of streams. The order matters because
// addresses are compared as whole strings.
std::string ReadGroups(int count)
{
    std::string url = kReadNoGroups;
    for (int i = 1; i <= count; ++i)
        url += "&group=Stream." + std::to_string(i) + ".ImageSourceId";
    return url;
}

TEST_F(InputTest, SingleSourceCameraGetsContextsPerStreamAndNoPtz)
{
    // StartCamera runs discovery against these scripted replies and returns the addresses that
    // were requested.
    const auto urls = StartCamera({{kStreams, "Stream.Count=3\r\n"},
                                   {kValid, "Stream.1.ImageSourceId.Valid=\"1\"\r\n"}});
    ASSERT_TRUE(Input());
    EXPECT_TRUE(Contains(urls, kReadNoGroups));
    EXPECT_TRUE(Input()->IsReady());
    EXPECT_TRUE(Input()->GetPTZControls().empty());
    // A list with one source leaves nothing to choose from, so it is not recorded: no views, no
    // PTZ controllers, and a read request without groups.
    EXPECT_TRUE(Input()->GetValidSources().empty());
    EXPECT_EQ(ContextNumbers(), (std::vector<int>{0, 1, 2}));
    for (int c = 0; c < 3; ++c)
    {
        // Contexts count from 0 and camera streams from 1, so context 2 has the token Stream.3.
        EXPECT_EQ(Input()->FindContext(c)->GetToken(), "Stream." + std::to_string(c + 1));
        EXPECT_EQ(Input()->FindContext(c)->GetCameraStreamNumber(), c + 1);
    }
}

TEST_F(InputTest, DiscoveryStopsWithoutStreamCountOrValidList)
{
    struct SCase
    {
        const char* streams;
        const char* valid;
        const char* log;
    };
    // Stream.Metadata.Count must not pass for Stream.Count, text that is no number counts as
    // missing, and an ImageSourceId line without .Valid is not a source list. Each of these ends
    // discovery before the current sources are read.
    const SCase cases[] = {
        {"Stream.Metadata.Count=1\r\n", "", "75 cam1: Input Number 0. Camera did not return a stream count"},
        {"Stream.Count=abc\r\n", "", "75 cam1: Input Number 0. Camera did not return a stream count"},
        {"Stream.Count=2\r\n", "Stream.1.ImageSourceId=1\r\n",
         "75 cam1: Input Number 0. No valid image source id list found for Stream.1"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.streams);
        // Cleared per row because the first two rows expect the same message, and an old entry
        // would satisfy the check.
        devicetest::Logs().clear();
        const auto urls = StartCamera({{kStreams, c.streams}, {kValid, c.valid}});
        EXPECT_TRUE(Logged(c.log));
        EXPECT_FALSE(Input()->IsReady());
        for (const auto& url : urls)
            EXPECT_EQ(url.find("action=read&group=Stream"), std::string::npos) << url;
    }
}

TEST_F(InputTest, StreamCountAboveContextRangeIsCapped)
{
    // 40 streams are cut to 16, which gives contexts 0 to 15 and tokens up to Stream.16.
    StartCamera({{kStreams, "Stream.Count=40\r\n"}, {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
    EXPECT_EQ(Input()->GetStreamCount(), 16);
    EXPECT_EQ(Input()->GetContextCount(), 16);
    EXPECT_EQ(Input()->FindContext(15)->GetToken(), "Stream.16");
    EXPECT_TRUE(Logged("cam1: Input Number 0. Camera reports 40 streams; only streams 1 to 16 are used."));
    // Numbers outside 0 to 15 yield null, and a refusal must not add a context: the count is still
    // 16 afterwards.
    EXPECT_EQ(Input()->GetContext(16), nullptr);
    EXPECT_EQ(Input()->GetContext(-1), nullptr);
    EXPECT_TRUE(Logged("cam1: Input Number 0. Context number 16 refused: contexts are numbered 0 to 15."));
    EXPECT_EQ(Input()->GetContextCount(), 16);
}

TEST_F(InputTest, ContextsBeyondStreamsAreErasedWhateverTheGaps)
{
    Make("1", 1);
    ASSERT_TRUE(Input());
    // These contexts exist before the camera has answered, with gaps between them. Once it reports
    // two streams, 3, 9 and 15 must go although they are not consecutive, and the absent context 1
    // must appear.
    for (int n : {0, 3, 9, 15})
        ASSERT_TRUE(Input()->GetContext(n));
    // Make leaves the device's own explain request unanswered, so the script has to begin with
    // that reply; the input's stream request follows it.
    RunCamera({{"Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                "&group=Stream.Metadata",
                ExplainReply()},
               {kStreams, "Stream.Count=2\r\n"},
               {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
    EXPECT_EQ(ContextNumbers(), (std::vector<int>{0, 1}));
}

TEST_F(InputTest, SevenSourcesGiveViewsWallMountAndEncodedPtzUrls)
{
    const auto urls = StartCamera({{kStreams, "Stream.Count=2\r\n"},
                                   {kValid, "Stream.1.ImageSourceId.Valid=\"1|2|3|4|5|6|7\"\r\n"},
                                   {ReadGroups(7), "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=2\r\n"}});
    // One group per valid source, seven in all, although the camera has two streams.
    EXPECT_TRUE(Contains(urls, ReadGroups(7)));
    const auto& views = Input()->GetValidSources();
    ASSERT_EQ(views.size(), 7u);
    EXPECT_EQ(views.at("1"), "Active Image 1");
    EXPECT_EQ(views.at("5"), "Fisheye");
    EXPECT_EQ(views.at("6"), "Ceiling Panorama");
    EXPECT_EQ(views.at("7"), "Wall Panorama");
    EXPECT_EQ(Input()->GetFisheyeMount(), 1);
    EXPECT_EQ(Input()->GetPTZControls().size(), 7u);
    // Source "1" asks without an image source; the others name theirs.
    EXPECT_TRUE(Contains(urls, "Kalo/ptzfi.cgi?action=explain"));
    EXPECT_TRUE(Contains(urls, "Kalo/ptzfi.cgi?action=explain&ImageSourceId=2"));
    // The argument is not a source id: seven controllers exist, yet 3 finds none. With two
    // streams, 2 gives the controller of source "2", the one stream 2 shows.
    EXPECT_EQ(Input()->GetPTZControl(2), Input()->GetPTZControls().at("2").get());
    EXPECT_EQ(Input()->GetPTZControl(3), nullptr);
}

TEST_F(InputTest, UnknownSourceIdGetsEncodedPtzControlButNoView)
{
    const auto urls = StartCamera({{kStreams, "Stream.Count=2\r\n"},
                                   {kValid, "Stream.1.ImageSourceId.Valid=\"1|2|a&b=c\"\r\n"}});
    EXPECT_EQ(Input()->GetValidSources().size(), 2u);
    // The controller is stored under the raw id. The request has to escape it, as a raw '&' or '='
    // would split the query into further parameters.
    EXPECT_EQ(Input()->GetPTZControls().count("a&b=c"), 1u);
    // '&' and '=' are escaped (either case of hex digits).
    bool encoded = false;
    for (const auto& url : urls)
        encoded = encoded || url == "Kalo/ptzfi.cgi?action=explain&ImageSourceId=a%26b%3dc" ||
                  url == "Kalo/ptzfi.cgi?action=explain&ImageSourceId=a%26b%3Dc";
    EXPECT_TRUE(encoded);
    // The third id has no view and therefore adds no group.
    EXPECT_TRUE(Contains(urls, ReadGroups(2))) << ::testing::PrintToString(urls);
}

TEST_F(InputTest, SplitKnownTokensTable)
{
    struct SCase
    {
        std::string value;
        std::vector<std::string> known;
        std::list<std::string> expected;
    };
    // Quotes, brackets, '|', ',' and '.' all separate, and empty pieces are dropped, so "[1..4]"
    // yields its two ends and not the numbers between. A filled known list keeps just the tokens
    // it names, so RTSP falls out; an empty one lets everything through.
    const SCase cases[] = {
        {"\"1|2|5\"", {}, {"1", "2", "5"}},
        {"[1..4]", {}, {"1", "4"}},
        {"1,,2|", {}, {"1", "2"}},
        {"\"HTTP|HTTPS|RTSP\"", {"HTTP", "HTTPS"}, {"HTTP", "HTTPS"}},
        {"", {}, {}},
    };
    for (const SCase& c : cases)
    {
        std::list<std::string> out;
        SplitKnownTokens(out, c.value, c.known);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

// Multi-view mapping: the camera's current sources and the result per
// context.
struct SMapCase
{
    const char* name;
    // Quoted list of one-character ids; the test derives the group count from its length.
    const char* valid;
    // Holds the line for stream 1; the test adds the one for stream 2.
    const char* current;
    std::vector<int> contexts;
    // Expected names by context number, for the contexts whose name is checked.
    std::map<int, std::string> names;
};

TEST_F(InputTest, MapStreamsOffersComplementOfStreamOne)
{
    // What context 1 offers depends on stream 1. If that shows the fisheye view 5, context 1 gets
    // the ceiling view 6, or the wall view 7 when 6 is not valid; if it shows a plain image,
    // context 1 gets the fisheye view. Contexts can outnumber streams: the first row has three
    // streams but contexts 0 to 3.
    const SMapCase cases[] = {
        {"fisheye on stream 1, ceiling valid", "\"1|5|6|7\"", "Stream.1.ImageSourceId=5\r\n", {0, 1, 2, 3},
         {{1, "Ceiling Panorama"}}},
        {"fisheye on stream 1, no ceiling", "\"1|5|7\"", "Stream.1.ImageSourceId=5\r\n", {0, 1, 2},
         {{1, "Wall Panorama"}}},
        {"image on stream 1", "\"1|2|5\"", "Stream.1.ImageSourceId=1\r\n", {0, 1, 2}, {{1, "Fisheye"}}},
    };
    for (const SMapCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Stream 2 reports source 1 in each row, so the rows differ just in the valid list and in
        // stream 1.
        std::string replyWithStream2 = std::string(c.current) + "Stream.2.ImageSourceId=1\r\n";
        // A quoted list of n one-character ids has 2n + 1 characters, so half its length, rounded
        // down, is n: the first list has 9 characters and gives 4. A longer id would break this.
        StartCamera({{kStreams, "Stream.Count=3\r\n"},
                     {kValid, std::string("Stream.1.ImageSourceId.Valid=") + c.valid + "\r\n"},
                     {ReadGroups(static_cast<int>(std::string(c.valid).size() / 2)), replyWithStream2}});
        EXPECT_TRUE(Input()->IsReady());
        EXPECT_EQ(ContextNumbers(), c.contexts);
        for (const auto& entry : c.names)
            EXPECT_EQ(Input()->FindContext(entry.first)->GetName(), entry.second);
    }
}

TEST_F(InputTest, FreeSourcesGoToLaterContextsAndHighContextsUseStreamTwo)
{
    // Seven sources, no fisheye on the primary stream. Stream 0 (the primary
    // context) counts as added from the start and wants the source its
    // camera stream shows ("1"); contexts 2 to 4 get the first free of
    // sources 1 to 4, which leaves none for context 5: it goes. Contexts
    // from 5 up use stream 2.
    StartCamera({{kStreams, "Stream.Count=6\r\n"},
                 {kValid, "Stream.1.ImageSourceId.Valid=\"1|2|3|4|5|6|7\"\r\n"},
                 {ReadGroups(7), "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=5\r\n"}});
    // Keyed by context number; at() throws for a context without an entry, which fails the test.
    const auto& wanted = Input()->GetWantedSources();
    ASSERT_TRUE(Input()->FindContext(0) != nullptr);
    EXPECT_TRUE(Input()->FindContext(0)->IsAdded());
    EXPECT_EQ(wanted.at(0), "1");
    // Stream 1 shows a plain image, so context 1 wants the fisheye view, which stream 2 already
    // shows.
    EXPECT_EQ(wanted.at(1), "5");
    EXPECT_EQ(wanted.at(2), "2");
    EXPECT_EQ(wanted.at(3), "3");
    EXPECT_EQ(wanted.at(4), "4");
    EXPECT_EQ(Input()->FindContext(5), nullptr);
    // Six streams would end at context 5, yet context 6 exists: it shares stream 2 with context 1
    // instead of having a stream of its own.
    ASSERT_TRUE(Input()->FindContext(6) != nullptr);
    EXPECT_EQ(Input()->FindContext(6)->GetCameraStreamNumber(), 2);
    EXPECT_EQ(Input()->FindContext(6)->GetToken(), "Stream.2");
    ASSERT_TRUE(Input()->FindContext(4) != nullptr);
    EXPECT_EQ(Input()->FindContext(4)->GetToken(), "Stream.5");
    // Context 1 shows stream 2, whose current source is known: named.
    EXPECT_EQ(Input()->FindContext(1)->GetName(), "Fisheye");
}

TEST_F(InputTest, AddingLaterContextRemovesContextOneAndSwitchesFisheyeStream)
{
    const auto first = StartCamera({{kStreams, "Stream.Count=3\r\n"},
                                    {kValid, "Stream.1.ImageSourceId.Valid=\"1|2|5|6\"\r\n"},
                                    {ReadGroups(4), "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=5\r\n"}});
    // Context 1 has to be there first, or its absence after the apply would prove nothing.
    ASSERT_TRUE(Input()->FindContext(1));
    TiXmlDocument doc;
    doc.Parse("<Context Number=\"3\"><Video><Input Number=\"0\"/></Video></Context>");
    // Context 3 lies beyond the three streams, which match contexts 0 to 2. Adding it removes
    // context 1, and stream 2, which showed the fisheye source 5, is switched to source 1.
    Input()->ApplyContextXml(doc.RootElement(), false, 3);
    ASSERT_TRUE(Input()->IsContextAdded(3));
    EXPECT_EQ(Input()->FindContext(1), nullptr);
    // No replies are scripted; the run collects the requests that the apply queued.
    const auto urls = RunCamera({});
    EXPECT_TRUE(Contains(urls, "Kalo/element.cgi?action=update&group=Stream.2.ImageSourceId=1")) << urls.size();
}

TEST_F(InputTest, AddedContextIsSwitchedToItsWantedSource)
{
    // Stream 2 shows source 2 while context 1 wants 5, and this mismatch makes a switch necessary.
    StartCamera({{kStreams, "Stream.Count=3\r\n"},
                 {kValid, "Stream.1.ImageSourceId.Valid=\"1|2|5\"\r\n"},
                 {ReadGroups(3), "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=2\r\n"}});
    // Context 1 is offered the fisheye view; adding it switches stream 2.
    EXPECT_EQ(Input()->GetWantedSources().at(1), "5");
    TiXmlDocument doc;
    doc.Parse("<Context Number=\"1\"><Video><Input Number=\"0\"/></Video></Context>");
    Input()->ApplyContextXml(doc.RootElement(), false, 1);
    // The reply echoes the new value in the form that SetImageSourceIdEchoTable covers; afterwards
    // stream 2 must be recorded as showing the fisheye source.
    const auto urls = RunCamera({{"Kalo/element.cgi?action=update&group=Stream.2.ImageSourceId=5",
                                  "Stream.2.ImageSourceId=5\r\n"}});
    EXPECT_TRUE(Contains(urls, "Kalo/element.cgi?action=update&group=Stream.2.ImageSourceId=5"));
    EXPECT_TRUE(Input()->IsCurrentImageSource(2, "5"));
    EXPECT_TRUE(Input()->IsFisheyeStream(2));
}

TEST_F(InputTest, SetImageSourceIdEchoTable)
{
    Make("1", 1);
    struct SCase
    {
        const char* reply;
        // Used just in rows where expected is not empty.
        int stream;
        const char* expected; // "" : stream not recorded
    };
    // An error line in brackets may precede the echo, but another setting may not. The key must
    // match up to '=', so ImageSourceIdValid fails. The stream number must be plain digits, nine
    // at most, and not zero: 007 is read as 7, and 999999999 still fits a 32-bit int, while
    // 0999999999 has ten digits and is refused although its value would fit.
    const SCase cases[] = {
        {"Stream.3.ImageSourceId=4\r\n", 3, "4"},
        {"[Error 400] bad value\r\nStream.2.ImageSourceId=7\r\n", 2, "7"},
        {"Other=1\r\nStream.4.ImageSourceId=2\r\n", 4, ""},
        {"Stream.x.ImageSourceId=4\r\n", 0, ""},
        {"Stream.5.ImageSourceIdValid=4\r\n", 5, ""},
        {"Stream.99999999999.ImageSourceId=4\r\n", 0, ""},
        {"Stream.007.ImageSourceId=8\r\n", 7, "8"},
        {"Stream.999999999.ImageSourceId=6\r\n", 999999999, "6"},
        {"Stream.0999999999.ImageSourceId=4\r\n", 0, ""},
        {"Stream.0.ImageSourceId=4\r\n", 0, ""},
        {"Stream..ImageSourceId=4\r\n", 0, ""},
        {"Stream. 6.ImageSourceId=4\r\n", 0, ""},
        {"Stream.+6.ImageSourceId=4\r\n", 0, ""},
        {"Stream.-1.ImageSourceId=4\r\n", 0, ""},
        {"Stream.6x.ImageSourceId=4\r\n", 0, ""},
        {"Stream.0x10.ImageSourceId=4\r\n", 0, ""},
        {"", 0, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.reply);
        const std::string body = c.reply;
        // The input is made once, so sources recorded by earlier rows remain; a refused echo shows
        // as a count that does not grow.
        const size_t before = Input()->GetCurrentSources().size();
        // The length includes the terminating null. The result is false for a recorded echo as
        // well as a refused one, so it does not tell them apart.
        EXPECT_FALSE(Input()->SetImageSourceIdRsp(body.c_str(), static_cast<unsigned>(body.size() + 1)));
        if (*c.expected)
            EXPECT_TRUE(Input()->IsCurrentImageSource(c.stream, c.expected));
        else
            EXPECT_EQ(Input()->GetCurrentSources().size(), before);
    }
    EXPECT_TRUE(Logged("50 cam1: Input Number 0. The camera refused SetImageSourceId: [Error 400] bad value"));
}

TEST_F(InputTest, ContinuousMetadataSettingsTable)
{
    // Complete except for an analytics engine, which the rows append. The section number 5 is
    // unrelated to the single stream and returns in the group name Stream.Metadata.5.
    const std::string base = "Stream.Count=1\r\nStream.Metadata.5.URL=/Kalo/meta.cgi?stream=5\r\n"
                             "Stream.Metadata.5.Transport.Valid=\"HTTP|HTTPS\"\r\nStream.Metadata.5.Transport=HTTP\r\n";
    struct SCase
    {
        std::string reply;
        int engineId; // -1: not taken
        bool enabled;
        // Null where the row checks no log entry.
        const char* log;
    };
    // With Metadata.Count 2 an otherwise complete reply is passed over, while 3 is enough. In the
    // second row engine 2 is chosen although 3 stands earlier, and its Metadata=0 makes enabled
    // false without blocking the choice. The .Valid line of engine 4 is not mistaken for its
    // value. A missing URL, a transport list without HTTP, or no engine but 0 leaves engineId at
    // -1.
    const SCase cases[] = {
        {"Stream.Metadata.Count=2\r\n" + base + "Stream.Metadata.5.AnalyticsEngine.3.Metadata=1\r\n", -1, false,
         nullptr},
        {"Stream.Metadata.Count=3\r\n" + base + "Stream.Metadata.5.AnalyticsEngine.3.Metadata=1\r\n"
         "Stream.Metadata.5.AnalyticsEngine.2.Metadata=0\r\nStream.Metadata.5.AnalyticsEngine.0.Metadata=1\r\n",
         2, false, "0 cam1: Input Number 0. Found continuous metadata stream info."},
        {"Stream.Metadata.Count=3\r\n" + base + "Stream.Metadata.5.AnalyticsEngine.4.Metadata.Valid=\"0|1\"\r\n"
         "Stream.Metadata.5.AnalyticsEngine.4.Metadata=1\r\n",
         4, true, nullptr},
        {"Stream.Metadata.Count=3\r\nStream.Count=1\r\nStream.Metadata.5.Transport.Valid=\"HTTP\"\r\n"
         "Stream.Metadata.5.Transport=HTTP\r\nStream.Metadata.5.AnalyticsEngine.1.Metadata=1\r\n",
         -1, false,
         "0 cam1: Input Number 0. Skipping setting continuous metadata stream info: not all info is extracted."},
        {"Stream.Metadata.Count=3\r\nStream.Count=1\r\nStream.Metadata.5.URL=/m\r\n"
         "Stream.Metadata.5.Transport.Valid=\"HTTPS\"\r\nStream.Metadata.5.Transport=HTTPS\r\n"
         "Stream.Metadata.5.AnalyticsEngine.1.Metadata=1\r\n",
         -1, false,
         "0 cam1: Input Number 0. Skipping setting continuous metadata stream info: the required transport HTTP is "
         "not supported by a camera."},
        {"Stream.Metadata.Count=3\r\n" + base + "Stream.Metadata.5.AnalyticsEngine.0.Metadata=1\r\n", -1, false,
         "Skipping setting continuous metadata stream info: not all info is extracted."},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.reply);
        devicetest::Logs().clear();
        StartCamera({{kStreams, c.reply}, {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
        const SContinuousMetadataConfig& config = Input()->GetContinuousConfig();
        EXPECT_EQ(config.engineId, c.engineId);
        EXPECT_EQ(config.metadataEnabled, c.enabled);
        if (c.engineId > 0)
        {
            EXPECT_EQ(config.url, "/Kalo/meta.cgi?stream=5");
            EXPECT_TRUE(config.transportMatches);
            // Context 0 is the primary context: it holds a copy.
            const PrimaryContext* primary = dynamic_cast<const PrimaryContext*>(Input()->FindContext(0));
            // Null here would mean that context 0 exists as some other type than PrimaryContext,
            // or not at all.
            ASSERT_TRUE(primary != nullptr);
            EXPECT_EQ(primary->GetContinuousConfig().engineId, c.engineId);
            EXPECT_EQ(primary->GetContinuousConfig().metadataEnabled, c.enabled);
            EXPECT_EQ(primary->GetContinuousConfig().url, config.url);
            EXPECT_EQ(primary->GetContinuousConfig().group, "Stream.Metadata.5");
        }
        if (c.log)
        {
            EXPECT_TRUE(Logged(c.log));
        }
    }
}

TEST_F(InputTest, AudioInputValidOnlyWithQuotedList)
{
    struct SCase
    {
        const char* reply;
        bool valid;
        bool enabled;
    };
    // The quotes decide validity, not the enabled state: in the second row the unquoted list gives
    // valid false while enabled is still read as true, so HasAudioInput, which needs both, is
    // false.
    const SCase cases[] = {
        {"Audio.In.Enabled.Valid=\"0|1\"\r\nAudio.In.Enabled=1\r\n", true, true},
        {"Audio.In.Enabled.Valid=0|1\r\nAudio.In.Enabled=1\r\n", false, true},
        {"Audio.In.Enabled.Valid=\"0|1\"\r\nAudio.In.Enabled=0\r\n", true, false},
        {"", false, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.reply);
        // No stream replies are scripted, so the audio settings have to be read without a
        // completed stream discovery.
        StartCamera({{"Kalo/element.cgi?action=explain&group=Audio", c.reply}});
        EXPECT_EQ(Input()->IsAudioInValid(), c.valid);
        EXPECT_EQ(Input()->IsAudioInEnabled(), c.enabled);
        EXPECT_EQ(Input()->HasAudioInput(), c.valid && c.enabled);
    }
}

TEST_F(InputTest, SetStreamEnableSendsUpdateAndLogsRefusal)
{
    StartCamera({{kStreams, "Stream.Count=1\r\n"}, {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
    // The number is the camera's own stream number and goes out as given, although this camera
    // reports a single stream.
    Input()->SetStreamEnable(2, true);
    Input()->SetStreamEnable(2, false);
    const auto urls = RunCamera({{"Kalo/element.cgi?action=update&group=Stream.2.Enabled=0", "[Error 403] no\r\n"}});
    // Comparing the whole list demands that both requests go out in call order, that the later one
    // does not replace the earlier, and that nothing else is sent.
    EXPECT_EQ(urls, (std::vector<std::string>{"Kalo/element.cgi?action=update&group=Stream.2.Enabled=1",
                                              "Kalo/element.cgi?action=update&group=Stream.2.Enabled=0"}));
    EXPECT_TRUE(Logged("50 cam1: Input Number 0. The camera refused SetStreamEnable: [Error 403] no"));
}

TEST_F(InputTest, ReplyAfterInputRemovedIsDropped)
{
    Make("1", 1);
    // The limit of 3 ends the run before the stream request is answered, so it is still pending
    // when its input goes.
    RunCamera({{"Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                "&group=Stream.Metadata",
                ExplainReply()}},
              3);
    // The input's stream request is queued; the host removes the input.
    Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"cam1\" Port=\"80\" username=\"u\" password=\"p\" "
          "HttpConfig=\"1\"><Video Inputs=\"0\"/></Device>",
          false);
    EXPECT_EQ(m_device->GetInputCount(), 0);
    // The late reply has no input left to receive it and must be dropped without touching the
    // removed object; getting through this call is the result being tested.
    RunCamera({{kStreams, "Stream.Count=2\r\n"}});
    SUCCEED();
}

} // namespace
