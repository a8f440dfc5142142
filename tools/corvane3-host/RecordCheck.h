#pragma once
// Checking and copying one host record during the callback. The record and
// everything it points to are valid only for the duration of the callback,
// so everything the host keeps is copied here.

#include "plugin/host/HostRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace c3host
{

// Upper bound on the data length the host accepts in one record.
constexpr uint32_t kMaxRecordData = 64u * 1024u * 1024u;
// A log record carries at most 511 characters and its NUL.
constexpr uint32_t kLogRecordMax = 512;

enum class RecordKind
{
    Video,
    Audio,
    Event,
    Log,
    Document, // command 256: announcement or description
    BufferConsumed,
    Unknown
};

struct SReceivedRecord
{
    uint64_t sequence = 0;
    int64_t receivedMs = 0; // host time since the start of the run

    // Header fields, as read.
    uint32_t size = 0;
    uint32_t version = 0;
    uint32_t length = 0;
    uint64_t dataPointer = 0;
    uint32_t source = 0;
    uint32_t zero = 0;
    uint32_t command = 0;
    uint32_t format = 0;
    RecordKind kind = RecordKind::Unknown;

    // Media payload (commands 1 and 2).
    uint32_t payloadSize = 0;
    uint32_t payloadVersion = 0;
    uint32_t payloadReserved = 0;
    uint32_t seconds = 0;
    uint16_t milliseconds = 0;
    uint8_t frameType = 0;
    uint8_t frameFlags = 0;
    uint32_t extraLength = 0;
    std::vector<uint8_t> extra; // the first extraLength bytes (at most 128)

    // Log payload (command 64).
    int32_t level = 0;

    // Copied data: frame bytes, log text without its NUL, XML text. Empty
    // for buffer-consumed records (only the pointer matters there).
    std::vector<uint8_t> data;

    // Everything that makes the record malformed; empty when it is sound.
    std::vector<std::string> errors;

    bool Ok() const { return errors.empty(); }
    std::string Text() const { return std::string(data.begin(), data.end()); }
};

const char* KindName(RecordKind kind);

// Checks the record against the host record rules and copies what it
// carries into out. Returns out.Ok(). Never reads past sizeof(SHostRecord)
// of the record nor past length bytes of the data.
bool CheckAndCopyRecord(const SHostRecord* record, SReceivedRecord& out);

} // namespace c3host
