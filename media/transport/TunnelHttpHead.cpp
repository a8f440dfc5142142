/*
 * Parses the text of HTTP and RTSP response heads: status lines, header lines and the schemes of
 * an authentication challenge. Raw lines come as pointer and length and need no terminator, so the
 * loops are bounded by the length. Parsing is lenient: a status line that cannot be split leaves
 * the default code 0, and ChallengeSchemes skips parts that do not begin with a scheme name.
 */
#include "media/transport/TunnelHttpHead.h"

#include <cstring>

namespace ipcam
{

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// RFC 7230 tchar: what an authentication scheme name is made of.
bool IsToken(const std::string& word)
{
    if (word.empty())
        return false;
    for (char c : word)
    {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the terminating zero, so '\0' has to be ruled out first.
        if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr))
            return false;
    }
    return true;
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

ResponseStatus::ResponseStatus(const char* line, uint32_t length)
{
    if (line == nullptr || length < 2)
        return;
    uint32_t end = 0;
    // Stops one short of the end, so line[end + 1] stays inside the line.
    while (end + 1 < length && !(line[end] == '\r' && line[end + 1] == '\n'))
        ++end;
    if (end + 1 >= length || end == 0)
        return;  // no CR LF, or an empty line
    const std::string text(line, end);
    const std::size_t space1 = text.find(' ');
    if (space1 == std::string::npos || space1 == 0)
        return;
    const std::size_t space2 = text.find(' ', space1 + 1);
    const std::string word = text.substr(0, space1);
    // These stand when the first word has no '/': "FOO 200 OK" is read as HTTP 1.0 with code 200.
    std::string name = "HTTP";
    std::string versionText = "1.0";
    const std::size_t slash = word.find('/');
    if (slash != std::string::npos)
    {
        name = word.substr(0, slash);
        versionText = word.substr(slash + 1);
    }
    if (name == "RTSP")
        protocol = 1;
    if (versionText == "1.1")
        version = 1;
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so this takes 3 characters from 9.
    const std::string codeWord =
        text.substr(space1 + 1, space2 == std::string::npos ? std::string::npos : space2 - space1 - 1);
    uint32_t value = 0;
    for (char c : codeWord)
    {
        // Digits count up to the first other character, so "20x" gives 20 and "abc" gives 0.
        if (c < '0' || c > '9')
            break;
        value = (value * 10u + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
    }
    code = static_cast<uint16_t>(value);
    if (space2 != std::string::npos)
    {
        // A stray CR or LF inside the line is no part of the reason.
        for (char c : text.substr(space2 + 1))
            if (c != '\r' && c != '\n')
                reason.push_back(c);
    }
}

bool IsStatusLine(const char* line, uint32_t length)
{
    // The length test comes before strncmp, which so stays inside the line; "HTTP/1.1 200" with CR
    // LF has 14 bytes and just passes.
    return line != nullptr && length > 13 && (std::strncmp(line, "HTTP/", 5) == 0 || std::strncmp(line, "RTSP/", 5) == 0);
}

// name and value are written only once a ':' is found, so they keep their old content on false.
bool SplitHeaderLine(const char* line, uint32_t length, std::string& name, std::string& value)
{
    std::string copy;
    copy.reserve(length);
    for (uint32_t i = 0; i < length; ++i)
        if (line[i] != '\r' && line[i] != '\n')
            copy.push_back(line[i]);
    const std::size_t colon = copy.find(':');
    if (colon == std::string::npos)
        return false;
    name = copy.substr(0, colon);
    value = Trim(copy.substr(colon + 1));
    return true;
}

std::vector<std::string> ChallengeSchemes(const std::string& value)
{
    std::vector<std::string> parts;
    std::string part;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && quoted && i + 1 < value.size())
        {
            // An escaped quote must not end the quoted text, so it is copied together with its
            // backslash.
            part.push_back(c);
            part.push_back(value[++i]);
            continue;
        }
        if (c == ',' && !quoted)
        {
            parts.push_back(part);
            part.clear();
            continue;
        }
        part.push_back(c);
    }
    parts.push_back(part);
    std::vector<std::string> schemes;
    for (const std::string& p : parts)
    {
        const std::string trimmed = Trim(p);
        if (trimmed.empty())
            continue;
        std::size_t wordEnd = 0;
        while (wordEnd < trimmed.size() && !IsBlank(trimmed[wordEnd]))
            ++wordEnd;
        const std::string word = trimmed.substr(0, wordEnd);
        // A parameter such as nonce="b" has '=' in its first word and fails here, while the first
        // word of Digest realm="a" passes.
        if (IsToken(word))
            schemes.push_back(word);
    }
    return schemes;
}

} // namespace ipcam
