#pragma once
// Reader for the camera's plain-text replies: one "key=value" per line, lines
// separated by CR LF, with error lines ("... [Error 12] ...") mixed in.
// Almost every camera reply handler starts by splitting its body here.

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// Key to value of one reply. Keys are compared exactly (case-sensitive, no
// trimming); a later line with the same key replaces the earlier value.
typedef std::unordered_map<std::string, std::string> KaloResponseMap;

// Splits a NUL-terminated reply body into pairs and error lines, adding to
// both containers without clearing them. Every run of CR and LF ends a line,
// so empty lines never occur and a last line without a line end is read. A
// line holding "[Error " + digits + "]" anywhere goes whole to errorLines (in
// reply order) and never reaches the map; any other line is split at its first
// '=' (no '=': the whole line is the key, the value empty). A null body does
// nothing. The body is only read, never changed.
void ParseKaloResponse(KaloResponseMap& values, std::vector<std::string>& errorLines, char* body);

// The same for a reply that is not known to be NUL-terminated: at most length
// bytes are read, and the text ends early at a NUL. Handlers that receive
// (const char* data, unsigned length) use this one.
void ParseKaloResponse(KaloResponseMap& values, std::vector<std::string>& errorLines,
                       const char* data, std::size_t length);

// Whether ParseKaloResponse(values, errorLines, data, length) would find an
// error line, found without splitting the reply (no allocation).
bool HoldsKaloErrorLine(const char* data, std::size_t length);

// The value for key read like std::stoi in base 10 (leading white space, an
// optional sign, digits up to the first non-digit: "12ab" gives 12). A missing
// key, a value without digits or a number beyond the 32-bit range gives
// defaultValue.
int GetResponseInt(const KaloResponseMap& values, const std::string& key, int defaultValue);

// The value for key, or defaultValue when the key is missing.
std::string GetResponseString(const KaloResponseMap& values, const std::string& key,
                              const std::string& defaultValue);

// As ParseKaloResponse, but each pair goes into groups[prefix] for the first
// entry of prefixes (in list order) with which its line begins; a line that
// begins with none of them is dropped. Error lines are collected as above.
void ParseKaloResponseOrdered(std::map<std::string, KaloResponseMap>& groups,
                              std::vector<std::string>& errorLines, char* body,
                              const std::vector<std::string>& prefixes);
