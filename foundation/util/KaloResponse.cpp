/*
 * Splits a camera's text reply into key/value pairs and error lines, and looks values up in the
 * result. A shared line walker hands each non-empty line to a callback, which first sets error
 * lines aside and then cuts the rest at the '='. The grouping variant uses the same walker and
 * splitter but files each pair under the prefix its line begins with. The lookups work on a
 * finished map and fall back to the caller's default.
 */
#include "foundation/util/KaloResponse.h"

#include "foundation/util/IntegerText.h"

#include <cstdint>
#include <cstring>

namespace
{

inline bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// True when the line holds "[Error " followed by one or more digits and "]"
// anywhere. Scanned by hand: a regular expression engine recurses per
// character and a long camera line must not exhaust the stack.
bool IsErrorLine(const char* line, std::size_t length)
{
    static const char kOpen[] = "[Error ";
    const std::size_t openLength = sizeof(kOpen) - 1;
    // The strict bound keeps memcmp inside the line and leaves at least one character after the
    // opening text.
    for (std::size_t i = 0; i + openLength < length; ++i)
    {
        if (line[i] != '[' || std::memcmp(line + i, kOpen, openLength) != 0)
            continue;
        std::size_t j = i + openLength;
        std::size_t digits = j;
        while (j < length && IsDigit(line[j]))
            ++j;
        // A failed candidate does not end the search: in "[Error [Error 5]" the first opening has
        // no digits after it, and the scan goes on to find the second.
        if (j > digits && j < length && line[j] == ']')
            return true;
    }
    return false;
}

// Only the first '=' cuts, so "a=b=c" gives key "a" and value "b=c", and "=x" gives an empty key.
// Both outputs are overwritten in full, which lets callers reuse the same strings for each line.
void SplitPair(const char* line, std::size_t length, std::string& key, std::string& value)
{
    const void* eq = std::memchr(line, '=', length);
    if (eq == nullptr)
    {
        key.assign(line, length);
        value.clear();
        return;
    }
    std::size_t at = static_cast<const char*>(eq) - line;
    key.assign(line, at);
    value.assign(line + at + 1, length - at - 1);
}

// Calls onLine(line, length) for every non-empty line of data[0..length),
// stopping at a NUL.
template <typename OnLine>
void ForEachLine(const char* data, std::size_t length, OnLine onLine)
{
    std::size_t i = 0;
    while (i < length && data[i] != '\0')
    {
        while (i < length && IsLineEnd(data[i]))
            ++i;
        std::size_t start = i;
        while (i < length && data[i] != '\0' && !IsLineEnd(data[i]))
            ++i;
        // Nothing is left here when the text ends, or a NUL follows, right after the line ends
        // just skipped.
        if (i > start)
            onLine(data + start, i - start);
    }
}

} // namespace

void ParseKaloResponse(KaloResponseMap& values, std::vector<std::string>& errorLines,
                       const char* data, std::size_t length)
{
    if (data == nullptr)
        return;
    std::string key;
    std::string value;
    ForEachLine(data, length, [&](const char* line, std::size_t lineLength) {
        // This test must come before the split, since an error line may hold a '=' and would
        // otherwise land in the map as a pair.
        if (IsErrorLine(line, lineLength))
        {
            errorLines.emplace_back(line, lineLength);
            return;
        }
        SplitPair(line, lineLength, key, value);
        values[key] = value;
    });
}

bool HoldsKaloErrorLine(const char* data, std::size_t length)
{
    if (data == nullptr)
        return false;
    // The pattern holds neither CR nor LF, so it lies inside one line
    // wherever it is found; the text ends at a NUL as the reader's does.
    const void* nul = std::memchr(data, '\0', length);
    // Cutting at the NUL matters because IsErrorLine itself does not stop at one and would find a
    // pattern lying behind it.
    return IsErrorLine(data, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : length);
}

void ParseKaloResponse(KaloResponseMap& values, std::vector<std::string>& errorLines, char* body)
{
    if (body == nullptr)
        return;
    ParseKaloResponse(values, errorLines, body, std::strlen(body));
}

int GetResponseInt(const KaloResponseMap& values, const std::string& key, int defaultValue)
{
    KaloResponseMap::const_iterator it = values.find(key);
    // ReadInteger leaves value unchanged when it refuses the text, so the default set here covers
    // a missing key and an unreadable number alike.
    int value = defaultValue;
    if (it != values.end())
        ReadInteger(it->second, kLeadingInt32, value);
    return value;
}

std::string GetResponseString(const KaloResponseMap& values, const std::string& key,
                              const std::string& defaultValue)
{
    KaloResponseMap::const_iterator it = values.find(key);
    return it == values.end() ? defaultValue : it->second;
}

void ParseKaloResponseOrdered(std::map<std::string, KaloResponseMap>& groups,
                              std::vector<std::string>& errorLines, char* body,
                              const std::vector<std::string>& prefixes)
{
    if (body == nullptr)
        return;
    std::string key;
    std::string value;
    ForEachLine(body, std::strlen(body), [&](const char* line, std::size_t lineLength) {
        if (IsErrorLine(line, lineLength))
        {
            errorLines.emplace_back(line, lineLength);
            return;
        }
        for (const std::string& prefix : prefixes)
        {
            // The size test keeps memcmp within the line. The prefix is compared with the whole
            // line, not just its key, and an empty prefix takes every line that reaches it.
            if (prefix.size() <= lineLength && std::memcmp(line, prefix.data(), prefix.size()) == 0)
            {
                SplitPair(line, lineLength, key, value);
                // The key keeps its prefix. A group comes into being with its first pair, so a
                // prefix that matched no line has no entry in groups.
                groups[prefix][key] = value;
                // Stopping at the first match makes list order decide: with prefixes "a" and "ab",
                // the line "ab=1" goes to "a".
                return;
            }
        }
    });
}
