/*
 * Stores unfinished text between chunks and remembers where given literals occur in it, so that a
 * long line arriving in many pieces is not searched from its start each time. JoinCarryOver and
 * KeepCarryOver enclose one round of parsing: the first appends and indexes the chunk, the second
 * drops what was consumed or handles an overflow. After an overflow without a restart point, a
 * flag makes the following joins discard text until a marker appears. Index entries, the run and
 * the scan note are offsets from the start of the storage, whereas pointers handed out end with
 * the next Append or Clear.
 */
#include "events/metadata/MetadataCarryOverBuffer.h"

#include <cstring>

namespace
{

bool IsLineEndByte(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

MetadataCarryOverBuffer::MetadataCarryOverBuffer()
{
    m_bytes.reserve(kMinimumCapacity);
}

// Empties the text and what was learned about it, but leaves the literal table and the resync flag
// alone. JoinCarryOver depends on that: it clears a chunk without a marker and goes on looking in
// the next one.
void MetadataCarryOverBuffer::Clear()
{
    m_bytes.clear();
    if (m_bytes.capacity() > kMinimumCapacity)
    {
        // Gives storage above the reserve back.
        std::vector<char> fresh;
        fresh.reserve(kMinimumCapacity);
        // Clearing a vector keeps its capacity, so the large block is swapped into a local that
        // frees it.
        m_bytes.swap(fresh);
    }
    m_begin = 0;
    for (SIndex& index : m_index)
        index.at.clear();
    m_runValid = false;
    m_noteValid = false;
}

// Unlike Clear, this also ends a pending search for a restart point.
void MetadataCarryOverBuffer::Reset()
{
    Clear();
    m_resyncing = false;
}

void MetadataCarryOverBuffer::Compact()
{
    // Dropped bytes are given back once they are at least as many as the
    // kept ones, so every byte is moved at most once on average.
    if (m_begin == 0 || m_begin < Size())
        return;
    // With 10 dropped and 4 kept bytes, the 4 move to the front and an index entry 12 becomes 2.
    // No entry can wrap below zero, because KeepFrom has removed those before m_begin.
    const std::size_t shift = m_begin;
    std::memmove(m_bytes.data(), m_bytes.data() + shift, Size());
    m_bytes.resize(Size());
    // Reset after the move and the resize, since Size() counts the bytes from m_begin on.
    m_begin = 0;
    for (SIndex& index : m_index)
        for (uint32_t& at : index.at)
            at -= static_cast<uint32_t>(shift);
    if (m_runValid && m_runFrom >= shift)
    {
        m_runFrom -= shift;
        m_runTo -= shift;
    }
    else
        m_runValid = false;
    if (m_noteValid && m_noteStart >= shift)
    {
        m_noteStart -= shift;
        m_noteStop -= shift;
    }
    else
        m_noteValid = false;
}

// The literals must outlive their use here, as their text pointers are kept. A null or empty chunk
// adds nothing.
void MetadataCarryOverBuffer::Append(const char* data, std::size_t length, const SIndexedLiteral* literals,
                                     std::size_t count)
{
    if (count > kMaxLiterals)
        count = kMaxLiterals;
    if (Empty() && !m_bytes.empty())
        Clear();
    Compact();
    // Taken after Compact, which can shorten the storage; an earlier value would make the indexing
    // start at the wrong place.
    const std::size_t oldSize = m_bytes.size();
    if (data != nullptr && length > 0)
        m_bytes.insert(m_bytes.end(), data, data + length);
    // The table is compared by address and count. The same table needs just the new bytes indexed;
    // another one discards the lists and indexes the kept text anew. A table altered in place
    // would go unnoticed.
    if (literals != m_literals || count != m_literalCount)
    {
        m_literals = literals;
        m_literalCount = count;
        for (std::size_t i = 0; i < kMaxLiterals; ++i)
        {
            SIndex& index = m_index[i];
            index.at.clear();
            index.text = i < count ? literals[i].text : nullptr;
            index.length = index.text != nullptr ? std::strlen(index.text) : 0;
            index.followers = i < count ? literals[i].followers : nullptr;
        }
        IndexFrom(m_begin);
        return;
    }
    IndexFrom(oldSize);
}

// Adds the occurrences that became whole with the bytes from oldSize on. Each list stays ascending
// and free of duplicates, which the binary searches rely on.
void MetadataCarryOverBuffer::IndexFrom(std::size_t oldSize)
{
    const char* bytes = m_bytes.data();
    const std::size_t size = m_bytes.size();
    for (std::size_t i = 0; i < m_literalCount; ++i)
    {
        SIndex& index = m_index[i];
        if (index.length == 0)
            continue;
        // Occurrences that were not whole (with their follower) before the
        // new bytes start at most this far back.
        const std::size_t needed = index.length + (index.followers != nullptr ? 1 : 0);
        // For "<Frame" with followers, 7 bytes are needed, so with oldSize 100 the scan starts at
        // 94. An occurrence at 93 ended at byte 99 and is already listed, while one at 94 needs
        // the new byte 100.
        std::size_t from = oldSize >= needed - 1 ? oldSize - (needed - 1) : 0;
        if (from < m_begin)
            from = m_begin;
        const char first = index.text[0];
        while (from + needed <= size)
        {
            // The length admits just those starts where a whole occurrence fits: size 20, needed 7
            // and from 10 leave the starts 10 to 13.
            const void* hit = std::memchr(bytes + from, first, size - needed + 1 - from);
            if (hit == nullptr)
                break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes);
            // Advanced before the comparisons, so that a mismatch moves on by one byte.
            from = at + 1;
            if (std::memcmp(bytes + at, index.text, index.length) != 0)
                continue;
            if (index.followers != nullptr)
            {
                const char next = bytes[at + index.length];
                // strchr also finds the terminating zero of its string, so a zero byte in the text
                // has to be refused separately.
                if (next == '\0' || std::strchr(index.followers, next) == nullptr)
                    continue;
            }
            index.at.push_back(static_cast<uint32_t>(at));
        }
    }
}

// Moves the start forward without moving bytes; Compact does that later. A position outside the
// kept text empties the buffer, and so does its end.
void MetadataCarryOverBuffer::KeepFrom(const char* from)
{
    if (from == nullptr || from < Begin() || from >= End())
    {
        Clear();
        return;
    }
    m_begin = static_cast<std::size_t>(from - m_bytes.data());
    for (SIndex& index : m_index)
        while (!index.at.empty() && index.at.front() < m_begin)
            index.at.pop_front();
    if (m_runValid && m_runFrom < m_begin)
        m_runValid = false;
    // The note is valid just for a line that is now the first kept text.
    if (m_noteValid && m_noteStart != m_begin)
        m_noteValid = false;
}

// Saves the two places as offsets, because the next Append may relocate the bytes. A range outside
// the buffer also erases the former note.
void MetadataCarryOverBuffer::SetScanNote(const char* start, const char* stoppedAt, int first, int second)
{
    m_noteValid = Holds(start, stoppedAt);
    if (!m_noteValid)
        return;
    m_noteStart = static_cast<std::size_t>(start - m_bytes.data());
    m_noteStop = static_cast<std::size_t>(stoppedAt - m_bytes.data());
    m_noteValues[0] = first;
    m_noteValues[1] = second;
}

// The outputs are written just when the result is true.
bool MetadataCarryOverBuffer::ScanNoteAt(const char* start, const char*& stoppedAt, int& first, int& second) const
{
    if (!m_noteValid || !Holds(start, start) || static_cast<std::size_t>(start - m_bytes.data()) != m_noteStart)
        return false;
    stoppedAt = m_bytes.data() + m_noteStop;
    first = m_noteValues[0];
    second = m_noteValues[1];
    return true;
}

// Matches by pointer and skips entries with followers, whose lists leave out some plain
// occurrences.
const MetadataCarryOverBuffer::SIndex* MetadataCarryOverBuffer::IndexOf(const char* literal) const
{
    for (std::size_t i = 0; i < m_literalCount; ++i)
        if (m_index[i].text == literal && m_index[i].followers == nullptr)
            return &m_index[i];
    return nullptr;
}

// Without an index for the literal, or for a range outside the buffer, this falls back to a plain
// scan with the same result.
const char* MetadataCarryOverBuffer::Find(const char* begin, const char* end, const char* literal) const
{
    const SIndex* index = IndexOf(literal);
    if (index == nullptr || !Holds(begin, end))
        return FindText(begin, end, literal);
    const char* bytes = m_bytes.data();
    const uint32_t from = static_cast<uint32_t>(begin - bytes);
    const auto hit = std::lower_bound(index->at.begin(), index->at.end(), from);
    // If the first hit from begin on does not fit before end, later ones start further on and
    // cannot fit either.
    if (hit == index->at.end() || bytes + *hit + index->length > end)
        return nullptr;
    return bytes + *hit;
}

// Gives null for a range outside the buffer instead of scanning it, so the caller has to check
// Holds first.
const char* MetadataCarryOverBuffer::FindTag(const char* begin, const char* end, const char* literal,
                                             const char* followers) const
{
    const SIndex* index = nullptr;
    for (std::size_t i = 0; i < m_literalCount; ++i)
        if (m_index[i].text == literal && m_index[i].followers == followers)
            index = &m_index[i];
    if (index == nullptr || !Holds(begin, end))
        return nullptr;
    const char* bytes = m_bytes.data();
    const std::size_t n = index->length;
    const char* found = nullptr;
    const auto hit = std::lower_bound(index->at.begin(), index->at.end(), static_cast<uint32_t>(begin - bytes));
    if (hit != index->at.end() && bytes + *hit + n <= end)
        found = bytes + *hit;
    // An occurrence that ends the range counts whatever follows it.
    if (static_cast<std::size_t>(end - begin) >= n && std::memcmp(end - n, literal, n) == 0 &&
        (found == nullptr || end - n < found))
        found = end - n;
    return found;
}

// Remembers how far the run of line end bytes from this start reaches, so a growing run is tested
// once per byte. With a run known from 0 to 5 and an end at 8, just bytes 5 to 7 are looked at.
bool MetadataCarryOverBuffer::LineEndsOnly(const char* begin, const char* end) const
{
    if (!Holds(begin, end))
        return IsLineEndsOnly(begin, end);
    const char* bytes = m_bytes.data();
    const std::size_t from = static_cast<std::size_t>(begin - bytes);
    const std::size_t to = static_cast<std::size_t>(end - bytes);
    std::size_t at = from;
    if (m_runValid && m_runFrom == from)
        at = std::max(from, m_runTo);
    if (at >= to)
        return true;
    while (at < to && IsLineEndByte(bytes[at]))
        ++at;
    m_runValid = true;
    m_runFrom = from;
    m_runTo = at;
    return at == to;
}

// An empty range gives true.
bool IsLineEndsOnly(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; ++p)
        if (!IsLineEndByte(*p))
            return false;
    return true;
}

const char* FindText(const char* begin, const char* end, const char* literal)
{
    const std::size_t n = std::char_traits<char>::length(literal);
    // The length test also protects the subtraction from a reversed range, and a null begin is
    // refused first.
    if (begin == nullptr || end < begin || static_cast<std::size_t>(end - begin) < n)
        return nullptr;
    const char* found = std::search(begin, end, literal, literal + n);
    return found == end ? nullptr : found;
}

namespace
{

// The earliest resume position of any marker in [begin, end), or null.
const char* FirstResume(const MetadataCarryOverBuffer& buffer, const char* begin, const char* end,
                        const SResyncMarker* markers, std::size_t count)
{
    const char* best = nullptr;
    for (std::size_t i = 0; i < count; ++i)
    {
        const char* at = buffer.Find(begin, end, markers[i].text);
        if (at == nullptr)
            continue;
        // A CR LF at 40 gives 42, so the result can equal end when the marker closes the text.
        if (markers[i].resumeAfter)
            at += std::char_traits<char>::length(markers[i].text);
        if (best == nullptr || at < best)
            best = at;
    }
    return best;
}

} // namespace

// Sets begin and end to the text to parse. When a restart point is found, begin moves to it, while
// the bytes before it stay in the buffer until the next KeepFrom or Clear.
bool JoinCarryOver(MetadataCarryOverBuffer& buffer, const char* data, unsigned length, const char*& begin,
                   const char*& end, const SIndexedLiteral* literals, std::size_t literalCount,
                   const SResyncMarker* markers, std::size_t markerCount)
{
    buffer.Append(data, length, literals, literalCount);
    begin = buffer.Begin();
    end = buffer.End();
    if (!buffer.IsResyncing())
        return true;
    // Nothing is kept while resynchronising: the text is the chunk.
    const char* resume = FirstResume(buffer, begin, end, markers, markerCount);
    if (resume == nullptr)
    {
        buffer.Clear();
        return false;
    }
    buffer.SetResyncing(false);
    begin = resume;
    return true;
}

// False reports an overflow, even if a later part of the text could be saved; the line at from is
// given up in either case.
bool KeepCarryOver(MetadataCarryOverBuffer& buffer, const char* from, const char* end,
                   const SResyncMarker* markers, std::size_t markerCount)
{
    if (from == nullptr || from >= end)
    {
        buffer.Clear();
        return true;
    }
    if (static_cast<std::size_t>(end - from) < MetadataCarryOverBuffer::kCapacityLimit)
    {
        buffer.KeepFrom(from);
        return true;
    }
    // Overflow: pick up again at a document start (or line end) late enough
    // that what follows fits; none: drop everything and resynchronise.
    const char* threshold = end - (MetadataCarryOverBuffer::kCapacityLimit - 1);
    if (threshold <= from)
        threshold = from + 1;
    const char* resume = FirstResume(buffer, threshold, end, markers, markerCount);
    // A restart point at the very end leaves nothing to keep and is treated like none.
    if (resume != nullptr && resume < end)
        buffer.KeepFrom(resume);
    else
    {
        buffer.Clear();
        buffer.SetResyncing(true);
    }
    return false;
}
