/*
 * Splits each RTP payload into access units and queues them, joining a unit that spans several
 * packets. Push first reads the header section into a list of sizes and serials, then steps over
 * the auxiliary section, and only then walks the remaining bytes by that list. The field widths
 * come from FromFmtp, whose result the constructor takes as the valid flag; when it is false, Push
 * rejects each payload. Between packets only the partial unit and its declared size are kept, so
 * payloads must arrive in sequence order.
 */
#include "media/live/Mpeg4GenericDepacketiser.h"

#include <vector>

#include "foundation/util/IntegerText.h"

namespace transport
{

namespace
{
// Most-significant-bit-first reader that refuses to read past its end.
class CBitReader
{
public:
    CBitReader(const uint8_t* data, uint32_t bits) : m_data(data), m_bits(bits) {}

    bool Read(uint32_t count, uint32_t& value)
    {
        value = 0;
        // m_pos never passes m_bits, so the subtraction cannot wrap. A count of 0 succeeds and
        // yields 0, which lets callers read unconfigured fields without a test of their own.
        if (count > 32 || count > m_bits - m_pos)
            return false;
        for (uint32_t i = 0; i < count; ++i, ++m_pos)
            value = (value << 1) | ((m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u);
        return true;
    }
    bool Skip(uint32_t count)
    {
        if (count > m_bits - m_pos)
            return false;
        m_pos += count;
        return true;
    }
    uint32_t Left() const { return m_bits - m_pos; }

private:
    const uint8_t* m_data;
    uint32_t m_bits;
    uint32_t m_pos = 0;
};

// The field when fmtp names it: whole digits, ten at most, up to max; any
// other text clears ok.
bool ReadField(const std::map<std::string, std::string>& fmtp, const char* key, uint32_t max, uint32_t& value,
               bool& ok)
{
    auto it = fmtp.find(key);
    // A missing key is no error: ok stays as it was and value keeps the caller's default.
    if (it == fmtp.end())
        return false;
    const std::string& text = it->second;
    const SIntegerRules rules{0, max, nullptr, false, false};
    if (text.size() > 10 || !ReadInteger(text, rules, value))
    {
        ok = false;
        return false;
    }
    return true;
}

struct SAccessUnit
{
    uint32_t size;
    uint32_t serial; // AU-index plus the sum of the (deltas + 1)
};
} // namespace

bool SMpeg4GenericConfig::FromFmtp(const std::map<std::string, std::string>& fmtp)
{
    // One flag gathers the outcome of all reads, so a bad field does not stop the later ones from
    // being filled in.
    bool ok = true;
    ReadField(fmtp, "sizelength", 32, sizeLength, ok);
    ReadField(fmtp, "indexlength", 32, indexLength, ok);
    ReadField(fmtp, "indexdeltalength", 32, indexDeltaLength, ok);
    ReadField(fmtp, "ctsdeltalength", 32, ctsDeltaLength, ok);
    ReadField(fmtp, "dtsdeltalength", 32, dtsDeltaLength, ok);
    uint32_t rai = 0;
    if (ReadField(fmtp, "randomaccessindication", 1, rai, ok))
        randomAccessIndication = rai != 0;
    ReadField(fmtp, "streamstateindication", 32, streamStateIndication, ok);
    ReadField(fmtp, "auxiliarydatasizelength", 32, auxiliaryDataSizeLength, ok);
    ReadField(fmtp, "constantsize", kMpeg4GenericMaxAuBytes, constantSize, ok);
    ReadField(fmtp, "constantduration", 0xFFFFFFFFu, constantDuration, ok);
    return ok;
}

bool CMpeg4GenericDepacketiser::Push(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (!m_valid || payload.data == nullptr || payload.size == 0)
        return false;
    const SMpeg4GenericConfig& c = m_config;
    const bool hasHeaders = c.sizeLength > 0 || c.indexLength > 0 || c.indexDeltaLength > 0 ||
                            c.ctsDeltaLength > 0 || c.dtsDeltaLength > 0 || c.randomAccessIndication ||
                            c.streamStateIndication > 0;
    uint32_t pos = 0; // byte position of the access-unit data
    std::vector<SAccessUnit> units;
    if (hasHeaders)
    {
        if (payload.size < 2)
            return false;
        const uint32_t headerBits = (static_cast<uint32_t>(payload.data[0]) << 8) | payload.data[1];
        const uint32_t headerBytes = (headerBits + 7) / 8;
        if (headerBytes > payload.size - 2)
            return false;
        CBitReader bits(payload.data + 2, headerBits);
        uint32_t serial = 0;
        // A header may take no bits at all (only AU-index-delta configured,
        // first header); the unit bound ends such a loop.
        while (bits.Left() > 0)
        {
            if (units.size() >= 512)
                return false;
            SAccessUnit au{c.constantSize, 0};
            if (!bits.Read(c.sizeLength, au.size))
                return false;
            uint32_t index = 0;
            if (!bits.Read(units.empty() ? c.indexLength : c.indexDeltaLength, index))
                return false;
            // The first header restarts at 0 whatever its index says; later deltas of 0 and 2 give
            // serials 1 and 4, as a delta counts the units skipped.
            serial = units.empty() ? 0 : serial + index + 1;
            au.serial = serial;
            for (uint32_t deltaLength : {c.ctsDeltaLength, c.dtsDeltaLength})
            {
                if (deltaLength == 0)
                    continue;
                uint32_t flag = 0;
                if (!bits.Read(1, flag) || (flag && !bits.Skip(deltaLength)))
                    return false;
            }
            if (c.randomAccessIndication && !bits.Skip(1))
                return false;
            if (!bits.Skip(c.streamStateIndication))
                return false;
            units.push_back(au);
        }
        pos = 2 + headerBytes;
    }
    if (c.auxiliaryDataSizeLength > 0)
    {
        CBitReader bits(payload.data + pos, (payload.size - pos) * 8);
        uint32_t auxBits = 0;
        if (!bits.Read(c.auxiliaryDataSizeLength, auxBits))
            return false;
        // The sum is made in 64 bits because a 32-bit length field could wrap it. With an 8-bit
        // field holding 12, the 20 bits round up to 3 bytes.
        const uint64_t total = static_cast<uint64_t>(c.auxiliaryDataSizeLength) + auxBits;
        const uint64_t auxBytes = (total + 7) / 8;
        if (auxBytes > payload.size - pos)
            return false;
        pos += static_cast<uint32_t>(auxBytes);
    }
    const uint32_t dataSize = payload.size - pos;
    const uint8_t* data = payload.data + pos;
    const uint32_t duration = c.constantDuration != 0 ? c.constantDuration : 1024;

    // Without a size field the data holds AUs of constantsize, or one AU.
    if (c.sizeLength == 0)
    {
        // Header entries carry no size here, so the list is rebuilt from the data: 100 bytes with
        // a constantsize of 20 give five units with serials 0 to 4.
        units.clear();
        if (c.constantSize > 0)
        {
            if (dataSize % c.constantSize != 0)
                return false;
            for (uint32_t n = 0; n < dataSize / c.constantSize && n < 512; ++n)
                units.push_back({c.constantSize, n});
        }
        else
        {
            units.push_back({dataSize, 0});
        }
    }

    bool ok = true;
    // A continuation of a fragmented AU: one header with the same AU-size.
    if (m_fragment.Active())
    {
        // The count is tested first so that units[0] exists, and the last test keeps the pieces
        // from growing past the declared size.
        const bool continues = units.size() == 1 && !payload.lossBefore &&
                               payload.timestamp == m_fragment.Timestamp() && units[0].size == m_fragmentSize &&
                               dataSize <= m_fragmentSize - m_fragment.Size();
        if (!continues)
        {
            // The packet that broke the sequence is still handled below as a fresh one; ok only
            // reports the lost partial unit.
            m_fragment.Drop();
            ok = false;
        }
        else
        {
            m_fragment.Append(data, dataSize);
            // Completion is decided by the byte count, not by the marker: a unit of 3000 bytes may
            // end after pieces of 1400, 1400 and 200.
            if (m_fragment.Size() == m_fragmentSize)
                m_fragment.Finish(out, payload.marker ? kRtpUnitEndOfFrame : 0u);
            else if (payload.marker)
            {
                m_fragment.Drop(); // the last piece came short
                return false;
            }
            return true;
        }
    }

    uint32_t used = 0;
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        const SAccessUnit& au = units[i];
        // With the default duration, serial 2 in a packet stamped 5000 gives 7048. A fragmented
        // unit has serial 0, so its timestamp is the packet's own and continuations can be matched
        // against it.
        const uint32_t timestamp = payload.timestamp + au.serial * duration;
        uint32_t flags = (i == 0 && payload.lossBefore) ? static_cast<uint32_t>(kRtpUnitAfterLoss) : 0u;
        // used never exceeds dataSize, so this cannot wrap. Units queued earlier in the loop stay
        // queued when a later one is refused.
        if (au.size > dataSize - used)
        {
            // Larger than what is left: the first piece of a fragmented AU,
            // which is only allowed as the single AU of its packet.
            if (units.size() != 1 || au.size > kMpeg4GenericMaxAuBytes || payload.marker)
                return false;
            m_fragment.Start(timestamp, flags);
            m_fragment.Append(data, dataSize);
            m_fragmentSize = au.size;
            return ok;
        }
        if (i + 1 == units.size() && payload.marker)
            flags |= kRtpUnitEndOfFrame;
        if (au.size > 0)
            out.Push(data + used, au.size, timestamp, flags);
        used += au.size;
    }
    return ok;
}

} // namespace transport
