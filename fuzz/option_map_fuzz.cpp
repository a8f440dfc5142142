// Option maps: parsed options are lower case and allowed; the joined text
// parses back to the same options and joins to the same text.
#include "foundation/util/OptionMap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// Each entry is a key, a colon and its comma-separated allowed values; a "*" admits any value for
// that key, which the allowed-value check below has to honour.
const char* const kDefinitions[] = {"transport:tcp, udp, rtsph", "zoom:config,operation", "timestamp:server",
                                    "tunnelport:*", "ptz:relative"};

// Aborting makes the fuzzer keep the input; the text tells which rule broke.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The 5 must equal the number of entries in kDefinitions: change both together. An unrestricted
// map has no definitions and so must accept every key.
OptionMap MakeMap(bool restricted)
{
    return restricted ? OptionMap(kDefinitions, 5) : OptionMap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Bit 0 of the first byte picks the map, the rest is the option text, so the same text can run
    // against both kinds.
    const bool restricted = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    OptionMap options = MakeMap(restricted);
    int result = ParseOptions(options, text);
    Check(result >= 0 && result <= 2, "result code");
    Check(restricted || result == 0, "unrestricted maps refuse nothing");

    bool anyInvalid = false;
    for (const auto& pair : options.values)
    {
        // A separator left inside a key or value would make the joined text split differently when
        // it is parsed again.
        for (const std::string* s : {&pair.first, &pair.second})
        {
            Check(s->find_first_of("&#=") == std::string::npos, "no separators stored");
            for (char c : *s)
                Check(!(c >= 'A' && c <= 'Z'), "stored lower case");
        }
        if (pair.second == kInvalidOptionValue)
            anyInvalid = true;
        if (restricted)
        {
            // The sentinel passes beside the allowed values because a refused value stays in the
            // map under its key.
            auto definition = options.allowed.find(pair.first);
            Check(definition != options.allowed.end(), "only defined keys");
            Check(pair.second == kInvalidOptionValue || definition->second.count(pair.second) != 0 ||
                      definition->second.count("*") != 0,
                  "only allowed values");
        }
    }
    std::string scratch;
    // In the restricted map only a refusal (or "_invalid_" given for the
    // any-value key) stores the sentinel.
    Check(!anyInvalid || !restricted || options.invalidSeen ||
              FindOptionValue(options.values, "tunnelport", scratch) == kOptionInvalid,
          "a refused value sets invalidSeen");

    const std::string joined = JoinOptions(options);
    Check(joined.empty() || joined[0] == '#', "joined text starts with #");

    // A fresh map of the same kind, so that nothing left from the first parse can hide an option
    // lost in the joined text.
    OptionMap again = MakeMap(restricted);
    Check(ParseOptions(again, joined) == 0, "joined text is accepted");
    Check(!again.invalidSeen, "joined text holds no refused value");
    // Counts the pairs that must survive. With three stored pairs, one of them the sentinel, kept
    // is 2 and the second map must hold exactly two.
    std::size_t kept = 0;
    for (const auto& pair : options.values)
    {
        if (pair.second == kInvalidOptionValue)
            continue;
        ++kept;
        auto it = again.values.find(pair.first);
        Check(it != again.values.end() && it->second == pair.second, "option survives join and parse");
    }
    Check(again.values.size() == kept, "nothing added by join and parse");
    Check(JoinOptions(again) == joined, "join is stable");

    std::string out = "x";
    for (const auto& pair : options.values)
    {
        // Refused keys are looked up too: they must report kOptionInvalid rather than not found,
        // and GetOptionValue must turn the sentinel into an empty string.
        int found = FindOptionValue(options.values, pair.first, out);
        Check(found == (pair.second == kInvalidOptionValue ? kOptionInvalid : kOptionFound), "lookup agrees");
        Check(GetOptionValue(options.values, pair.first) ==
                  (pair.second == kInvalidOptionValue ? std::string() : pair.second),
              "get agrees");
    }
    return 0;
}
