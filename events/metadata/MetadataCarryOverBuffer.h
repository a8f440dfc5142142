#pragma once
// The carry-over store of a metadata stream: the unfinished tail of one
// received chunk, joined in front of the next chunk. Bounded at 557,056 kept
// bytes; emptied storage shrinks back to a 16,384-byte reserve. After an
// overflow the store resynchronises: bytes are dropped up to the next
// document start, so one runaway line costs one overflow report, not one per
// chunk.
//
// Each chunk is appended once behind the kept bytes and read in place, so the
// text a chunk is parsed as is always contiguous. The store indexes where the
// literals its parser looks for occur as bytes arrive; a search inside the
// store then costs a lookup, not a pass over the kept text. The work a chunk
// costs is thereby proportional to its own bytes, however long the kept tail
// has grown. Dropped bytes in front of the kept ones are given back once they
// outweigh them (storage stays below twice the limit plus one chunk).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// A literal the store indexes. With followers, an occurrence counts only when
// one of those bytes comes right after it (a whole tag name).
struct SIndexedLiteral
{
    const char* text;
    const char* followers;
};

class MetadataCarryOverBuffer
{
public:
    static constexpr std::size_t kCapacityLimit = 0x88000;
    static constexpr std::size_t kMinimumCapacity = 0x4000;
    static constexpr std::size_t kMaxLiterals = 8;

    MetadataCarryOverBuffer();

    bool Empty() const { return m_begin == m_bytes.size(); }
    std::size_t Size() const { return m_bytes.size() - m_begin; }
    // Empties the bytes (the resynchronisation stays).
    void Clear();
    // Empties the bytes and ends a resynchronisation (a reopened stream).
    void Reset();

    // Appends a chunk behind the kept bytes; the literals (at most
    // kMaxLiterals, an array that outlives the store) are the ones the
    // parser searches for. Another set than last time indexes the kept
    // bytes again.
    void Append(const char* data, std::size_t length, const SIndexedLiteral* literals, std::size_t count);
    // The kept bytes followed by the chunks appended since.
    const char* Begin() const { return m_bytes.data() + m_begin; }
    const char* End() const { return m_bytes.data() + m_bytes.size(); }
    // Keeps [from, End()) and drops what lies before.
    void KeepFrom(const char* from);

    // The first occurrence of literal in [begin, end), or null: from the
    // index when the literal is indexed and the range lies in the store,
    // otherwise by a plain search.
    const char* Find(const char* begin, const char* end, const char* literal) const;
    // The first occurrence of literal in [begin, end) that is followed by one
    // of followers or ends the range; literal and followers as indexed (null
    // when they are not, or the range lies outside the store).
    const char* FindTag(const char* begin, const char* end, const char* literal, const char* followers) const;
    // Whether [begin, end) holds nothing but CR and LF bytes. A run already
    // looked at from the same begin is not looked at again.
    bool LineEndsOnly(const char* begin, const char* end) const;
    bool Holds(const char* begin, const char* end) const
    {
        return !m_bytes.empty() && begin >= Begin() && end <= End() && begin <= end;
    }

    // Where a parser's pass over the kept text stopped, with two values of
    // its own (a scanner's state there): kept while the kept text starts
    // where the note says, so that the next chunk's pass goes on from there.
    void SetScanNote(const char* start, const char* stoppedAt, int first, int second);
    // The note's stop and values when one was left for text starting at start.
    bool ScanNoteAt(const char* start, const char*& stoppedAt, int& first, int& second) const;

    // Set after an overflow that left no document start to keep: the next
    // bytes are dropped up to one.
    bool IsResyncing() const { return m_resyncing; }
    void SetResyncing(bool resyncing) { m_resyncing = resyncing; }

private:
    struct SIndex
    {
        const char* text = nullptr;
        std::size_t length = 0;
        const char* followers = nullptr;
        std::deque<uint32_t> at; // storage offsets, ascending
    };

    void IndexFrom(std::size_t from);
    void Compact();
    const SIndex* IndexOf(const char* literal) const;

    std::vector<char> m_bytes;
    std::size_t m_begin = 0; // first kept byte
    const SIndexedLiteral* m_literals = nullptr;
    std::size_t m_literalCount = 0;
    SIndex m_index[kMaxLiterals];
    // A run of CR and LF bytes from m_runFrom up to m_runTo (storage offsets).
    mutable std::size_t m_runFrom = 0;
    mutable std::size_t m_runTo = 0;
    mutable bool m_runValid = false;
    // The scan note (storage offsets).
    std::size_t m_noteStart = 0;
    std::size_t m_noteStop = 0;
    int m_noteValues[2] = {0, 0};
    bool m_noteValid = false;
    bool m_resyncing = false;
};

// Where a stream may pick up again after an overflow: a document start
// (resumed at the text) or a line end (resumed after it). Every marker is
// one of the store's indexed literals.
struct SResyncMarker
{
    const char* text;
    bool resumeAfter;
};

// Whether [begin, end) holds nothing but CR and LF bytes (such a tail is
// never kept: no document starts with them).
bool IsLineEndsOnly(const char* begin, const char* end);

// The first occurrence of literal in [begin, end), or null.
const char* FindText(const char* begin, const char* end, const char* literal);

// Appends the chunk to the store and gives the text it is parsed as: the
// carry-over bytes followed by the chunk. During a resynchronisation the
// text starts at the first marker in the chunk; false when the chunk holds
// none (it is dropped whole).
bool JoinCarryOver(MetadataCarryOverBuffer& buffer, const char* data, unsigned length, const char*& begin,
                   const char*& end, const SIndexedLiteral* literals, std::size_t literalCount,
                   const SResyncMarker* markers, std::size_t markerCount);

// Keeps [from, end) (the end of the store's text) for the next chunk. On
// overflow the kept bytes start at the last marker that leaves them within
// the bound, or the store is emptied and resynchronises; returns false (the
// overflow to report) then.
bool KeepCarryOver(MetadataCarryOverBuffer& buffer, const char* from, const char* end,
                   const SResyncMarker* markers, std::size_t markerCount);
