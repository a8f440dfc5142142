#pragma once
// The carry-over store of a metadata stream: the unfinished tail of one
// received chunk, joined in front of the next chunk. Bounded at 557,056
// bytes; emptied storage shrinks back toward a 16,384-byte reserve. After an
// overflow the store resynchronises: bytes are dropped up to the next
// document start, so one runaway line costs one overflow report, not one per
// chunk.

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

class MetadataCarryOverBuffer
{
public:
    static constexpr std::size_t kCapacityLimit = 0x88000;
    static constexpr std::size_t kMinimumCapacity = 0x4000;

    MetadataCarryOverBuffer();

    bool Empty() const { return m_bytes.empty(); }
    std::size_t Size() const { return m_bytes.size(); }
    // Empties the bytes (the resynchronisation stays).
    void Clear();
    // Empties the bytes and ends a resynchronisation (a reopened stream).
    void Reset();
    // Replaces the contents by [begin, end). False when the bytes do not fit
    // below the limit: only the newest kCapacityLimit - 1 of them are kept.
    bool Store(const char* begin, const char* end);
    void AppendTo(std::string& out) const;

    // Set after an overflow that left no document start to keep: the next
    // bytes are dropped up to one.
    bool IsResyncing() const { return m_resyncing; }
    void SetResyncing(bool resyncing) { m_resyncing = resyncing; }

private:
    boost::circular_buffer_space_optimized<char> m_bytes;
    bool m_resyncing = false;
};

// Where a stream may pick up again after an overflow: a document start
// (resumed at the text) or a line end (resumed after it).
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

// The text a chunk is parsed as: the carry-over bytes followed by the chunk
// (in joined, the store emptied) or the chunk itself. During a
// resynchronisation the text starts at the first marker; false when the
// chunk holds none (it is dropped whole).
bool JoinCarryOver(MetadataCarryOverBuffer& buffer, const char* data, unsigned length, std::string& joined,
                   const char*& begin, const char*& end, const SResyncMarker* markers, std::size_t markerCount);

// Keeps [from, end) for the next chunk. On overflow the kept bytes start at
// the last marker that leaves them within the bound, or the store is emptied
// and resynchronises; returns false (the overflow to report) then.
bool KeepCarryOver(MetadataCarryOverBuffer& buffer, const char* from, const char* end,
                   const SResyncMarker* markers, std::size_t markerCount);
