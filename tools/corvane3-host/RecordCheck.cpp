/*
 * Validates one record delivered by the module and copies its fields and data into an
 * SReceivedRecord. CheckAndCopyRecord reads the header first, derives the kind from the command,
 * and lets that kind decide which format, source, payload and data rules apply. A broken rule adds
 * a message to out.errors and checking usually goes on, so one record can report several. It gives
 * up early where there is no sound basis for reading further, such as a wrong record size or a
 * null data pointer.
 */
#include "RecordCheck.h"

#include <cstdio>
#include <cstring>

namespace c3host
{

namespace
{

std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

// An empty range counts as zero, which the extra data check relies on when the area is completely
// used.
bool AllZero(const uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

RecordKind KindOf(uint32_t command)
{
    switch (command)
    {
    case HostCommandVideoFrame: return RecordKind::Video;
    case HostCommandAudioFrame: return RecordKind::Audio;
    case HostCommandEventDocument: return RecordKind::Event;
    case HostCommandLogText: return RecordKind::Log;
    case HostCommandDescriptionDocument: return RecordKind::Document;
    case HostCommandBufferConsumed: return RecordKind::BufferConsumed;
    default: return RecordKind::Unknown;
    }
}

} // namespace

const char* KindName(RecordKind kind)
{
    switch (kind)
    {
    case RecordKind::Video: return "video";
    case RecordKind::Audio: return "audio";
    case RecordKind::Event: return "event";
    case RecordKind::Log: return "log";
    case RecordKind::Document: return "document";
    case RecordKind::BufferConsumed: return "buffer-consumed";
    case RecordKind::Unknown: break;
    }
    return "unknown";
}

// out is reset first, so the caller may reuse one object. Header fields are filled in before they
// are checked, so a rejected record can still be shown, though its data may then be empty. The
// payload bytes are copied, while dataPointer keeps the module's address merely as a number.
bool CheckAndCopyRecord(const SHostRecord* record, SReceivedRecord& out)
{
    out = SReceivedRecord();
    if (record == nullptr)
    {
        out.errors.push_back("null record pointer");
        return false;
    }

    // Read the size word first; a shorter record is read only that far.
    uint32_t size = 0;
    std::memcpy(&size, record, sizeof(size));
    SHostRecord r;
    std::memset(&r, 0, sizeof(r));
    // Copies no more than the record claims to have and no more than r can hold. A claimed size of
    // 20 copies 20 bytes and leaves the other fields zero from the memset. At least the size word
    // is copied, so that even a claimed size of 0 or 2 is reported as sent.
    std::size_t readable = size < sizeof(SHostRecord) ? size : sizeof(SHostRecord);
    if (readable < sizeof(uint32_t))
        readable = sizeof(uint32_t);
    std::memcpy(&r, record, readable);

    out.size = r.m_size;
    out.version = r.m_version;
    out.length = r.m_length;
    out.dataPointer = reinterpret_cast<uintptr_t>(r.m_data);
    out.source = r.m_source;
    out.zero = r.m_zero;
    out.command = r.m_command;
    out.format = r.m_format;
    out.kind = KindOf(r.m_command);

    if (r.m_size != kHostRecordSize)
    {
        out.errors.push_back("record size " + std::to_string(r.m_size) + ", expected " +
                             std::to_string(kHostRecordSize));
        // The layout is unknown: nothing past the header is trusted.
        return false;
    }
    if (r.m_version != kHostRecordVersion)
        out.errors.push_back("record version " + std::to_string(r.m_version) + ", expected 1");
    if (r.m_zero != 0)
        out.errors.push_back("word after the source address is " + Hex32(r.m_zero) + ", expected 0");
    if (out.kind == RecordKind::Unknown)
        out.errors.push_back("unknown command " + std::to_string(r.m_command));

    const uint8_t* payload = r.m_payload.m_raw;
    const bool media = out.kind == RecordKind::Video || out.kind == RecordKind::Audio;

    // Format word per command.
    switch (out.kind)
    {
    case RecordKind::Video:
    case RecordKind::Audio:
        // Only the top byte is fixed for media; the lower 24 bits may vary and are passed on in
        // out.format. The other kinds must match their whole format word.
        if ((r.m_format & 0xFF000000u) != kHostFormatMedia)
            out.errors.push_back("media format word " + Hex32(r.m_format));
        break;
    case RecordKind::Event:
    case RecordKind::Document:
        if (r.m_format != kHostFormatXml)
            out.errors.push_back("document format word " + Hex32(r.m_format) + ", expected 0x01000010");
        break;
    case RecordKind::Log:
        if (r.m_format != kHostFormatLogText)
            out.errors.push_back("log format word " + Hex32(r.m_format) + ", expected 0x01000002");
        break;
    case RecordKind::BufferConsumed:
        if (r.m_format != kHostFormatNone)
            out.errors.push_back("buffer-consumed format word " + Hex32(r.m_format) + ", expected 0");
        break;
    // An unknown command has already been reported, and no format, source or payload rule is known
    // for it. The general data checks below still apply and its bytes are copied.
    case RecordKind::Unknown:
        break;
    }

    // Source address: everything but media comes from the plug-in itself.
    if (!media && out.kind != RecordKind::Unknown && r.m_source != kHostPluginId)
        out.errors.push_back("source " + Hex32(r.m_source) + ", expected the plug-in identifier 0x00460000");

    // Payload.
    if (media)
    {
        const SHostMediaPayload& m = r.m_payload.m_media;
        out.payloadSize = m.m_payloadSize;
        out.payloadVersion = m.m_payloadVersion;
        out.payloadReserved = m.m_reserved;
        out.seconds = m.m_seconds;
        out.milliseconds = m.m_milliseconds;
        out.frameType = m.m_frameType;
        out.frameFlags = m.m_frameFlags;
        out.extraLength = m.m_extraLength;
        if (m.m_payloadSize != kHostPayloadSize)
            out.errors.push_back("media payload size " + std::to_string(m.m_payloadSize) + ", expected 152");
        if (m.m_payloadVersion != kHostPayloadVersion)
            out.errors.push_back("media payload version " + std::to_string(m.m_payloadVersion) + ", expected 1");
        if (m.m_reserved != 0)
            out.errors.push_back("media payload word 8 is " + Hex32(m.m_reserved) + ", expected 0");
        if (m.m_milliseconds > 999)
            out.errors.push_back("milliseconds " + std::to_string(m.m_milliseconds) + " above 999");
        // Must come before the copy: a larger length would read past m_extraData and make the
        // subtraction below wrap around. With a length of 30, 30 bytes are copied and the
        // remaining 98 of 128 must be zero.
        if (m.m_extraLength > kHostExtraDataMax)
        {
            out.errors.push_back("extra length " + std::to_string(m.m_extraLength) + " above 128");
        }
        else
        {
            out.extra.assign(m.m_extraData, m.m_extraData + m.m_extraLength);
            if (!AllZero(m.m_extraData + m.m_extraLength, kHostExtraDataMax - m.m_extraLength))
                out.errors.push_back("extra data area not zero past the extra length");
        }
        if (out.kind == RecordKind::Audio && (m.m_frameType != 0 || m.m_frameFlags != 0 || m.m_extraLength != 0))
            out.errors.push_back("audio record carries frame type, flags or extra data");
    }
    else if (out.kind == RecordKind::Log)
    {
        const SHostLogPayload& l = r.m_payload.m_log;
        out.level = l.m_level;
        if (l.m_reserved0 != 0 || l.m_reserved1 != 0 || !AllZero(l.m_reserved, sizeof(l.m_reserved)))
            out.errors.push_back("log payload not zero outside the level");
    }
    else if (out.kind != RecordKind::Unknown)
    {
        if (!AllZero(payload, kHostPayloadSize))
            out.errors.push_back("payload not zero");
    }

    // Data.
    if (out.kind == RecordKind::BufferConsumed)
    {
        if (r.m_length != 0)
            out.errors.push_back("buffer-consumed record with data length " + std::to_string(r.m_length));
        if (r.m_data == nullptr)
            out.errors.push_back("buffer-consumed record without a buffer pointer");
        return out.Ok();
    }
    // This limit and the null test below must stay ahead of every access to data, since the length
    // comes from the module and sets how much is read.
    if (r.m_length > kMaxRecordData)
    {
        out.errors.push_back("data length " + std::to_string(r.m_length) + " above the host's limit");
        return false;
    }
    if (r.m_length > 0 && r.m_data == nullptr)
    {
        out.errors.push_back("data length " + std::to_string(r.m_length) + " with a null data pointer");
        return false;
    }
    const uint8_t* data = static_cast<const uint8_t*>(r.m_data);
    if (out.kind == RecordKind::Log)
    {
        if (r.m_length == 0)
        {
            out.errors.push_back("log record without text");
        }
        else if (r.m_length > kLogRecordMax)
        {
            out.errors.push_back("log length " + std::to_string(r.m_length) + " above 512");
        }
        else
        {
            if (data[r.m_length - 1] != 0)
                out.errors.push_back("log text not NUL-terminated within its length");
            // The length of a log text includes its final NUL. "Hello" arrives with length 6, the
            // NUL is found at 5, and five characters are stored. For "ab", NUL, "cd", NUL the
            // early end is reported and only "ab" is stored. Without a NUL the full length is
            // kept.
            const void* nul = std::memchr(data, 0, r.m_length);
            const std::size_t textLength =
                nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data) : r.m_length;
            if (nul && textLength != r.m_length - 1)
                out.errors.push_back("log length " + std::to_string(r.m_length) + " but text ends after " +
                                     std::to_string(textLength) + " characters");
            out.data.assign(data, data + textLength);
        }
        return out.Ok();
    }
    // Copied before the text checks, so a document with a stray NUL is reported but its bytes
    // remain available in out.data.
    if (r.m_length > 0)
        out.data.assign(data, data + r.m_length);
    if ((out.kind == RecordKind::Event || out.kind == RecordKind::Document))
    {
        if (r.m_length == 0)
            out.errors.push_back("document record without text");
        else if (std::memchr(data, 0, r.m_length) != nullptr)
            out.errors.push_back("document text contains a NUL (its length must not count one)");
    }
    if (media && r.m_length == 0)
        out.errors.push_back("media record without data");
    return out.Ok();
}

} // namespace c3host
