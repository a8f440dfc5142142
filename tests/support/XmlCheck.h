#pragma once
// The character rules of XML 1.0 that a strict reader applies to a whole
// document: the text is UTF-8, every character is a Char (tab, LF, CR,
// U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF), and every '&' starts
// one of the five predefined entities or a reference to a Char. Markup
// structure is left to a parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace xmlcheck
{

inline bool IsXmlChar(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Empty when text keeps the rules; otherwise what breaks them and where.
inline std::string Xml10CharacterFault(const std::string& text)
{
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t value = c;
        std::size_t length = 1;
        if (c >= 0x80)
        {
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (length == 0 || i + length > n)
                return "not UTF-8 at byte " + std::to_string(i);
            value = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
            {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80)
                    return "not UTF-8 at byte " + std::to_string(i);
                value = (value << 6) | (next & 0x3F);
            }
            static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (value < shortest[length])
                return "overlong UTF-8 at byte " + std::to_string(i);
        }
        if (!IsXmlChar(value))
            return "character " + std::to_string(value) + " at byte " + std::to_string(i);
        if (c == '&')
        {
            const std::size_t end = text.find(';', i);
            if (end == std::string::npos)
                return "unterminated reference at byte " + std::to_string(i);
            const std::string name = text.substr(i + 1, end - i - 1);
            if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos")
            {
                const bool hex = name.size() > 2 && name[0] == '#' && name[1] == 'x';
                const bool dec = name.size() > 1 && name[0] == '#' && !hex;
                const std::string digits = hex ? name.substr(2) : dec ? name.substr(1) : std::string();
                const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
                if (digits.empty() || digits.size() > 8 || digits.find_first_not_of(allowed) != std::string::npos)
                    return "malformed reference '&" + name + ";' at byte " + std::to_string(i);
                if (!IsXmlChar(static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10))))
                    return "reference '&" + name + ";' to a character outside XML at byte " + std::to_string(i);
            }
        }
        i += length;
    }
    return std::string();
}

} // namespace xmlcheck
