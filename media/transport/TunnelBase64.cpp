/*
 * Turns bytes into Base64 text. The length is worked out first, in 64 bits, so the range and
 * buffer checks come before the first byte is written and the writing loop needs none of its own.
 * The string form calls the buffer form twice, once for the length and once to fill.
 */
#include "media/transport/TunnelBase64.h"

namespace ipcam
{

namespace
{

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint64_t CharactersFor(uint32_t length)
{
    return 4u * ((static_cast<uint64_t>(length) + 2u) / 3u);
}

// Breaks stand between lines only: 8 characters on lines of 4 need 8 + 2 * (2 - 1) = 10 bytes.
uint64_t NeededFor(uint32_t length, uint32_t lineLength)
{
    const uint64_t characters = CharactersFor(length);
    if (lineLength == 0 || characters == 0)
        return characters;
    return characters + 2u * ((characters + lineLength - 1u) / lineLength - 1u);
}

} // namespace

uint32_t Base64Encode(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outSize, uint32_t lineLength,
                      uint32_t* error)
{
    if (error != nullptr)
        *error = 0;
    const uint64_t needed = NeededFor(length, lineLength);
    if (needed > UINT32_MAX)
    {
        if (error != nullptr)
            *error = 1;
        return 0;
    }
    if (out == nullptr)
        return static_cast<uint32_t>(needed);
    if (needed > outSize || (length != 0 && in == nullptr))
    {
        if (error != nullptr)
            *error = 1;
        return 0;
    }
    uint32_t written = 0;
    uint32_t onLine = 0;
    auto put = [&](char c) {
        // The break goes in ahead of the next character, so a full last line gets none, as
        // NeededFor counted.
        if (lineLength != 0 && onLine == lineLength)
        {
            out[written++] = '\r';
            out[written++] = '\n';
            onLine = 0;
        }
        out[written++] = static_cast<uint8_t>(c);
        ++onLine;
    };
    uint32_t i = 0;
    // i + 3 cannot wrap: a length near the 32-bit limit was already refused by the check on
    // needed.
    for (; i + 3 <= length; i += 3)
    {
        // The bytes of "Man" form 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
        const uint32_t group = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
        put(kAlphabet[(group >> 18) & 0x3F]);
        put(kAlphabet[(group >> 12) & 0x3F]);
        put(kAlphabet[(group >> 6) & 0x3F]);
        put(kAlphabet[group & 0x3F]);
    }
    const uint32_t rest = length - i;
    if (rest != 0)
    {
        // One byte left gives two characters and "==", so "M" becomes "TQ=="; two give three and
        // "=", so "Ma" becomes "TWE=".
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (rest == 2)
            group |= static_cast<uint32_t>(in[i + 1]) << 8;
        put(kAlphabet[(group >> 18) & 0x3F]);
        put(kAlphabet[(group >> 12) & 0x3F]);
        put(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        put('=');
    }
    return static_cast<uint32_t>(needed);
}

std::string Base64Encode(const uint8_t* in, uint32_t length)
{
    const uint32_t needed = Base64Encode(in, length, nullptr, 0, 0, nullptr);
    std::string text(needed, '\0');
    if (needed != 0)
        Base64Encode(in, length, reinterpret_cast<uint8_t*>(&text[0]), needed, 0, nullptr);
    return text;
}

} // namespace ipcam
