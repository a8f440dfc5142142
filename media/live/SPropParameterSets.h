#pragma once
// Splitting of an SDP parameter-set attribute ("sprop-parameter-sets",
// "sprop-vps", "sprop-sps", "sprop-pps"): comma-separated Base64 records,
// each one NAL unit without start code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SPropRecord
{
    std::vector<uint8_t> bytes; // empty for an empty or undecodable piece
};

// Bounds on what an SDP attribute may bring: longer texts or more records are
// refused as a whole.
constexpr std::size_t kSPropTextMax = 16384;
constexpr std::size_t kSPropRecordsMax = 64;

// Splits length characters of text at every comma and decodes each piece
// (trailing zero bytes trimmed). Every piece gives one record, in order; an
// empty piece or one with characters outside Base64 gives an empty record.
// Returns false, with records empty, for a null text, a text longer than
// kSPropTextMax or more than kSPropRecordsMax pieces.
bool parseSPropParameterSets(const char* text, std::size_t length, std::vector<SPropRecord>& records);

// The same for a whole string; an unsplittable text gives no records.
std::vector<SPropRecord> parseSPropParameterSets(const std::string& text);
