// Six-bit text codec: the decoder never writes past the capacity it is given
// and returns what it wrote; encoding and decoding round-trips every input;
// the encoder fills only whole groups within its capacity.
#include "foundation/util/StringUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

const unsigned char kGuard = 0xA5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const unsigned capacity = data[0] % 64u; // small capacities reach every edge
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned length = static_cast<unsigned>(size - 1);

    // Decode arbitrary text into an exact-size heap buffer (ASan sees any
    // overrun) followed by guard bytes.
    {
        std::vector<unsigned char> out(capacity + 8u, kGuard);
        const int written = DecodeSixBitText(text, length, out.data(), capacity);
        Check(written >= 0 && static_cast<unsigned>(written) <= capacity, "decoded count beyond capacity");
        const unsigned groups = length / 4u;
        const unsigned expected = capacity == 0 || length <= 3 ? 0u : (3u * groups < capacity ? 3u * groups : capacity);
        Check(static_cast<unsigned>(written) == expected, "decoded count");
        for (std::size_t i = capacity; i < out.size(); ++i)
            Check(out[i] == kGuard, "decoder wrote past capacity");
    }

    // Round trip of the input bytes.
    {
        const unsigned char* bytes = data + 1;
        const unsigned needed = (length + 2u) / 3u * 4u;
        std::vector<char> encoded(needed + 8u, static_cast<char>(kGuard));
        const unsigned chars = EncodeSixBitText(bytes, length, encoded.data(), needed);
        Check(chars == needed, "encoded length");
        for (unsigned i = 0; i < chars; ++i)
            Check(encoded[i] >= ' ' && encoded[i] <= '_', "encoded character outside the alphabet");
        for (std::size_t i = needed; i < encoded.size(); ++i)
            Check(static_cast<unsigned char>(encoded[i]) == kGuard, "encoder wrote past capacity");
        if (length > 0)
        {
            std::vector<unsigned char> back(length);
            const int decoded = DecodeSixBitText(encoded.data(), chars, back.data(), length);
            Check(decoded == static_cast<int>(length), "round-trip length");
            Check(std::memcmp(back.data(), bytes, length) == 0, "round-trip bytes");
        }

        // A capacity that is too small keeps whole groups only.
        std::vector<char> small(capacity + 8u, static_cast<char>(kGuard));
        const unsigned partial = EncodeSixBitText(bytes, length, small.data(), capacity);
        Check(partial % 4u == 0 && partial <= capacity && partial <= needed, "encoder group bound");
        Check(std::memcmp(small.data(), encoded.data(), partial) == 0, "partial encoding differs");
        for (std::size_t i = capacity; i < small.size(); ++i)
            Check(static_cast<unsigned char>(small[i]) == kGuard, "encoder wrote past capacity");
    }
    return 0;
}
