#pragma once
// Bitstream helpers shared by the payload tests and the benchmarks (no
// test framework): a bit writer for hand-made parameter sets and slices,
// and the NAL units of an Annex B stream.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

typedef std::vector<uint8_t> Bytes;

// Writes bits most significant first; Finish adds the stop bit and the
// emulation-prevention bytes of a NAL unit payload.
class BitWriter
{
public:
    BitWriter& U(uint32_t n, uint64_t value)
    {
        for (uint32_t i = n; i > 0; --i)
            Bit(static_cast<uint32_t>((value >> (i - 1)) & 1u));
        return *this;
    }
    BitWriter& UE(uint32_t value)
    {
        const uint64_t v = static_cast<uint64_t>(value) + 1;
        uint32_t bits = 0;
        while ((v >> bits) > 1)
            ++bits;
        U(bits, 0);
        return U(bits + 1, v);
    }
    BitWriter& SE(int32_t value)
    {
        return UE(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(value)));
    }
    BitWriter& Bit(uint32_t b)
    {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= static_cast<uint8_t>(0x80u >> (m_bits % 8));
        ++m_bits;
        return *this;
    }
    // header bytes + escaped payload with rbsp stop bit.
    Bytes Nal(const Bytes& header, bool stopBit = true)
    {
        if (stopBit)
        {
            Bit(1);
            while (m_bits % 8)
                Bit(0);
        }
        Bytes out = header;
        uint32_t zeros = 0;
        for (uint8_t b : m_bytes)
        {
            if (zeros >= 2 && b <= 3)
            {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
    const Bytes& Raw() const { return m_bytes; }

private:
    Bytes m_bytes;
    uint32_t m_bits = 0;
};

// NAL units of an Annex B stream (three- or four-byte start codes).
inline std::vector<Bytes> SplitAnnexB(const Bytes& stream)
{
    std::vector<Bytes> units;
    std::size_t i = 0;
    std::size_t start = std::string::npos;
    while (i + 2 < stream.size())
    {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            if (start != std::string::npos)
            {
                std::size_t end = i;
                while (end > start && stream[end - 1] == 0)
                    --end;
                units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                   stream.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < stream.size())
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
    return units;
}

} // namespace testsupport
