/*
 * Renders records and host actions as JSON objects and appends them to a trace file, one per line.
 * RecordToJson and HostActionToJson grow a string through Field, which expects values that are
 * already JSON; JsonString makes them so and escapes line feeds, so a text cannot split a line.
 * CTraceWriter adds the line feed and flushes. XML is parsed only when the caller does not supply
 * the document kind.
 */
#include "Trace.h"

#include <tinyxml2.h>

#include <cstring>

namespace c3host
{

std::string HashBytes(const uint8_t* data, std::size_t length)
{
    // FNV-1a XORs first and multiplies second; swapping the two gives a different hash. The
    // product wraps modulo 2^64, and empty input returns this start value unchanged.
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i)
    {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

namespace
{

// Length of the valid UTF-8 sequence at p (1..4), or 0 when invalid.
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n)
{
    // Needs n >= 1, which the loop in JsonString guarantees.
    const unsigned char c = p[0];
    std::size_t len;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    if (len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above 0x10FFFF. C0 AF, for example, decodes to
    // 0x2F, which must be written in one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The value is quoted because JSON has no hex numbers. digits is a minimum width: shorter values
// are zero-padded, longer ones are printed in full.
std::string Hex(uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "\"0x%0*llx\"", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string HexBytes(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "\"";
    for (uint8_t b : bytes)
    {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    s += '"';
    return s;
}

void Field(std::string& out, const char* name, const std::string& value)
{
    // A length of 1 means only the opening brace is there, so the first field gets no comma.
    if (out.size() > 1)
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
}

// For unsigned values only: a negative one would be converted to a huge number, so callers turn
// signed values such as t_ms and level into text themselves.
void Field(std::string& out, const char* name, uint64_t value)
{
    Field(out, name, std::to_string(value));
}

} // namespace

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The loop header has no increment; each branch must advance i itself.
    for (std::size_t i = 0; i < n;)
    {
        const unsigned char c = p[i];
        char esc[8];
        switch (c)
        {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F)
        {
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        const std::size_t len = Utf8Sequence(p + i, n - i);
        if (len == 0)
        {
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    out += '"';
    return out;
}

std::string DocumentKind(const SReceivedRecord& record)
{
    if (record.kind == RecordKind::Event)
        return "event";
    if (record.kind != RecordKind::Document)
        return "";
    tinyxml2::XMLDocument doc;
    const std::string text = record.Text();
    const bool wellFormed = doc.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS;
    const tinyxml2::XMLElement* root = doc.RootElement();
    // The element name belongs to doc, so it has to be used before doc goes out of scope. Without
    // a root or a child element, the null leads to "document".
    const tinyxml2::XMLElement* first = root ? root->FirstChildElement() : nullptr;
    return DocumentKindOf(record.kind, wellFormed, first ? first->Name() : nullptr);
}

std::string DocumentKindOf(RecordKind kind, bool wellFormed, const char* firstChild)
{
    // Events are decided by the record kind alone, because an event's first child can also be
    // "Devices", which would otherwise read as a description.
    if (kind == RecordKind::Event)
        return "event";
    if (kind != RecordKind::Document)
        return "";
    if (!wellFormed || firstChild == nullptr)
        return "document";
    if (std::strcmp(firstChild, "Modules") == 0)
        return "announcement";
    if (std::strcmp(firstChild, "Devices") == 0)
        return "description";
    return "document";
}

std::string RecordToJson(const SReceivedRecord& r, const std::string* documentKind)
{
    std::string out = "{";
    Field(out, "kind", std::string("\"record\""));
    Field(out, "seq", r.sequence);
    Field(out, "t_ms", std::to_string(r.receivedMs));
    Field(out, "type", JsonString(KindName(r.kind)));
    Field(out, "size", r.size);
    Field(out, "version", r.version);
    Field(out, "length", r.length);
    Field(out, "data", Hex(r.dataPointer, sizeof(void*) * 2));
    Field(out, "source", Hex(r.source, 8));
    Field(out, "source_plugin", HostAddressPluginByte(r.source));
    Field(out, "source_device", HostAddressDevice(r.source));
    Field(out, "source_sub", HostAddressSubAddress(r.source));
    Field(out, "source_stream", HostAddressStream(r.source));
    Field(out, "zero", r.zero);
    Field(out, "command", r.command);
    Field(out, "format", Hex(r.format, 8));
    // Header fields are written for any record; payload fields only when the size is the expected
    // one, since the payload layout is otherwise unknown.
    if (r.size == kHostRecordSize)
    {
        switch (r.kind)
        {
        case RecordKind::Video:
        case RecordKind::Audio:
            Field(out, "codec_bits", Hex(r.format & 0xFFFFFFu, 6));
            Field(out, "payload_size", r.payloadSize);
            Field(out, "payload_version", r.payloadVersion);
            Field(out, "payload_reserved", r.payloadReserved);
            Field(out, "seconds", r.seconds);
            Field(out, "milliseconds", r.milliseconds);
            Field(out, "frame_type", r.frameType);
            Field(out, "frame_flags", r.frameFlags);
            Field(out, "extra_length", r.extraLength);
            Field(out, "extra", HexBytes(r.extra));
            // The hash stands in for the frame bytes, so frames can be compared between traces
            // without storing them.
            Field(out, "hash", JsonString("fnv1a64:" + HashBytes(r.data.data(), r.data.size())));
            break;
        case RecordKind::Log:
            Field(out, "level", std::to_string(r.level));
            Field(out, "text", JsonString(r.Text()));
            break;
        case RecordKind::Event:
        case RecordKind::Document:
            // A kind passed in by the caller saves a second XML parse.
            Field(out, "document", JsonString(documentKind != nullptr ? *documentKind : DocumentKind(r)));
            Field(out, "text", JsonString(r.Text()));
            break;
        case RecordKind::BufferConsumed:
        case RecordKind::Unknown:
            break;
        }
    }
    // The field is left out when there are no errors, so its presence alone marks a malformed
    // record.
    if (!r.errors.empty())
    {
        std::string list = "[";
        for (std::size_t i = 0; i < r.errors.size(); ++i)
        {
            if (i)
                list += ',';
            list += JsonString(r.errors[i]);
        }
        list += ']';
        Field(out, "errors", list);
    }
    out += '}';
    return out;
}

std::string HostActionToJson(int64_t ms, const std::string& action,
                             const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out = "{";
    Field(out, "kind", std::string("\"host\""));
    Field(out, "t_ms", std::to_string(ms));
    Field(out, "action", JsonString(action));
    for (const auto& f : fields)
        Field(out, f.first.c_str(), f.second);
    out += '}';
    return out;
}

CTraceWriter::~CTraceWriter()
{
    Close();
}

bool CTraceWriter::Open(const std::string& path)
{
    // Closing first keeps a second Open from leaking the earlier file. If the open fails, m_file
    // is null and WriteLine does nothing.
    Close();
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
}

void CTraceWriter::WriteLine(const std::string& json)
{
    if (!m_file)
        return;
    std::fwrite(json.data(), 1, json.size(), m_file);
    std::fputc('\n', m_file);
    // Flushed per line, so the trace keeps every finished line even if the process then crashes.
    std::fflush(m_file);
}

void CTraceWriter::Close()
{
    if (m_file)
        std::fclose(m_file);
    // The null makes Close repeatable; the destructor calls it again after an explicit Close.
    m_file = nullptr;
}

} // namespace c3host
