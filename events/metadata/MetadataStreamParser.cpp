/*
 * Turns received chunks into an SMetadataEventState, for three forms of text: notification lines
 * ended by CRLF, documents that each start with an XML declaration, and alarm text made of
 * brace-delimited objects. Each chunk parser first calls BeginChunk, which resets the flags and
 * joins the carry-over, then marks with SetConsumed how far the text is used up, and ends in
 * FinishChunk, which keeps the rest and settles the result. The positions held in the state point
 * into the carry-over store, so they serve only during that one pass. Results noted along the way
 * are merged by rank, not by number.
 */
#include "events/metadata/MetadataStreamParser.h"

#include "control/imaging/MotionMask.h"
#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataClock.h"
#include "events/metadata/MetadataObjectReaders.h"
#include "foundation/util/IntegerText.h"

#include <tinyxml2.h>

#include <cstring>
#include <stdexcept>

namespace
{

const char kCrLf[] = "\r\n";
const char kMessageOpen[] = "<NotificationMessage";
const char kMessageClose[] = "</NotificationMessage>";
const char kHealthOpen[] = "<Health";
const char kHealthClose[] = "</Health>";
const char kDeclaration[] = "<?xml";
const std::size_t kMessageCloseLength = sizeof(kMessageClose) - 1;

// Camera numbers of motion zones and digital inputs: the leading number of
// the attribute within 1..65535.
constexpr SIntegerRules kZoneRules = LeadingIntegerRules(1, 65535);
constexpr SIntegerRules kInputNumberRules = LeadingIntegerRules(1, 65535);
// The one to nine digits of an alarm text's input entry.
constexpr SIntegerRules kEntryDigits{0, 999999999, nullptr, false, false};

const char kObjectOpen[] = "{";

const SResyncMarker kStreamMarkers[] = {{kCrLf, true}, {kMessageOpen, false}, {kHealthOpen, false}};
const SResyncMarker kFrameMarkers[] = {{kDeclaration, false}};
const SResyncMarker kAlarmMarkers[] = {{kObjectOpen, false}};

// What each form searches its text for (the markers among them).
const SIndexedLiteral kStreamLiterals[] = {
    {kCrLf, nullptr}, {kMessageOpen, nullptr}, {kMessageClose, nullptr}, {kHealthOpen, nullptr}, {kHealthClose, nullptr}};
const SIndexedLiteral kFrameLiterals[] = {{kDeclaration, nullptr}, {kMessageClose, nullptr}};
const SIndexedLiteral kAlarmLiterals[] = {{kObjectOpen, nullptr}};

template <typename T, std::size_t N> std::size_t Count(const T (&)[N])
{
    return N;
}

const char* Search(const SMetadataEventState& state, const char* begin, const char* end, const char* literal)
{
    return state.m_text != nullptr ? state.m_text->Find(begin, end, literal) : FindText(begin, end, literal);
}

bool LineEndsOnly(const SMetadataEventState& state, const char* begin, const char* end)
{
    return state.m_text != nullptr ? state.m_text->LineEndsOnly(begin, end) : IsLineEndsOnly(begin, end);
}

// The codes are not numbered by severity, so this gives the order: a bad mask (3) outranks an
// incomplete tail (4), and an unusable document (2) outranks both. Done ranks 0 and so never
// replaces anything.
int Rank(int code)
{
    switch (code)
    {
    case MetadataParseOld: return 1;
    case MetadataParseIncomplete: return 2;
    case MetadataParseWaitDescription: return 3;
    case MetadataParseNoDescription: return 4;
    case MetadataParseBadMask: return 5;
    case MetadataParseUnusable: return 6;
    case MetadataParseOverflow: return 7;
    default: return 0;
    }
}

bool StartsWithCrLf(const char* begin, const char* end)
{
    return end - begin >= 2 && begin[0] == '\r' && begin[1] == '\n';
}

// Motion state, mask, image source, input states and the largest latency are left alone, so a
// state used again would carry them on. A null m_consumedTo tells FinishChunk there is no tail to
// keep.
void ResetChunkFlags(SMetadataEventState& state)
{
    state.m_motionStarted = false;
    state.m_heartbeat = false;
    state.m_result = MetadataParseDone;
    state.m_consumedTo = nullptr;
}

void SetConsumed(SMetadataEventState& state, const char* position)
{
    if (position == nullptr)
        return;
    state.m_consumedTo = position > state.m_end ? state.m_end : position;
}

// Keeps the tail after the last consumed position and applies the age rule.
int FinishChunk(SMetadataEventState& state, MetadataCarryOverBuffer& buffer, const SResyncMarker* markers,
                std::size_t count)
{
    // Null or the end of the text means all of it was used, and the store is emptied. Text
    // pointers must not be used after this step, since keeping or clearing may move the store's
    // bytes.
    const char* from = state.m_consumedTo;
    if (from != nullptr && from < state.m_end)
    {
        if (!KeepCarryOver(buffer, from, state.m_end, markers, count))
            NoteMetadataResult(state.m_result, MetadataParseOverflow);
        else
            NoteMetadataResult(state.m_result, MetadataParseIncomplete);
    }
    else
    {
        buffer.Clear();
    }
    // Age is reported only when nothing else was. Ages are whole seconds and the comparison is
    // strict: with a limit of 120, a message 120.9 s old counts as 120 and passes, one of 121 s
    // does not.
    if (state.m_result == MetadataParseDone && state.m_maxLatencySeconds > kMetadataAgeLimitSeconds)
        state.m_result = MetadataParseOld;
    return state.m_result;
}

const tinyxml2::XMLElement* ParseRoot(tinyxml2::XMLDocument& document, const char* text, std::size_t length,
                                      const char* rootName)
{
    // The length is passed because the text lies inside a larger buffer without a terminating
    // null. The returned root belongs to document, which must outlive every use of it.
    if (document.Parse(text, length) != tinyxml2::XML_SUCCESS)
        return nullptr;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr || root->Name() == nullptr || std::strcmp(root->Name(), rootName) != 0)
        return nullptr;
    return root;
}

// A Motion element wins over a MotionEnd, and with neither the state stays unchanged. The image
// source is read before the zone because the zone's event carries it; when the message names none,
// the source already in the state is passed.
void ReadMotion(SMetadataEventState& state, const tinyxml2::XMLElement* root, int64_t time, SAnalyticInputKey key)
{
    const tinyxml2::XMLElement* motion = ChildElement(root, "Motion");
    if (motion != nullptr)
    {
        state.m_motionState = MetadataMotionStart;
        state.m_motionStarted = true;
    }
    else
    {
        motion = ChildElement(root, "MotionEnd");
        if (motion == nullptr)
            return;
        state.m_motionState = MetadataMotionEnd;
    }
    if (const char* source = AttributeText(ChildElement(motion, "ImageSourceId"), "Value"))
        state.m_imageSourceId = source;
    int zone = 0;
    if (ReadIntegerAttribute(ChildElement(motion, "ZoneId"), "Value", kZoneRules, zone) &&
        state.m_analytics != nullptr)
        state.m_analytics->ProcessMotionZone(zone, time,
                                             state.m_motionState == MetadataMotionStart ? 1 : 0, key,
                                             state.m_imageSourceId);
    if (const char* mask = AttributeText(ChildElement(motion, "MotionMask"), "Value"))
    {
        // Emptied first, so that a mask that does not read leaves no earlier bytes. Catching the
        // exception here lets the pass go on with the rest of the chunk.
        state.m_motionMask.bytes.clear();
        try
        {
            state.m_motionMask.bytes = ParseMotionMask(mask, SMaskSizeRange(0, 0, 0, 0)).bytes;
        }
        catch (const std::invalid_argument&)
        {
            NoteMetadataResult(state.m_result, MetadataParseBadMask);
        }
    }
}

void ReadInputs(SMetadataEventState& state, const tinyxml2::XMLElement* root)
{
    const tinyxml2::XMLElement* dio = ChildElement(root, "DIO");
    for (const tinyxml2::XMLElement* input = ChildElement(dio, "Input"); input != nullptr;
         input = input->NextSiblingElement("Input"))
    {
        int n = 0;
        const char* value = AttributeText(ChildElement(input, "State"), "Value");
        if (!ReadIntegerAttribute(input, "Value", kInputNumberRules, n) || value == nullptr)
            continue;
        // With 64 numbers in the map a new one is dropped, while one already present is still
        // updated, so the map stays bounded whatever arrives. For a repeated number the last entry
        // wins.
        if (state.m_inputStates.size() >= SMetadataEventState::kMaxInputStates &&
            state.m_inputStates.find(n) == state.m_inputStates.end())
            continue;
        int stateValue = MetadataInputUnknown;
        if (std::strcmp(value, "Open") == 0)
            stateValue = MetadataInputOpen;
        else if (std::strcmp(value, "Closed") == 0)
            stateValue = MetadataInputClosed;
        state.m_inputStates[n] = stateValue;
    }
}

// ---- alarm text

bool IsWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// p moves only on a full match, so a failed try costs the caller nothing. The length is compared
// first to keep memcmp within the text; p must not lie beyond end, as the difference is made
// unsigned.
bool Literal(const char*& p, const char* end, const char* text)
{
    const std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, text, n) != 0)
        return false;
    p += n;
    return true;
}

// "external_alarm_input<1-9 digits>":["<1-64 word characters>"] at p (just
// after the opening quote's match position); the scanner stands for a
// bounded regular expression.
bool MatchInputEntry(const char* p, const char* end, int& number, std::string& word)
{
    if (!Literal(p, end, "\"external_alarm_input"))
        return false;
    const char* digits = p;
    // A tenth digit marks the number as too long, and the loop stops there however many follow;
    // the word below does the same with a 65th character. The entry "external_alarm_input3":["on"]
    // gives 3 and on.
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 10)
        ++p;
    if (p == digits || p - digits > 9)
        return false;
    const char* digitsEnd = p;
    if (!Literal(p, end, "\":[\""))
        return false;
    const char* wordStart = p;
    while (p < end && IsWordChar(*p) && p - wordStart <= 64)
        ++p;
    const char* wordEnd = p;
    if (p == wordStart || p - wordStart > 64 || !Literal(p, end, "\"]"))
        return false;
    if (!ReadInteger(std::string(digits, digitsEnd), kEntryDigits, number))
        return false;
    word.assign(wordStart, wordEnd);
    return true;
}

// Reads every entry of [begin, end) in text order.
void ScanAlarmText(SMetadataEventState& state, const char* begin, const char* end)
{
    static const char kMotionOn[] = "\"motion_alarm\":[\"on\"]";
    static const char kMotionOff[] = "\"motion_alarm\":[\"off\"]";
    // Each quote is tried as the start of an entry, and the scan goes on just behind it even after
    // a match, since the quotes inside an entry start no other. Spaces between the parts are not
    // accepted. Later entries overwrite earlier ones: on, then off, leaves the motion ended.
    for (const char* p = begin; p < end; ++p)
    {
        if (*p != '"')
            continue;
        const char* q = p;
        if (Literal(q, end, kMotionOn))
        {
            state.m_motionState = MetadataMotionStart;
            continue;
        }
        q = p;
        if (Literal(q, end, kMotionOff))
        {
            state.m_motionState = MetadataMotionEnd;
            continue;
        }
        int n = 0;
        std::string word;
        if (!MatchInputEntry(p, end, n, word))
            continue;
        if (state.m_inputStates.size() >= SMetadataEventState::kMaxInputStates &&
            state.m_inputStates.find(n) == state.m_inputStates.end())
            continue;
        state.m_inputStates[n] = word == "on" ? MetadataInputOn : word == "off" ? MetadataInputOff : MetadataInputUnknown;
    }
}

// Start of a trailing proper prefix of "<?xml" at the end of the text, or
// null (a declaration cut by the chunk's end).
const char* PartialDeclaration(const char* begin, const char* end)
{
    // The first length is 6 - 2 = 4, for "<?xm", and shorter ones follow. A text ending in "<?x"
    // fails at 4, matches at 3 and gives end - 3.
    for (std::size_t n = sizeof(kDeclaration) - 2; n >= 1; --n)
    {
        if (static_cast<std::size_t>(end - begin) >= n && std::memcmp(end - n, kDeclaration, n) == 0)
            return end - n;
    }
    return nullptr;
}

// The text of one chunk (the carry-over joined in front). 0 when there is
// text to read, otherwise the result to give: 2 for empty input (the state
// untouched), 4 for a chunk dropped while resynchronising.
template <std::size_t L, std::size_t M>
int BeginChunk(SMetadataEventState& state, const char* data, unsigned length, MetadataCarryOverBuffer& buffer,
               const SIndexedLiteral (&literals)[L], const SResyncMarker (&markers)[M], const char*& begin,
               const char*& end)
{
    // This returns before the flags are reset, so the code is only returned and m_result keeps its
    // earlier value.
    if (data == nullptr || length == 0)
        return MetadataParseUnusable;
    ResetChunkFlags(state);
    if (!JoinCarryOver(buffer, data, length, begin, end, literals, L, markers, M))
    {
        state.m_result = MetadataParseIncomplete;
        return state.m_result;
    }
    state.m_end = end;
    state.m_text = &buffer;
    return 0;
}

} // namespace

void NoteMetadataResult(int& result, int code)
{
    if (Rank(code) > Rank(result))
        result = code;
}

int64_t MessageAgeSeconds(int64_t timeNs)
{
    const int64_t now = MetadataNowNs();
    if (timeNs >= now)
        return 0;
    return (now - timeNs) / 1000000000LL;
}

// The analytics flag governs only the last step: ReadMotion hands a motion zone to the processor
// even when it is false. The latency keeps the largest age seen so far.
void ReadNotificationMessage(SMetadataEventState& state, const tinyxml2::XMLElement* root,
                             SAnalyticInputKey inputKey, bool heartbeatEnabled, bool analytics)
{
    const int64_t time = ParseNotificationTime(AttributeText(root, "UTCTime"));
    const int64_t age = MessageAgeSeconds(time);
    if (age > state.m_maxLatencySeconds)
        state.m_maxLatencySeconds = age;
    ReadMotion(state, root, time, inputKey);
    ReadInputs(state, root);
    if (heartbeatEnabled && ChildElement(root, "Heartbeat") != nullptr)
        state.m_heartbeat = true;
    if (analytics && state.m_analytics != nullptr)
        state.m_analytics->ProcessNotificationAnalytics(root, time, inputKey);
}

// Handles one line and returns where the next begins. For a range that is not empty, the returned
// position lies beyond begin, which is what ends the caller's loop.
const char* ParseNotificationDocument(SMetadataEventState& state, const char* begin, const char* end,
                                      SAnalyticInputKey inputKey, bool heartbeatEnabled)
{
    // A document can be read before its CRLF has arrived, so the next chunk may start with that
    // CRLF. It is skipped when more follows, or it would be taken as an empty line and noted as
    // incomplete.
    if (end - begin > 2 && StartsWithCrLf(begin, end))
        begin += 2;
    if (begin >= end)
        return end;
    const char* crlf = Search(state, begin, end, kCrLf);
    const bool terminated = crlf != nullptr;
    const char* contentEnd = terminated ? crlf : end;
    const char* lineEnd = terminated ? crlf + 2 : end;

    const char* open = Search(state, begin, contentEnd, kMessageOpen);
    if (open != nullptr)
    {
        const char* close = Search(state, open, contentEnd, kMessageClose);
        if (close == nullptr)
        {
            if (!terminated)
            {
                // The document goes on in the next chunk.
                SetConsumed(state, begin);
                NoteMetadataResult(state.m_result, MetadataParseIncomplete);
                return end;
            }
            // A finished line without its closing tag can never complete.
            NoteMetadataResult(state.m_result, MetadataParseUnusable);
            SetConsumed(state, lineEnd);
            return lineEnd;
        }
        // The document is read as soon as its closing tag is there, with or without the CRLF.
        // Anything on the line after that tag is passed over with it.
        tinyxml2::XMLDocument document;
        const tinyxml2::XMLElement* root =
            ParseRoot(document, open, static_cast<std::size_t>(close + kMessageCloseLength - open), "NotificationMessage");
        if (root == nullptr)
            NoteMetadataResult(state.m_result, MetadataParseUnusable);
        else
            ReadNotificationMessage(state, root, inputKey, heartbeatEnabled, true);
        SetConsumed(state, lineEnd);
        return lineEnd;
    }
    const char* health = Search(state, begin, contentEnd, kHealthOpen);
    if (health != nullptr && Search(state, health, contentEnd, kHealthClose) != nullptr)
    {
        SetConsumed(state, lineEnd);
        return lineEnd;
    }
    if (!terminated)
    {
        // Reached only without a full CRLF, for instance with a lone CR whose LF is still to come;
        // keeping it would report an incomplete document for nothing.
        if (LineEndsOnly(state, begin, end))
        {
            SetConsumed(state, end);
            return end;
        }
        // Possibly a document cut inside its first tag.
        SetConsumed(state, begin);
        NoteMetadataResult(state.m_result, MetadataParseIncomplete);
        return end;
    }
    // A finished line without a known document is noted but used up, so none of it is kept and the
    // pass goes on with the next line.
    NoteMetadataResult(state.m_result, MetadataParseIncomplete);
    SetConsumed(state, lineEnd);
    return lineEnd;
}

int ParseMetadataStream(SMetadataEventState& state, const char* data, unsigned length,
                        MetadataCarryOverBuffer& buffer, SAnalyticInputKey inputKey, bool heartbeatEnabled)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (const int early = BeginChunk(state, data, length, buffer, kStreamLiterals, kStreamMarkers, begin, end))
        return early;
    const char* p = begin;
    if (end - p > 2 && StartsWithCrLf(p, end))
        p += 2;
    while (p != nullptr && p < end)
        p = ParseNotificationDocument(state, p, end, inputKey, heartbeatEnabled);
    return FinishChunk(state, buffer, kStreamMarkers, Count(kStreamMarkers));
}

// Works on text outside the store too and leaves m_consumedTo alone, so the caller decides what is
// used up. The false passed on switches off ProcessNotificationAnalytics.
bool ParseNotificationMessage(SMetadataEventState& state, const char* text, unsigned length,
                              SAnalyticInputKey inputKey, bool heartbeatEnabled)
{
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLElement* root = ParseRoot(document, text, length, "NotificationMessage");
    if (root == nullptr)
        return false;
    ReadNotificationMessage(state, root, inputKey, heartbeatEnabled, false);
    return true;
}

// Cuts the text into pieces, each running from one declaration to the next. Bytes in front of the
// first declaration belong to no piece and are dropped.
int ParseMetadataFrames(SMetadataEventState& state, const char* data, unsigned length,
                        MetadataCarryOverBuffer& buffer, SAnalyticInputKey inputKey, bool heartbeatEnabled)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (const int early = BeginChunk(state, data, length, buffer, kFrameLiterals, kFrameMarkers, begin, end))
        return early;
    // Document starts: every "<?xml", and a declaration cut at the end.
    std::vector<const char*> starts;
    for (const char* at = Search(state, begin, end, kDeclaration); at != nullptr;
         at = Search(state, at + 1, end, kDeclaration))
        starts.push_back(at);
    // With "</NotificationMessage><?x" at the end, the last three bytes become a piece of their
    // own, which is kept and joined with the "ml" of the next chunk.
    const char* partial = PartialDeclaration(starts.empty() ? begin : starts.back() + 1, end);
    if (starts.empty())
        starts.push_back(begin); // text without a declaration is one document
    // A cut declaration starts a document only after a finished one;
    // otherwise it is the rest of the unfinished document before it.
    if (partial != nullptr && partial > starts.back() && Search(state, starts.back(), partial, kMessageClose) != nullptr)
        starts.push_back(partial);
    else
        partial = nullptr;
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        const char* pieceEnd = i + 1 < starts.size() ? starts[i + 1] : end;
        const bool last = i + 1 == starts.size();
        // Only the last piece can still grow: an earlier one is ended by the declaration after it
        // and is tried even without a closing tag. A last piece that has the tag is read at once.
        if (last && (starts[i] == partial || Search(state, starts[i], pieceEnd, kMessageClose) == nullptr))
        {
            // The last document goes on in the next chunk.
            SetConsumed(state, starts[i]);
            break;
        }
        // Unparsable text and other roots are passed over.
        ParseNotificationMessage(state, starts[i], static_cast<unsigned>(pieceEnd - starts[i]), inputKey,
                                 heartbeatEnabled);
        SetConsumed(state, pieceEnd);
    }
    return FinishChunk(state, buffer, kFrameMarkers, Count(kFrameMarkers));
}

int ParseAlarmText(SMetadataEventState& state, const char* data, unsigned length, MetadataCarryOverBuffer& buffer)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (const int early = BeginChunk(state, data, length, buffer, kAlarmLiterals, kAlarmMarkers, begin, end))
        return early;
    // Documents are the top-level {...} objects; an object still open at the
    // end is kept. Braces inside quoted text do not count.
    int depth = 0;
    bool quoted = false;
    const char* objectStart = nullptr;
    const char* scanned = begin;
    const char* p = begin;
    // The kept text is the start of an object still open: the last chunk's
    // pass over it left where it stopped, and its depth and quoting there.
    int noteQuoted = 0;
    // Without the note, a large object arriving in many chunks would be walked from its start each
    // time. scanned still starts at begin, because no entry of an open object has been read yet.
    if (buffer.ScanNoteAt(begin, p, depth, noteQuoted))
    {
        quoted = noteQuoted != 0;
        objectStart = begin;
    }
    else
        p = begin;
    // Where the pass can be taken up again: before a backslash at the end
    // (it escapes what the next chunk brings).
    const char* resumable = end;
    for (; p < end; ++p)
    {
        const char c = *p;
        if (quoted)
        {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // quoted text. When the chunk ends in a backslash, the next pass starts at it again
            // and sees the pair whole.
            if (c == '\\' && p + 1 < end)
                ++p;
            else if (c == '\\')
                resumable = p;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '{')
        {
            // {"a":{"b":1}} takes the depth through 1, 2, 1, 0: only the outer brace sets
            // objectStart, and the entries are read once, when the depth is back at 0. A closing
            // brace at depth 0 is ignored.
            if (depth++ == 0)
                objectStart = p;
        }
        else if (c == '}' && depth > 0 && --depth == 0)
        {
            ScanAlarmText(state, scanned, p + 1);
            scanned = p + 1;
        }
    }
    if (depth > 0 && objectStart != nullptr)
    {
        // The text before the open object is read now, as only the object itself is kept. The note
        // has to be set before FinishChunk, while its pointers still refer to the store's present
        // bytes.
        ScanAlarmText(state, scanned, objectStart);
        SetConsumed(state, objectStart);
        // Kept only while the object's start stays the first kept byte.
        buffer.SetScanNote(objectStart, resumable, depth, resumable == end ? (quoted ? 1 : 0) : 1);
    }
    else
    {
        ScanAlarmText(state, scanned, end);
    }
    // Alarm text has no age rule and no heartbeat.
    const int result = FinishChunk(state, buffer, kAlarmMarkers, Count(kAlarmMarkers));
    // FinishChunk judges whatever latency the state already holds, so an Old result is turned back
    // here; every other code passes through.
    return result == MetadataParseOld ? MetadataParseDone : result;
}
