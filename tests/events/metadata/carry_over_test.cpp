// The carry-over store under a document that never closes: what every chunk
// reports (the same codes, overflows and resynchronisations as when the kept
// text was searched again from its start on every chunk), a never-closing
// tail followed by documents read alike however the bytes are cut, and the
// store's index answering as a plain search does.

#include "MetadataTestKit.h"

#include "events/metadata/ContinuousMetadataParser.h"
#include "events/metadata/MetadataStreamParser.h"

#include <map>
#include <string>
#include <vector>

using namespace metadatatest;

namespace
{

enum EForm
{
    Stream,
    Frames,
    Alarm,
    Continuous
};

// Per-chunk codes, run-length written ("4x33 7x22": 33 chunks gave 4, then
// 22 gave 7), and the state of the store after the last chunk.
struct SRun
{
    std::string codes;
    std::size_t kept;
    bool resyncing;
};

class CarryOverTest : public ProcessorTest
{
protected:
    int Parse(EForm form, const char* data, std::size_t length, SMetadataEventState* out = nullptr)
    {
        const unsigned n = static_cast<unsigned>(length);
        if (form == Continuous)
        {
            SContinuousMetadataState state(1, nullptr);
            return ParseContinuousMetadata(state, data, n, m_buffer, m_descriptions, Key());
        }
        SMetadataEventState state(1, nullptr);
        int result = 0;
        if (form == Stream)
            result = ParseMetadataStream(state, data, n, m_buffer, Key(), true);
        else if (form == Frames)
            result = ParseMetadataFrames(state, data, n, m_buffer, Key(), true);
        else
            result = ParseAlarmText(state, data, n, m_buffer);
        if (out != nullptr)
            *out = state;
        return result;
    }

    SRun Feed(EForm form, const std::string& text, std::size_t chunk)
    {
        m_buffer.Reset();
        m_descriptions.clear();
        std::string codes;
        int last = -1;
        int count = 0;
        for (std::size_t at = 0; at < text.size(); at += chunk)
        {
            const int code = Parse(form, text.data() + at, std::min(chunk, text.size() - at));
            EXPECT_LT(m_buffer.Size(), MetadataCarryOverBuffer::kCapacityLimit);
            if (code == last)
            {
                ++count;
                continue;
            }
            if (count > 0)
                codes += std::to_string(last) + "x" + std::to_string(count) + " ";
            last = code;
            count = 1;
        }
        codes += std::to_string(last) + "x" + std::to_string(count);
        return SRun{codes, m_buffer.Size(), m_buffer.IsResyncing()};
    }

    // What a whole stream told, accumulated over its chunks.
    struct SOutcome
    {
        int motion = 0;
        std::map<int, int> inputs;
        // Codes that report something (not 0, not 4, "kept for later"), in order.
        std::vector<int> reports;
        bool operator==(const SOutcome& o) const
        {
            return motion == o.motion && inputs == o.inputs && reports == o.reports;
        }
    };

    SOutcome Outcome(EForm form, const std::vector<std::string>& chunks)
    {
        m_buffer.Reset();
        m_descriptions.clear();
        SOutcome out;
        for (const std::string& chunk : chunks)
        {
            SMetadataEventState state(1, nullptr);
            const int code = Parse(form, chunk.data(), chunk.size(), &state);
            if (code != MetadataParseDone && code != MetadataParseIncomplete)
                out.reports.push_back(code);
            if (state.m_motionState != 0)
                out.motion = state.m_motionState;
            for (const auto& i : state.m_inputStates)
                out.inputs[i.first] = i.second;
        }
        return out;
    }

    static std::string Repeat(const std::string& unit, std::size_t bytes)
    {
        std::string text;
        while (text.size() < bytes)
            text += unit;
        return text;
    }

    MetadataCarryOverBuffer m_buffer;
    std::vector<SMetadataStreamDescription> m_descriptions;
};

TEST_F(CarryOverTest, NeverClosingDocumentReportsChunkByChunkAsBefore)
{
    // 900 KB of one document that never closes, in 16 KB and 5000-byte
    // chunks. With start tags all along, every chunk past the bound
    // overflows and the store picks up at a later tag (7 each time); without
    // them the first overflow empties it and the rest is dropped up to a
    // document start that never comes (4). These are the codes the store gave
    // when it searched its whole text again on every chunk.
    struct SCase
    {
        EForm form;
        const char* unit;
        std::size_t chunk;
        SRun run;
    };
    const SCase cases[] = {
        {Stream, "<NotificationMessage UTCTime=\"2023-11-14T22:13:20Z\"><Health state=\"on\">", 16384,
         {"4x33 7x22", 557014, false}},
        {Stream, "<NotificationMessage UTCTime=\"2023-11-14T22:13:20Z\"><Health state=\"on\">", 5000,
         {"4x111 7x70", 557014, false}},
        {Stream, "<Data value=\"12345678\">", 16384, {"4x33 7x1 4x21", 0, true}},
        {Stream, "<Data value=\"12345678\">", 5000, {"4x111 7x1 4x69", 0, true}},
        {Frames, "<?xml version=\"1.0\"?><NotificationMessage><Data>", 16384, {"4x55", 48, false}},
        {Frames, "<?xml version=\"1.0\"?><NotificationMessage><Data>", 5000, {"4x180", 48, false}},
        {Continuous, "<Frame Time=\"2023-11-14T22:13:20Z\"><Objects InputStream=\"s1\"><Object Id=\"7\">", 16384,
         {"4x33 7x22", 557004, false}},
        {Continuous, "<Frame Time=\"2023-11-14T22:13:20Z\"><Objects InputStream=\"s1\"><Object Id=\"7\">", 5000,
         {"4x111 7x70", 557004, false}},
        {Alarm, "{\"a\":{\"b\":\"{\",", 16384, {"4x33 7x22", 557055, false}},
        {Alarm, "{\"a\":{\"b\":\"{\",", 5000, {"4x111 7x69 4x1", 557055, false}},
    };
    for (const SCase& c : cases)
    {
        const SRun run = Feed(c.form, Repeat(c.unit, 900000), c.chunk);
        EXPECT_EQ(run.codes, c.run.codes) << c.unit << " in chunks of " << c.chunk;
        EXPECT_EQ(run.kept, c.run.kept) << c.unit << " in chunks of " << c.chunk;
        EXPECT_EQ(run.resyncing, c.run.resyncing) << c.unit << " in chunks of " << c.chunk;
    }
}

TEST_F(CarryOverTest, NeverClosingTailThenDocumentsSplitAtEveryByteReadAsWhole)
{
    // A long unfinished line (its tags cut at every byte by one split or
    // another), then its line end and documents: the documents are read
    // the same, and the same reports come, however the text is cut in two.
    const std::string crlf = "\r\n";
    struct SCase
    {
        EForm form;
        std::string text;
        int motion;
        std::map<int, int> inputs;
    };
    const SCase cases[] = {
        {Stream,
         Repeat("<NotificationMessage><Health x=\"1\">", 1500) + crlf + MotionStart() + crlf + Input(2, "Closed") +
             crlf,
         1,
         {{2, 2}}},
        {Stream, Repeat("<Health>\n\r<Heal", 1500) + crlf + MotionEnd() + crlf, 2, {}},
        {Stream, Repeat("\n", 700) + "<Notification" + crlf + MotionStart() + crlf, 1, {}},
        {Frames,
         "<?xml version=\"1.0\"?>" + Repeat("<NotificationMessage><Data>", 1500) + "<?xml version=\"1.0\"?>" +
             MotionStart() + "<?xml version=\"1.0\"?>" + Input(3, "Open"),
         1,
         {{3, 1}}},
    };
    for (const SCase& c : cases)
    {
        const SOutcome whole = Outcome(c.form, {c.text});
        EXPECT_EQ(whole.motion, c.motion);
        EXPECT_EQ(whole.inputs, c.inputs);
        for (std::size_t cut = 1; cut < c.text.size(); ++cut)
        {
            const SOutcome split = Outcome(c.form, {c.text.substr(0, cut), c.text.substr(cut)});
            ASSERT_EQ(split, whole) << "form " << c.form << " cut at " << cut;
        }
    }
}

TEST_F(CarryOverTest, ContinuousFramesAfterANeverClosingLineSplitAtEveryByte)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string description = decl +
                                    "<MetadataDescription><Engine Id=\"3\"/><ImageSource Id=\"1\"/><InputStream "
                                    "Id=\"s1\"><ViewPort X0=\"0\" Y0=\"0\" X1=\"1\" Y1=\"1\"/></InputStream>"
                                    "</MetadataDescription>\r\n";
    const std::string frame = "<Frame Time=\"1700000000.250\"><Objects InputStream=\"s1\"><Object/></Objects></Frame>";
    const std::string text =
        description + Repeat("<Frames><Frame <Frame/x <Fram", 1200) + "\r\n" + frame + "\r\n" + frame + "\r\n";
    auto run = [&](std::size_t cut) {
        m_buffer.Reset();
        m_descriptions.clear();
        unsigned frames = 0;
        std::vector<int> reports;
        for (const std::string& piece : {text.substr(0, cut), text.substr(cut)})
        {
            if (piece.empty())
                continue;
            SContinuousMetadataState state(1, nullptr);
            const int code = ParseContinuousMetadata(state, piece.data(), static_cast<unsigned>(piece.size()), m_buffer,
                                                     m_descriptions, Key());
            if (code != MetadataParseDone && code != MetadataParseIncomplete)
                reports.push_back(code);
            frames += state.m_framesRead;
        }
        return std::make_pair(frames, reports);
    };
    const auto whole = run(text.size());
    EXPECT_EQ(whole.first, 2u);
    EXPECT_EQ(whole.second, std::vector<int>{MetadataParseUnusable}) << "the unfinished frame line";
    for (std::size_t cut = description.size(); cut < text.size(); ++cut)
        ASSERT_EQ(run(cut), whole) << "cut at " << cut;
}

TEST_F(CarryOverTest, IndexAnswersAsAPlainSearchAcrossChunksAndKeeps)
{
    static const char kCrLf[] = "\r\n";
    static const char kOpen[] = "<Tag";
    static const char kFollowers[] = " >/";
    static const SIndexedLiteral kLiterals[] = {{kCrLf, nullptr}, {kOpen, nullptr}, {kOpen, kFollowers}};
    const std::string text = "ab<Tag <Tagx\r\n<Ta" "g>\r" "\n<Tag/<Tag" "\n\n\rx<T" "ag";
    // Appended in pieces that cut the literals, the front dropped in steps.
    const std::size_t pieces[] = {5, 12, 17, 21, 24, 28, text.size()};
    MetadataCarryOverBuffer buffer;
    std::size_t from = 0;
    std::size_t appended = 0;
    for (std::size_t end : pieces)
    {
        buffer.Append(text.data() + appended, end - appended, kLiterals, 3);
        appended = end;
        const char* base = buffer.Begin();
        const std::string kept(base, buffer.End());
        ASSERT_EQ(kept, text.substr(from, end - from));
        for (std::size_t b = 0; b <= kept.size(); ++b)
            for (std::size_t e = b; e <= kept.size(); ++e)
            {
                const char* begin = base + b;
                const char* stop = base + e;
                for (const char* literal : {kCrLf, kOpen})
                    ASSERT_EQ(buffer.Find(begin, stop, literal), FindText(begin, stop, literal))
                        << literal << " in [" << b << ", " << e << ") of '" << kept << "'";
                // A whole tag name: followed by a follower or ending the range.
                const char* tag = nullptr;
                for (const char* at = FindText(begin, stop, kOpen); at != nullptr && tag == nullptr;
                     at = FindText(at + 1, stop, kOpen))
                    if (at + 4 == stop || std::string(kFollowers).find(at[4]) != std::string::npos)
                        tag = at;
                ASSERT_EQ(buffer.FindTag(begin, stop, kOpen, kFollowers), tag) << "[" << b << ", " << e << ")";
                ASSERT_EQ(buffer.LineEndsOnly(begin, stop), IsLineEndsOnly(begin, stop)) << "[" << b << ", " << e << ")";
            }
        // Keep the back part for the next piece.
        const std::size_t keep = kept.size() / 3;
        buffer.KeepFrom(base + keep);
        from += keep;
    }
}

} // namespace
