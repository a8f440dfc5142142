#include "events/metadata/MetadataCarryOverBuffer.h"

MetadataCarryOverBuffer::MetadataCarryOverBuffer()
    : m_bytes(boost::circular_buffer_space_optimized<char>::capacity_type(kCapacityLimit, kMinimumCapacity))
{
}

void MetadataCarryOverBuffer::Clear()
{
    m_bytes.clear();
    // Gives storage above the reserve back.
    m_bytes.set_capacity(boost::circular_buffer_space_optimized<char>::capacity_type(kCapacityLimit, kMinimumCapacity));
}

void MetadataCarryOverBuffer::Reset()
{
    Clear();
    m_resyncing = false;
}

bool MetadataCarryOverBuffer::Store(const char* begin, const char* end)
{
    m_bytes.clear();
    if (begin == nullptr || end <= begin)
        return true;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (length < kCapacityLimit)
    {
        m_bytes.insert(m_bytes.end(), begin, end);
        return true;
    }
    m_bytes.insert(m_bytes.end(), end - (kCapacityLimit - 1), end);
    return false;
}

void MetadataCarryOverBuffer::AppendTo(std::string& out) const
{
    const auto one = m_bytes.array_one();
    const auto two = m_bytes.array_two();
    out.reserve(out.size() + one.second + two.second);
    out.append(one.first, one.second);
    out.append(two.first, two.second);
}

bool IsLineEndsOnly(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; ++p)
        if (*p != '\r' && *p != '\n')
            return false;
    return true;
}

const char* FindText(const char* begin, const char* end, const char* literal)
{
    const std::size_t n = std::char_traits<char>::length(literal);
    if (begin == nullptr || end < begin || static_cast<std::size_t>(end - begin) < n)
        return nullptr;
    const char* found = std::search(begin, end, literal, literal + n);
    return found == end ? nullptr : found;
}

namespace
{

// The earliest resume position of any marker in [begin, end), or null.
const char* FirstResume(const char* begin, const char* end, const SResyncMarker* markers, std::size_t count)
{
    const char* best = nullptr;
    for (std::size_t i = 0; i < count; ++i)
    {
        const char* at = FindText(begin, end, markers[i].text);
        if (at == nullptr)
            continue;
        if (markers[i].resumeAfter)
            at += std::char_traits<char>::length(markers[i].text);
        if (best == nullptr || at < best)
            best = at;
    }
    return best;
}

} // namespace

bool JoinCarryOver(MetadataCarryOverBuffer& buffer, const char* data, unsigned length, std::string& joined,
                   const char*& begin, const char*& end, const SResyncMarker* markers, std::size_t markerCount)
{
    begin = data;
    end = data + length;
    if (buffer.IsResyncing())
    {
        const char* resume = FirstResume(begin, end, markers, markerCount);
        if (resume == nullptr)
            return false;
        buffer.SetResyncing(false);
        begin = resume;
        return true;
    }
    if (buffer.Empty())
        return true;
    joined.clear();
    buffer.AppendTo(joined);
    joined.append(begin, end);
    buffer.Clear();
    begin = joined.data();
    end = begin + joined.size();
    return true;
}

bool KeepCarryOver(MetadataCarryOverBuffer& buffer, const char* from, const char* end,
                   const SResyncMarker* markers, std::size_t markerCount)
{
    if (from == nullptr || from >= end)
    {
        buffer.Clear();
        return true;
    }
    if (buffer.Store(from, end))
        return true;
    // Overflow: pick up again at a document start (or line end) late enough
    // that what follows fits; none: drop everything and resynchronise.
    const char* threshold = end - (MetadataCarryOverBuffer::kCapacityLimit - 1);
    if (threshold <= from)
        threshold = from + 1;
    const char* resume = FirstResume(threshold, end, markers, markerCount);
    if (resume != nullptr && resume < end)
        buffer.Store(resume, end);
    else
    {
        buffer.Clear();
        buffer.SetResyncing(true);
    }
    return false;
}
