/*
 * Rebuilds whole JPEG images from RTP payloads, which carry scan data and a few parameters but no
 * JPEG headers. Push takes size, type and quantisation tables from a frame's first fragment into
 * m_frame and collects scan bytes in m_scan. The marker bit leads to Finish, which has
 * BuildHeaders write the headers from m_frame, adds the scan and queues the image. m_frame and
 * m_scan belong to one frame, while m_kept holds tables across frames. Fragments must come in
 * order, since a gap drops the frame.
 */
#include "media/live/JpegDepacketiser.h"

#include <cstring>

namespace transport
{

namespace
{
// Example tables of ITU-T T.81 Annex K.1, natural (row) order.
const uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the n-th coefficient in zig-zag order.
const uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Standard Huffman tables of T.81 Annex K.3: 16 code counts, then values.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// The 16 counts give the number of codes of length 1 to 16 and must add up to the number of
// values: 12 for the DC tables, 162 for the AC ones.
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

constexpr uint32_t kMainHeaderBytes = 8;
constexpr uint32_t kRestartHeaderBytes = 4;
constexpr uint32_t kQuantHeaderBytes = 4;
// Up to four tables of 16-bit entries may come in band.
constexpr uint32_t kMaxInBandTableBytes = 4 * 128;

uint32_t Read24(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

void Put16(std::vector<uint8_t>& v, uint32_t value)
{
    v.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    v.push_back(static_cast<uint8_t>(value & 0xFF));
}

void PutMarker(std::vector<uint8_t>& v, uint8_t code)
{
    v.push_back(0xFF);
    v.push_back(code);
}

void PutHuffman(std::vector<uint8_t>& v, uint8_t tableClassAndId, const uint8_t* bits, const uint8_t* values,
                uint32_t count)
{
    // The high half of the byte is the class (0 DC, 1 AC), the low half the table number that SOS
    // refers to.
    v.push_back(tableClassAndId);
    v.insert(v.end(), bits, bits + 16);
    v.insert(v.end(), values, values + count);
}

// Splits in-band table data into table sizes: table n is 128 bytes when bit n
// of precision is set, 64 otherwise. False when length is not a whole number
// of tables (at most four).
bool CountTables(uint32_t length, uint8_t precision, uint32_t& count)
{
    uint32_t used = 0;
    count = 0;
    while (used < length && count < 4)
    {
        // Example: length 192 with precision 2 takes 64, then 128, and gives count 2. Length 100
        // with precision 0 runs on to 128 and fails.
        used += (precision & (1u << count)) ? 128u : 64u;
        ++count;
    }
    return used == length && count > 0;
}
} // namespace

CJpegDepacketiser::CJpegDepacketiser() : m_scan(kRtpMaxUnitBytes - kJpegHeaderMaxBytes) {}

void CJpegDepacketiser::Reset()
{
    // m_kept stays, so later frames that leave their tables out can still be built.
    m_scan.Drop();
}

void CJpegDepacketiser::MakeQuantTables(int q, uint8_t* luma, uint8_t* chroma)
{
    if (q < 1)
        q = 1;
    else if (q > 99)
        q = 99;
    // The scale is a percentage: q 50 gives 100 and leaves the base tables as they are, q 25 gives
    // 200, q 75 gives 50. Clamping q to 1..99 avoids a division by zero and a scale of 0.
    const int scale = q < 50 ? 5000 / q : 200 - q * 2;
    for (int i = 0; i < 64; ++i)
    {
        // Adding 50 before dividing rounds to nearest: 11 at scale 50 gives 600 / 100 = 6. Reading
        // through kZigZag writes the result in zig-zag order, as a DQT segment stores it.
        int l = (kLumaQuant[kZigZag[i]] * scale + 50) / 100;
        int c = (kChromaQuant[kZigZag[i]] * scale + 50) / 100;
        // A quantiser of 0 is not allowed and the entry has 8 bits: 16 at scale 2 gives 82 / 100 =
        // 0 and becomes 1.
        luma[i] = static_cast<uint8_t>(l < 1 ? 1 : (l > 255 ? 255 : l));
        chroma[i] = static_cast<uint8_t>(c < 1 ? 1 : (c > 255 ? 255 : c));
    }
}

bool CJpegDepacketiser::Push(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.data == nullptr || payload.size < kMainHeaderBytes)
        return false;
    const uint8_t* p = payload.data;
    // Counts scan bytes from the start of the frame, so 0 marks a first fragment.
    const uint32_t offset = Read24(p + 1);
    const uint8_t type = p[4];
    const uint8_t q = p[5];
    // Sizes come in blocks of 8 pixels: 240 means 1920. One byte holds at most 255, so 2040 is the
    // largest side.
    const uint32_t width = static_cast<uint32_t>(p[6]) * 8;
    const uint32_t height = static_cast<uint32_t>(p[7]) * 8;
    uint32_t pos = kMainHeaderBytes;
    uint32_t restartInterval = 0;
    // These types carry a restart header in later fragments too, so it has to be stepped over even
    // when offset is not 0; the interval itself is used from the first fragment alone.
    if (type >= 64 && type <= 127)
    {
        if (payload.size < pos + kRestartHeaderBytes)
            return false;
        restartInterval = (static_cast<uint32_t>(p[pos]) << 8) | p[pos + 1];
        pos += kRestartHeaderBytes;
    }
    bool ok = true;
    if (offset == 0)
    {
        if (m_scan.Active())
        {
            m_scan.Drop(); // the previous frame never saw its marker
            ok = false;
        }
        const uint8_t baseType = static_cast<uint8_t>(type & 0x3F);
        if ((type & 0x80) != 0 || baseType > 1 || q == 0 || (q >= 100 && q < 128) || width == 0 || height == 0)
            return false; // dynamic or unknown type, reserved Q, no picture size
        // Filled apart from m_frame, so a first fragment refused below leaves m_frame as it was.
        // m_scan stays inactive then, and the frame's later fragments are refused too.
        SFrameInfo info;
        info.type = type;
        info.q = q;
        info.width = width;
        info.height = height;
        info.restartInterval = restartInterval;
        if (q >= 128)
        {
            if (payload.size < pos + kQuantHeaderBytes)
                return false;
            const uint8_t precision = p[pos + 1];
            const uint32_t length = (static_cast<uint32_t>(p[pos + 2]) << 8) | p[pos + 3];
            pos += kQuantHeaderBytes;
            if (length > kMaxInBandTableBytes || length > payload.size - pos)
                return false;
            if (length == 0)
            {
                // Tables left out: those that came with an earlier frame of
                // the same Q apply. Q 255 must always carry them.
                if (q == 255 || m_kept[q - 128].tables.empty())
                    return false;
                const SKeptTables& kept = m_kept[q - 128];
                info.tables = kept.tables;
                info.precision = kept.precision;
            }
            else
            {
                uint32_t count = 0;
                if (!CountTables(length, precision, count))
                    return false;
                info.tables.assign(p + pos, p + pos + length);
                info.precision = precision;
                // Q 255 stands for tables that may change with each frame, so they are not kept.
                // The others index m_kept from 0 (Q 128) to 126 (Q 254).
                if (q != 255)
                {
                    m_kept[q - 128].tables = info.tables;
                    m_kept[q - 128].precision = precision;
                }
                pos += length;
            }
        }
        else
        {
            info.tables.resize(128);
            MakeQuantTables(q, info.tables.data(), info.tables.data() + 64);
        }
        m_frame = std::move(info);
        m_scan.Start(payload.timestamp, kRtpUnitKey | (payload.lossBefore ? kRtpUnitAfterLoss : 0u));
    }
    else
    {
        if (!m_scan.Active())
            return false; // a fragment of a frame whose start was lost
        // The offset must equal the bytes gathered so far: after 1400 bytes the next fragment has
        // to say 1400. A smaller value is a repeat, a larger one a gap.
        if (payload.lossBefore || payload.timestamp != m_scan.Timestamp() || offset != m_scan.Size() ||
            type != m_frame.type)
        {
            m_scan.Drop();
            return false;
        }
    }
    if (!m_scan.Append(p + pos, payload.size - pos))
        return false;
    // Finish stands before ok so that the new image is delivered even if an older frame was
    // dropped in this call.
    if (payload.marker)
        return Finish(out, true) && ok;
    return ok;
}

bool CJpegDepacketiser::Finish(CRtpUnitQueue& out, bool marker)
{
    // A reference into m_scan, so the bytes, flags and timestamp must be taken before Drop.
    const std::vector<uint8_t>& scan = m_scan.Bytes();
    // In the storage of an earlier image, when the queue kept one.
    std::vector<uint8_t> unit = out.TakeBuffer(scan.size() + kJpegHeaderMaxBytes);
    unit.reserve(scan.size() + kJpegHeaderMaxBytes);
    BuildHeaders(unit);
    unit.insert(unit.end(), scan.begin(), scan.end());
    // The scan data may come with or without the EOI marker, which is added when missing. The size
    // test guards the two indexes.
    if (scan.size() < 2 || scan[scan.size() - 2] != 0xFF || scan[scan.size() - 1] != 0xD9)
        PutMarker(unit, 0xD9);
    const uint32_t flags = m_scan.Flags() | (marker ? kRtpUnitEndOfFrame : 0u);
    const uint32_t timestamp = m_scan.Timestamp();
    m_scan.Drop();
    if (out.Push(std::move(unit), timestamp, flags))
        out.GiveBack(std::move(unit));  // the storage the queue handed back
    return true;
}

void CJpegDepacketiser::BuildHeaders(std::vector<uint8_t>& v) const
{
    PutMarker(v, 0xD8); // SOI
    // APP0: "JFIF\0", version 1.01, no density units, aspect 1:1, no thumbnail.
    PutMarker(v, 0xE0);
    Put16(v, 16);
    const uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    v.insert(v.end(), jfif, jfif + sizeof(jfif));

    uint32_t count = 0;
    CountTables(static_cast<uint32_t>(m_frame.tables.size()), m_frame.precision, count);
    // One table serves both luma and chroma when only one came.
    const uint8_t chromaTable = count > 1 ? 1 : 0;

    // SOF0 comes straight after APP0 so that readers looking for the picture
    // size find it before any table bytes that might look like a marker.
    PutMarker(v, 0xC0); // SOF0, baseline
    // Segment lengths count their own two bytes: 2 + 1 + 2 + 2 + 1 and three components of 3 bytes
    // make 17.
    Put16(v, 17);
    v.push_back(8);
    Put16(v, m_frame.height);
    Put16(v, m_frame.width);
    // Three components follow, given as number, sampling factors and quantisation table. Chroma
    // has factors 1 by 1, so the luma factors set the subsampling.
    v.push_back(3);
    v.push_back(1);
    v.push_back((m_frame.type & 0x3F) == 0 ? 0x21 : 0x22); // 4:2:2 or 4:2:0
    v.push_back(0);
    v.push_back(2);
    v.push_back(0x11);
    v.push_back(chromaTable);
    v.push_back(3);
    v.push_back(0x11);
    v.push_back(chromaTable);

    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const bool wide = (m_frame.precision & (1u << i)) != 0;
        const uint32_t size = wide ? 128u : 64u;
        PutMarker(v, 0xDB); // DQT
        Put16(v, 3 + size);
        v.push_back(static_cast<uint8_t>((wide ? 0x10 : 0x00) | i));
        v.insert(v.end(), m_frame.tables.begin() + offset, m_frame.tables.begin() + offset + size);
        offset += size;
    }
    if (m_frame.restartInterval != 0)
    {
        PutMarker(v, 0xDD); // DRI
        Put16(v, 4);
        Put16(v, m_frame.restartInterval);
    }

    PutMarker(v, 0xC4); // DHT, all four standard tables in one segment
    // Comes to 418: the length field, two DC tables of 29 bytes and two AC tables of 179.
    Put16(v, 2 + (1 + 16 + 12) * 2 + (1 + 16 + 162) * 2);
    PutHuffman(v, 0x00, kDcLumaBits, kDcValues, 12);
    PutHuffman(v, 0x10, kAcLumaBits, kAcLumaValues, 162);
    PutHuffman(v, 0x01, kDcChromaBits, kDcValues, 12);
    PutHuffman(v, 0x11, kAcChromaBits, kAcChromaValues, 162);

    PutMarker(v, 0xDA); // SOS
    Put16(v, 12);
    v.push_back(3);
    v.push_back(1);
    // The high half picks the DC table, the low half the AC table: luma uses pair 0, both chroma
    // components pair 1. The numbers must match those given to PutHuffman.
    v.push_back(0x00);
    v.push_back(2);
    v.push_back(0x11);
    v.push_back(3);
    v.push_back(0x11);
    // Coefficients 0 to 63 in one pass without successive approximation, the values a baseline
    // scan must have. Finish puts the scan data directly behind, so nothing may be written after
    // these three bytes.
    v.push_back(0);
    v.push_back(63);
    v.push_back(0);
}

} // namespace transport
