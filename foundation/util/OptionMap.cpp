/*
 * Parses option text into a key/value map, checks it against an optional table of allowed values
 * and writes it back as text. The constructor reads the table once; ParseOptions replaces the
 * values at each call and keeps the table. A refused value is stored as a sentinel text, which the
 * lookup and join functions compare against to treat the key as unset. The set and remove
 * functions work on the bare value map and so bypass the table.
 */
#include "foundation/util/OptionMap.h"

#include <algorithm>
#include <vector>

const char* const kInvalidOptionValue = "_invalid_";

namespace
{

// Cuts text at every character of separators, keeping empty pieces.
std::vector<std::string> SplitKeepEmpty(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t at = text.find_first_of(separators, start);
        if (at == std::string::npos)
        {
            // After a trailing separator start equals text.size(), which the substring constructor
            // accepts: "a:" yields "a" and "".
            pieces.emplace_back(text, start);
            return pieces;
        }
        pieces.emplace_back(text, start, at - start);
        start = at + 1;
    }
}

// Cuts a piece at '=' with runs of '=' merged; true when it gives exactly a
// key and a value ("k=" and "=v" do, "a=b=c" and "novalue" do not).
bool SplitOptionPair(const std::string& piece, std::string& key, std::string& value)
{
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos)
        return false;
    // In "k==v" eq is 1 and the value starts at 3; in "k=" nothing follows, so the value is empty.
    std::size_t valueStart = piece.find_first_not_of('=', eq);
    if (valueStart == std::string::npos)
        valueStart = piece.size();
    // An '=' right after the value also refuses the piece: "a=b=" fails here, while "a==" passes
    // with an empty value.
    if (piece.find('=', valueStart) != std::string::npos)
        return false;
    key.assign(piece, 0, eq);
    value.assign(piece, valueStart, std::string::npos);
    return true;
}

void LowerAscii(std::string& text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

} // namespace

OptionMap::OptionMap() : restricted(false), invalidSeen(false)
{
}

OptionMap::OptionMap(const char* const* definitions, int count) : restricted(false), invalidSeen(false)
{
    if (definitions == nullptr)
        return;
    // A table that is given but empty allows nothing (its entries are not read).
    if (count > 0 && definitions[0] == nullptr)
        return;
    // Set before the loop, so a table whose entries are all skipped still restricts the map.
    restricted = true;
    for (int i = 0; i < count; ++i)
    {
        if (definitions[i] == nullptr)
            continue;
        std::vector<std::string> tokens = SplitKeepEmpty(definitions[i], ":, |");
        if (tokens.size() < 2)
            continue;
        allowed[tokens[0]] = std::set<std::string>(tokens.begin() + 1, tokens.end());
    }
}

int ParseOptions(OptionMap& options, const std::string& text)
{
    // Cleared before the empty-text return, so options of an earlier call do not survive an empty
    // text.
    options.values.clear();
    options.invalidSeen = false;
    int result = kOptionsAccepted;
    if (text.empty())
        return result;

    std::string key;
    std::string value;
    for (const std::string& piece : SplitKeepEmpty(text, "&#"))
    {
        if (!SplitOptionPair(piece, key, value))
            continue;
        LowerAscii(key);
        LowerAscii(value);
        if (options.restricted)
        {
            auto definition = options.allowed.find(key);
            if (definition == options.allowed.end())
            {
                // An unknown key leaves no entry in values, unlike a refused value, which leaves
                // the sentinel.
                result = kOptionUnknownKey;
                continue;
            }
            const std::set<std::string>& allowedValues = definition->second;
            if (allowedValues.count(value) == 0 && allowedValues.count("*") == 0)
            {
                // Overwrites a value accepted earlier for the same key. A later accepted pair
                // overwrites the sentinel in turn, but invalidSeen stays true.
                options.values[key] = kInvalidOptionValue;
                options.invalidSeen = true;
                result = kOptionValueRefused;
                continue;
            }
        }
        options.values[key] = value;
    }
    return result;
}

std::string JoinOptions(const OptionMap& options)
{
    // Pointers spare copying the strings; they stay valid because the map is not changed here.
    std::vector<const OptionValueMap::value_type*> entries;
    entries.reserve(options.values.size());
    for (const OptionValueMap::value_type& entry : options.values)
    {
        if (entry.second != kInvalidOptionValue)
            entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const OptionValueMap::value_type* a, const OptionValueMap::value_type* b) {
                  return a->first < b->first;
              });
    std::string text;
    for (const OptionValueMap::value_type* entry : entries)
    {
        text += '#';
        text += entry->first;
        text += '=';
        text += entry->second;
    }
    return text;
}

std::string GetOptionValue(const OptionValueMap& values, const std::string& key)
{
    OptionValueMap::const_iterator it = values.find(key);
    if (it == values.end() || it->second == kInvalidOptionValue)
        return std::string();
    return it->second;
}

int FindOptionValue(const OptionValueMap& values, const std::string& key, std::string& out)
{
    OptionValueMap::const_iterator it = values.find(key);
    if (it == values.end())
        return kOptionAbsent;
    if (it->second == kInvalidOptionValue)
        return kOptionInvalid;
    out = it->second;
    return kOptionFound;
}

int SetOptionValue(OptionValueMap& values, const std::string& key, const std::string& value)
{
    // insert leaves an existing entry alone and returns its position, so one lookup serves both
    // the add and the replace.
    auto inserted = values.insert(OptionValueMap::value_type(key, value));
    if (inserted.second)
        return kOptionAdded;
    inserted.first->second = value;
    return kOptionReplaced;
}

int RemoveOption(OptionValueMap& values, const std::string& key)
{
    return values.erase(key) != 0 ? kOptionRemoved : kOptionNotRemoved;
}
