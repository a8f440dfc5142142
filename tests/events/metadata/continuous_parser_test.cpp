// The continuous metadata stream: descriptions kept per stream, frames of
// described streams reaching the processor once, whatever the chunking.

#include "MetadataTestKit.h"

#include "events/metadata/ContinuousMetadataParser.h"

using namespace metadatatest;
using namespace kalo3::analytics;

namespace
{

// Ends a document in the stream. Description and Frame leave it off, so each test decides where a
// document is finished.
const std::string CRLF = "\r\n";
const std::string DECL = "<?xml version=\"1.0\"?>";

// Engine 4 and image source 1 repeat the numbers SetUp registers the object class with. The
// default view port of 0 to 1 lets the box in Frame be read as plain fractions.
std::string Description(const std::string& id, const std::string& viewPort = "X0=\"0\" Y0=\"0\" X1=\"1\" Y1=\"1\"")
{
    return DECL + "<MetadataDescription><Engine Id=\"4\"/><ImageSource Id=\"1\"/><InputStream Id=\"" + id +
           "\"><ViewPort " + viewPort + "/></InputStream></MetadataDescription>";
}

// The default time lies a quarter of a second after kNowNs, so such a frame has no age. A test of
// the age rule must pass an earlier time.
std::string Frame(const std::string& stream, const std::string& trackingId, const std::string& time = "1700000000.250")
{
    return DECL + "<Frame Time=\"" + time + "\"><Objects InputStream=\"" + stream +
           "\"><Object><Classification Label=\"car\" Confidence=\"0.5\"/><Tracking Id=\"" + trackingId +
           "\"/><BoundingBox X0=\"0.25\" Y0=\"0.5\" X1=\"0.75\" Y1=\"1\"/></Object></Objects></Frame>";
}

class ContinuousParserTest : public ProcessorTest
{
protected:
    void SetUp() override
    {
        // The base sets the fixed clock that ages are measured against, so it has to run before
        // anything is parsed.
        ProcessorTest::SetUp();
        // An object class registered makes the continuous-metadata rule.
        ClassificationElement element;
        element.parameters.push_back(SClassificationParameter{"any", 0});
        m_processor.AddClassification(4, 1, std::move(element));
        // Rules are built from what is registered at this moment, so this follows
        // AddClassification. If the rule is missing, the fatal assertion below also keeps the test
        // body from running.
        Build();
        ASSERT_NE(Rule("AnalyticsMetadata"), nullptr);
    }

    int Parse(const std::string& chunk, SContinuousMetadataState* out = nullptr)
    {
        // Each chunk gets a fresh state, so what passes from one chunk to the next lives in
        // m_buffer and m_descriptions alone. Counters and ages in out therefore describe this one
        // chunk.
        SContinuousMetadataState state(1, &m_processor);
        const int result = ParseContinuousMetadata(state, chunk.data(), static_cast<unsigned>(chunk.size()), m_buffer,
                                                   m_descriptions, Key());
        if (out != nullptr)
            *out = state;
        return result;
    }

    // Object ids of the frames that reached the processor, in order.
    std::vector<std::string> FrameObjects()
    {
        std::vector<std::string> ids;
        for (const SAnalyticEvent& e : m_observer.events)
            for (const EventAttributeList& list : e.lists)
                for (const SEventAttribute& a : list)
                    if (a.name == "ObjectId")
                        ids.push_back(boost::any_cast<std::string>(a.value));
        return ids;
    }

    void Reset()
    {
        // The descriptions go as well as the kept text. Otherwise the second round of a split test
        // would find the stream already described and pass even if the cut description was lost.
        m_buffer.Reset();
        m_descriptions.clear();
        m_observer.events.clear();
    }

    MetadataCarryOverBuffer m_buffer;
    std::vector<SMetadataStreamDescription> m_descriptions;
};

TEST_F(ContinuousParserTest, DescriptionThenFramesReachTheProcessor)
{
    EXPECT_EQ(Parse(Description("s1") + CRLF + Frame("s1", "a") + CRLF + Frame("s1", "b") + CRLF), 0);
    ASSERT_EQ(m_descriptions.size(), 1u);
    EXPECT_EQ(m_descriptions[0].EngineId, 4);
    EXPECT_EQ(FrameObjects(), (std::vector<std::string>{"a", "b"}));
    const SAnalyticEvent& event = m_observer.events[0];
    EXPECT_EQ(event.state, 0u);
    // 1700000000.250 seconds is 1700000000250000000 ns, so the fraction of the frame time
    // survives.
    EXPECT_EQ(event.time, 1700000000250000000LL);
    bool box = false;
    for (const SEventAttribute& a : event.lists[0])
        if (a.name == "BoundingBox")
        {
            box = true;
            // Coordinates are scaled from the view port to 0..10000: with a port of 0 to 1, X0
            // 0.25 becomes 2500 and Y1 1 becomes 10000.
            EXPECT_EQ(boost::any_cast<ipcam::SGenericRectangle<int>>(a.value),
                      ipcam::SGenericRectangle<int>(2500, 5000, 7500, 10000));
        }
    EXPECT_TRUE(box);
    EXPECT_TRUE(m_buffer.Empty());
}

TEST_F(ContinuousParserTest, FramesBeforeAnyDescription)
{
    // The same situation gives two codes: 6 when no XML declaration came, 5 when one did.
    EXPECT_EQ(Parse("<Frame><Objects InputStream=\"s1\"/></Frame>" + CRLF), 6);
    Reset();
    EXPECT_EQ(Parse(Frame("s1", "a") + CRLF), 5) << "a declaration was seen: the description may still come";
    EXPECT_TRUE(FrameObjects().empty());
}

TEST_F(ContinuousParserTest, FramesOfUndescribedStreamsAndEmptyFrames)
{
    Parse(Description("s1") + CRLF);
    // Parse overwrites this object with its own state, so the null processor here has no effect on
    // the parsing.
    SContinuousMetadataState state(1, nullptr);
    // The frame of the stream "other" is 100,000,000 seconds old. Had it been counted, the latency
    // would not be 0 and the result would not be 0 either.
    EXPECT_EQ(Parse(Frame("other", "x", "1600000000.000") + CRLF + DECL + "<Frame Time=\"1700000000.000\"/>" + CRLF +
                        DECL + "<Frame Time=\"1700000000.000\"></Frame>" + CRLF + Frame("s1", "y") + CRLF,
                    &state),
              0);
    EXPECT_EQ(state.m_maxLatencySeconds, 0) << "an undescribed stream's frame does not age the stream";
    EXPECT_EQ(FrameObjects(), (std::vector<std::string>{"y"})) << "frames without objects are empty, not errors";
}

TEST_F(ContinuousParserTest, SecondDescriptionReplacesInPlaceAndTheListIsBounded)
{
    Parse(Description("s1") + CRLF + Description("s2") + CRLF);
    // The new view port is what tells a replacement from an ignored duplicate: the list stays at
    // two entries, s1 stays first, and its X1 turns from 1 to 2.
    Parse(Description("s1", "X0=\"0\" Y0=\"0\" X1=\"2\" Y1=\"2\"") + CRLF);
    ASSERT_EQ(m_descriptions.size(), 2u);
    EXPECT_EQ(m_descriptions[0].InputStreamId, "s1");
    EXPECT_EQ(m_descriptions[0].ViewPort.X1, 2);

    // Two streams are already stored, so these new ids run past the limit by seven. The test fixes
    // the size of the list, not which entries stay.
    for (size_t i = 0; i < kMaxStreamDescriptions + 5; ++i)
        Parse(Description("n" + std::to_string(i)) + CRLF);
    EXPECT_EQ(m_descriptions.size(), kMaxStreamDescriptions);
    EXPECT_EQ(Parse("<MetadataDescription><Engine Id=\"1\"/></MetadataDescription>" + CRLF), 2)
        << "a description without a stream is refused";
}

TEST_F(ContinuousParserTest, SplitAtEveryByteDeliversEveryFrameOnce)
{
    // The second description comes after frames of the first stream, so frame c is delivered only
    // if a description is also taken in mid-stream.
    const std::string text = Description("s1") + CRLF + Frame("s1", "a") + CRLF + Frame("s1", "b") + CRLF +
                             Description("s2") + CRLF + Frame("s2", "c") + CRLF;
    Parse(text);
    const std::vector<std::string> whole = FrameObjects();
    ASSERT_EQ(whole, (std::vector<std::string>{"a", "b", "c"}));
    // Both pieces are non-empty at each cut. Comparing the whole id list catches a lost frame, a
    // doubled one and a changed order alike.
    for (size_t cut = 1; cut < text.size(); ++cut)
    {
        Reset();
        Parse(text.substr(0, cut));
        Parse(text.substr(cut));
        ASSERT_EQ(FrameObjects(), whole) << "cut at byte " << cut;
        ASSERT_TRUE(m_buffer.Empty()) << "cut at byte " << cut;
    }
}

TEST_F(ContinuousParserTest, CutFrameAtTheEndIsKeptAndAnOldFrameAges)
{
    // 1699999800 is 200 seconds before the fixed clock.
    const std::string frame = Frame("s1", "a", "1699999800.000");
    Parse(Description("s1") + CRLF);
    SContinuousMetadataState state(1, nullptr);
    // The first 60 characters are the 21 of the declaration, the 29 of the Frame tag and "<Objects
    // I", so the cut falls inside a tag after the time was complete.
    EXPECT_EQ(Parse(frame.substr(0, 60), &state), 4);
    EXPECT_FALSE(m_buffer.Empty());
    // Code 1 reports the age but does not drop the frame: its object still reaches the processor,
    // once.
    EXPECT_EQ(Parse(frame.substr(60) + CRLF, &state), 1) << "a frame 200 s old";
    EXPECT_EQ(state.m_maxLatencySeconds, 200);
    EXPECT_EQ(FrameObjects(), (std::vector<std::string>{"a"}));
}

} // namespace
