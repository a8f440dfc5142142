#pragma once
// Machine-readable trace: one JSON object per line, for every record the
// module sent (kind "record") and every call the host made (kind "host").

#include "RecordCheck.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace c3host
{

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits.
std::string HashBytes(const uint8_t* data, std::size_t length);

// JSON string literal (with quotes). Invalid UTF-8 bytes become \u00XX.
std::string JsonString(const std::string& text);

// Name of the document carried by an XML record: "announcement",
// "description", "event" or "document".
std::string DocumentKind(const SReceivedRecord& record);
// The same from what a parse of the record found: whether it was well-formed
// XML and the name of its root's first child element (null for none).
std::string DocumentKindOf(RecordKind kind, bool wellFormed, const char* firstChild);

// The JSON object of one record (no line feed); documentKind, when given,
// is its DocumentKind as the caller already found it.
std::string RecordToJson(const SReceivedRecord& record, const std::string* documentKind = nullptr);

// The JSON object of one host action, e.g. {"kind":"host","action":"ioctl",...}.
// Values are written as given: pass numbers as text and strings through
// JsonString.
std::string HostActionToJson(int64_t ms, const std::string& action,
                             const std::vector<std::pair<std::string, std::string>>& fields);

class CTraceWriter
{
public:
    CTraceWriter() = default;
    ~CTraceWriter();
    CTraceWriter(const CTraceWriter&) = delete;
    CTraceWriter& operator=(const CTraceWriter&) = delete;

    bool Open(const std::string& path);
    bool IsOpen() const { return m_file != nullptr; }
    void WriteLine(const std::string& json);
    void Close();

private:
    std::FILE* m_file = nullptr;
};

} // namespace c3host
