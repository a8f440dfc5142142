/*
 * Cuts a chunked byte stream into CR LF lines and turns each into a stored stream description, a
 * frame for the analytics processor, or nothing. ParseContinuousMetadata joins the kept bytes with
 * the chunk, picks the line parser by the tag it finds, and at the end keeps what was not
 * consumed. The line parsers share the description list, so a description has to arrive before the
 * frames of its stream. Each returns where to go on and records a consumed position in the state.
 * Those positions point into the carry-over buffer and are not cleared here, so a state should
 * serve a single chunk.
 */
#include "events/metadata/ContinuousMetadataParser.h"

#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataStreamParser.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

namespace
{

// The buffer recognises a literal by its address, not its content. The literal table, the markers
// and the searches therefore have to use these same arrays; an equal string elsewhere would be
// searched byte by byte.
const char kCrLf[] = "\r\n";
const char kDeclaration[] = "<?xml";
const char kDescriptionOpen[] = "<MetadataDescription";
const char kDescriptionClose[] = "</MetadataDescription>";
const char kFrameOpen[] = "<Frame";
const char kFrameClose[] = "</Frame>";
const char kSelfClose[] = "/>";

// Places where reading can start again after an overflow: behind a CR LF, or right at the start of
// a declaration or tag.
const SResyncMarker kMarkers[] = {
    {kCrLf, true}, {kDeclaration, false}, {kDescriptionOpen, false}, {kFrameOpen, false}};
const std::size_t kMarkerCount = sizeof(kMarkers) / sizeof(kMarkers[0]);
// Bytes after "<Frame" that make it the whole tag name.
const char kFrameFollowers[] = " >/\t\r\n";
// "<Frame" is listed twice on purpose. The plain entry serves the marker search, the one with
// followers serves FindFrameTag, and the buffer tells them apart by the followers pointer.
const SIndexedLiteral kLiterals[] = {{kCrLf, nullptr},          {kDeclaration, nullptr},      {kDescriptionOpen, nullptr},
                                     {kDescriptionClose, nullptr}, {kFrameOpen, nullptr},       {kFrameOpen, kFrameFollowers},
                                     {kFrameClose, nullptr},       {kSelfClose, nullptr}};
const std::size_t kLiteralCount = sizeof(kLiterals) / sizeof(kLiterals[0]);

const char* Search(const SContinuousMetadataState& state, const char* begin, const char* end, const char* literal)
{
    return state.m_text != nullptr ? state.m_text->Find(begin, end, literal) : FindText(begin, end, literal);
}

// For an unterminated line, contentEnd and next are both the end of the text. A lone CR at the end
// of a chunk then still counts as content.
struct SLine
{
    const char* begin;
    const char* contentEnd; // before the CR LF
    const char* next;       // after it, or the text's end
    bool terminated;
};

SLine LineAt(const SContinuousMetadataState& state, const char* begin, const char* end)
{
    const char* crlf = Search(state, begin, end, kCrLf);
    if (crlf == nullptr)
        return SLine{begin, end, end, false};
    return SLine{begin, crlf, crlf + 2, true};
}

// "<Frame" as a whole tag name (not "<Frames").
const char* FindFrameTag(const SContinuousMetadataState& state, const char* begin, const char* end)
{
    // The indexed search answers just for ranges inside the buffer; other text takes the scan
    // below, which follows the same rule.
    if (state.m_text != nullptr && state.m_text->Holds(begin, end))
        return state.m_text->FindTag(begin, end, kFrameOpen, kFrameFollowers);
    for (const char* at = FindText(begin, end, kFrameOpen); at != nullptr; at = FindText(at + 1, end, kFrameOpen))
    {
        // sizeof counts the closing zero, hence the minus one. A tag that ends the range is
        // accepted before the next byte is looked at, so nothing past the end is read.
        const char* after = at + sizeof(kFrameOpen) - 1;
        if (after == end || *after == ' ' || *after == '>' || *after == '/' || *after == '\t' || *after == '\r' ||
            *after == '\n')
            return at;
    }
    return nullptr;
}

// Sets one of the two consumed positions, limited to m_end, which therefore has to be set before a
// line parser runs.
void Consume(SContinuousMetadataState& state, const char*& slot, const char* position)
{
    slot = position > state.m_end ? state.m_end : position;
}

// The line goes on in the next chunk: nothing after it is read.
const char* KeepLine(SContinuousMetadataState& state, const char*& slot, const SLine& line)
{
    // The position goes to the start of the line, not to the tag, so the line is read again as a
    // whole once more bytes have come.
    Consume(state, slot, line.begin);
    NoteMetadataResult(state.m_result, MetadataParseIncomplete);
    return state.m_end;
}

const char* SkipLine(SContinuousMetadataState& state, const char*& slot, const SLine& line, int code)
{
    NoteMetadataResult(state.m_result, code);
    Consume(state, slot, line.next);
    return line.next;
}

// A kept line whose text from "<Frame" to its first "/>" did not parse: the
// same bytes are not parsed again on the next chunk (the store notes them
// for as long as the line is the first kept text).
bool IsKnownUnparsable(const SContinuousMetadataState& state, const SLine& line, const char* open, const char* self)
{
    const char* stop = nullptr;
    int openOffset = 0;
    int unused = 0;
    // Terminated lines are left out because they are not kept. Start, tag and first "/>" must all
    // agree with the note; if one differs, the text is parsed anew.
    return !line.terminated && state.m_text != nullptr &&
           state.m_text->ScanNoteAt(line.begin, stop, openOffset, unused) && stop == self &&
           line.begin + openOffset == open;
}

// Positions go in relative to the line, since the buffer may move its bytes before the next chunk
// is read. Without a "/>" nothing was parsed, so there is nothing to note.
void NoteUnparsable(const SContinuousMetadataState& state, const SLine& line, const char* open, const char* self)
{
    if (state.m_text != nullptr && self != nullptr)
        state.m_text->SetScanNote(line.begin, self, static_cast<int>(open - line.begin), 0);
}

} // namespace

// A line without the opening tag is skipped as done. One without the closing tag is kept if it may
// still grow, but unusable once its CR LF has been seen.
const char* ParseMetadataDescriptionLine(SContinuousMetadataState& state, const char* begin, const char* end,
                                         std::vector<SMetadataStreamDescription>& descriptions)
{
    if (begin >= end)
        return begin;
    const SLine line = LineAt(state, begin, end);
    const char*& slot = state.m_descriptionConsumedTo;
    const char* open = Search(state, line.begin, line.contentEnd, kDescriptionOpen);
    if (open == nullptr)
        return SkipLine(state, slot, line, MetadataParseDone);
    const char* close = Search(state, open, line.contentEnd, kDescriptionClose);
    if (close == nullptr)
        return line.terminated ? SkipLine(state, slot, line, MetadataParseUnusable) : KeepLine(state, slot, line);

    tinyxml2::XMLDocument document;
    // Covers the text from "<" of the opening tag through ">" of the closing one, leaving out a
    // declaration in front and anything behind.
    const std::size_t length = static_cast<std::size_t>(close + sizeof(kDescriptionClose) - 1 - open);
    SMetadataStreamDescription description;
    if (document.Parse(open, length) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr ||
        !ReadMetadataStreamDescription(document.RootElement(), description))
        return SkipLine(state, slot, line, MetadataParseUnusable);
    // The stream id is the key: a repeated description replaces the former one, even when the list
    // is full. The limit holds for new ids alone.
    auto same = std::find_if(descriptions.begin(), descriptions.end(), [&](const SMetadataStreamDescription& d) {
        return d.InputStreamId == description.InputStreamId;
    });
    if (same != descriptions.end())
        *same = description;
    else if (descriptions.size() < kMaxStreamDescriptions)
        descriptions.push_back(description);
    else
        return SkipLine(state, slot, line, MetadataParseUnusable);
    return SkipLine(state, slot, line, MetadataParseDone);
}

// A frame reaches the processor if it is closed, parses, has an Objects element and names a
// described stream. Other frames are consumed without being delivered, except an unfinished line,
// which is kept.
const char* ParseMetadataFrameLine(SContinuousMetadataState& state, const char* begin, const char* end,
                                   std::vector<SMetadataStreamDescription>& descriptions, SAnalyticInputKey inputKey)
{
    if (begin >= end)
        return begin;
    const SLine line = LineAt(state, begin, end);
    const char*& slot = state.m_frameConsumedTo;
    const char* open = FindFrameTag(state, line.begin, line.contentEnd);
    if (open == nullptr)
        return SkipLine(state, slot, line, MetadataParseDone);

    tinyxml2::XMLDocument document;
    const char* close = Search(state, open, line.contentEnd, kFrameClose);
    const char* docEnd = close != nullptr ? close + sizeof(kFrameClose) - 1 : nullptr;
    if (docEnd == nullptr)
    {
        // A frame without objects may close itself.
        const char* self = Search(state, open, line.contentEnd, kSelfClose);
        // The first "/>" may belong to a child, as in a frame cut after "<Objects/>"; the parse
        // then fails because Frame is still open. The test for a known failure comes before the
        // parse to save repeating it with each chunk of a long line.
        if (self == nullptr || IsKnownUnparsable(state, line, open, self) ||
            document.Parse(open, static_cast<std::size_t>(self + 2 - open)) != tinyxml2::XML_SUCCESS)
        {
            if (line.terminated)
                return SkipLine(state, slot, line, MetadataParseUnusable);
            NoteUnparsable(state, line, open, self);
            return KeepLine(state, slot, line);
        }
        return SkipLine(state, slot, line, MetadataParseDone);
    }
    if (document.Parse(open, static_cast<std::size_t>(docEnd - open)) != tinyxml2::XML_SUCCESS ||
        document.RootElement() == nullptr)
        return SkipLine(state, slot, line, MetadataParseUnusable);
    const tinyxml2::XMLElement* frame = document.RootElement();
    const tinyxml2::XMLElement* objects = ChildElement(frame, "Objects");
    if (objects == nullptr)
        return SkipLine(state, slot, line, MetadataParseDone); // an empty frame
    // A missing InputStream attribute matches no description; the null test has to precede the
    // comparison.
    const char* stream = AttributeText(objects, "InputStream");
    auto description = std::find_if(descriptions.begin(), descriptions.end(), [&](const SMetadataStreamDescription& d) {
        return stream != nullptr && d.InputStreamId == stream;
    });
    if (description == descriptions.end())
    {
        // The frame is dropped, not held until its description comes. With an empty list the
        // result says so, and a declaration in the text decides whether a description is still
        // awaited. If other streams are described, the frame is passed over silently.
        if (descriptions.empty())
            NoteMetadataResult(state.m_result,
                               state.m_prologueSeen ? MetadataParseWaitDescription : MetadataParseNoDescription);
        return SkipLine(state, slot, line, MetadataParseDone);
    }
    // Latency is taken from described frames alone, and the largest age in the state is kept.
    const int64_t time = ReadFrameTime(frame);
    const int64_t age = MessageAgeSeconds(time);
    if (age > state.m_maxLatencySeconds)
        state.m_maxLatencySeconds = age;
    ++state.m_framesRead;
    if (state.m_analytics != nullptr)
        state.m_analytics->ProcessMetadataFrame(frame, *description, time, inputKey);
    return SkipLine(state, slot, line, MetadataParseDone);
}

// An empty or null chunk returns at once and leaves both the buffer and the state as they were.
int ParseContinuousMetadata(SContinuousMetadataState& state, const char* data, unsigned length,
                            MetadataCarryOverBuffer& buffer, std::vector<SMetadataStreamDescription>& descriptions,
                            SAnalyticInputKey inputKey)
{
    if (data == nullptr || length == 0)
        return MetadataParseUnusable;
    state.m_result = MetadataParseDone;
    const char* begin = nullptr;
    const char* end = nullptr;
    // False means that the buffer is still looking for a restart point after an overflow and has
    // dropped this chunk.
    if (!JoinCarryOver(buffer, data, length, begin, end, kLiterals, kLiteralCount, kMarkers, kMarkerCount))
    {
        state.m_result = MetadataParseIncomplete;
        return state.m_result;
    }
    state.m_end = end;
    state.m_text = &buffer;
    state.m_prologueSeen = Search(state, begin, end, kDeclaration) != nullptr;
    const char* p = begin;
    while (p < end)
    {
        // A CR LF that ends the text is not skipped here: it goes through SkipLine, which moves
        // the consumed position to the end. Otherwise those two bytes would be kept after a
        // finished frame.
        if (end - p > 2 && p[0] == '\r' && p[1] == '\n')
        {
            p += 2;
            continue;
        }
        const SLine line = LineAt(state, p, end);
        if (Search(state, line.begin, line.contentEnd, kDescriptionOpen) != nullptr)
            p = ParseMetadataDescriptionLine(state, p, end, descriptions);
        else if (FindFrameTag(state, line.begin, line.contentEnd) != nullptr)
            p = ParseMetadataFrameLine(state, p, end, descriptions, inputKey);
        else if (!line.terminated && !buffer.LineEndsOnly(line.begin, line.contentEnd))
            p = KeepLine(state, state.m_frameConsumedTo, line); // possibly a cut tag
        else
            p = SkipLine(state, state.m_frameConsumedTo, line, MetadataParseDone);
    }
    // Keep from the latest consumed position.
    const char* from = state.m_descriptionConsumedTo;
    // Lines are handled in order, so the larger position is the valid one: with descriptions
    // consumed to 120 and frames to 300, the text from 300 on is kept.
    if (state.m_frameConsumedTo != nullptr && (from == nullptr || state.m_frameConsumedTo > from))
        from = state.m_frameConsumedTo;
    if (from != nullptr && from < end)
    {
        if (!KeepCarryOver(buffer, from, end, kMarkers, kMarkerCount))
            NoteMetadataResult(state.m_result, MetadataParseOverflow);
    }
    else
    {
        buffer.Clear();
    }
    // Age is reported just in place of a plain success, so it does not hide another result.
    if (state.m_result == MetadataParseDone && state.m_maxLatencySeconds > kMetadataAgeLimitSeconds)
        state.m_result = MetadataParseOld;
    return state.m_result;
}
