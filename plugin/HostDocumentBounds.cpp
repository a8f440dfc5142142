#include "plugin/HostDocumentBounds.h"

#include <cctype>
#include <cstring>

namespace
{

bool StartsWith(const char* p, const char* end, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// Past the first occurrence of what at or after p, or end.
const char* SkipPast(const char* p, const char* end, const char* what)
{
    const std::size_t n = std::strlen(what);
    for (; static_cast<std::size_t>(end - p) >= n; ++p)
        if (std::memcmp(p, what, n) == 0)
            return p + n;
    return end;
}

// What the parser takes for the start of an element name after '<': a
// letter of the current locale below 127, '_', or any byte from 127 up.
bool StartsElementName(unsigned char c)
{
    return c >= 127 || c == '_' || std::isalpha(c) != 0;
}

} // namespace

std::size_t CountElementDepth(const char* text, std::size_t length, std::size_t limit)
{
    const char* p = text;
    const char* const end = text + length;
    std::size_t depth = 0;
    std::size_t deepest = 0;
    while (p < end)
    {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            break;
        const char* const next = p + 1;
        if (next == end)
            break;
        if (*next == '/')
        {
            // An end tag, or a parse error that ends the parse.
            if (depth > 0)
                --depth;
            p = SkipPast(next, end, ">");
        }
        else if (StartsWith(p, end, "<!--"))
        {
            p = SkipPast(p + 4, end, "-->");
        }
        else if (StartsWith(p, end, "<![CDATA["))
        {
            p = SkipPast(p + 9, end, "]]>");
        }
        else if (StartsElementName(static_cast<unsigned char>(*next)))
        {
            if (++depth > deepest)
            {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
            // The start tag runs to the first '>' outside a quoted value;
            // "/>" closes it at once.
            char quote = 0;
            const char* q = next;
            for (; q < end; ++q)
            {
                if (quote != 0)
                {
                    if (*q == quote)
                        quote = 0;
                }
                else if (*q == '"' || *q == '\'')
                    quote = *q;
                else if (*q == '>')
                    break;
            }
            if (q == end)
                break;
            if (q[-1] == '/')
                --depth;
            p = q + 1;
        }
        else
        {
            // The declaration, a DOCTYPE and anything else the parser keeps
            // as an unknown node: to the first '>'. (The parser may read a
            // declaration further, past quoted values; counting what lies
            // between can only raise the count.)
            p = SkipPast(next, end, ">");
        }
    }
    return deepest;
}

std::string CheckHostDocumentBounds(const void* data, std::size_t length)
{
    if (length > kMaxHostDocumentBytes)
        return "document of " + std::to_string(length) + " bytes is larger than the bound of " +
               std::to_string(kMaxHostDocumentBytes) + " bytes";
    if (data == nullptr)
        return std::string();
    if (CountElementDepth(static_cast<const char*>(data), length, kMaxHostDocumentDepth) > kMaxHostDocumentDepth)
        return "elements nested deeper than the bound of " + std::to_string(kMaxHostDocumentDepth) + " levels";
    return std::string();
}
