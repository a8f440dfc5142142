#pragma once
// Options written after a '#' in a camera address ("cam#transport=tcp&zoom=config"),
// checked against a table of option definitions. A refused value is kept as the
// sentinel "_invalid_": such a key counts as present but unset.

#include <set>
#include <string>
#include <unordered_map>

// The sentinel value of a key whose given value the definitions refuse.
extern const char* const kInvalidOptionValue; // "_invalid_"

typedef std::unordered_map<std::string, std::string> OptionValueMap;

struct OptionMap
{
    // Unrestricted: every well-formed pair is stored.
    OptionMap();
    // definitions: count texts of a key followed by its allowed values,
    // separated by any of ':', ',', ' ' and '|' (not merged: two adjacent
    // separators give the empty value, which is then allowed); "*" allows
    // every value. A missing table (null, or a null first entry) leaves the
    // map unrestricted; a table with a count of 0 restricts it to nothing. Definitions are matched as given (write them in lower
    // case); a later definition of the same key replaces the earlier one.
    OptionMap(const char* const* definitions, int count);

    OptionValueMap values;
    bool restricted;
    bool invalidSeen; // the last ParseOptions stored "_invalid_" for some key
    std::unordered_map<std::string, std::set<std::string>> allowed;
};

// Result codes of ParseOptions and of the lookup functions.
enum EOptionResult
{
    kOptionsAccepted = 0,      // ParseOptions: no pair refused
    kOptionUnknownKey = 1,     // ParseOptions: the last refused pair had an undefined key
    kOptionValueRefused = 2,   // ParseOptions: the last refused pair had a value not allowed
    kOptionInvalid = 1,        // FindOptionValue: present but "_invalid_"
    kOptionAbsent = 2,         // FindOptionValue: no such key
    kOptionFound = 3,          // FindOptionValue: out receives the value
    kOptionAdded = 4,          // SetOptionValue
    kOptionReplaced = 5,       // SetOptionValue
    kOptionRemoved = 6,        // RemoveOption (0 when absent)
    kOptionNotRemoved = 0
};

// Replaces all values with the pairs of text. Pieces are cut at every '&' and
// '#' (empty pieces skipped); a piece must give exactly a key and a value at
// '=' (runs of '=' merged), else it is ignored. Keys and values are lower-cased
// (ASCII). Returns 0, or the code of the last refused pair (1 or 2).
int ParseOptions(OptionMap& options, const std::string& text);

// "#key=value" for every option whose value is not "_invalid_", keys in sorted
// order so that equal option sets always give equal text; "" when none.
std::string JoinOptions(const OptionMap& options);

// The value, or "" when the key is absent or holds "_invalid_".
std::string GetOptionValue(const OptionValueMap& values, const std::string& key);
// kOptionFound (out receives the value), kOptionInvalid or kOptionAbsent; out
// is unchanged unless the key was found.
int FindOptionValue(const OptionValueMap& values, const std::string& key, std::string& out);
// kOptionReplaced or kOptionAdded. Neither checks definitions nor changes case.
int SetOptionValue(OptionValueMap& values, const std::string& key, const std::string& value);
// kOptionRemoved, or kOptionNotRemoved when the key was absent.
int RemoveOption(OptionValueMap& values, const std::string& key);
