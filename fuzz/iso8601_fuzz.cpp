// ISO 8601 reader: whatever it accepts prints back (extended and basic form,
// microseconds) and reads back to the same time; short inputs are accepted
// exactly when the reference regular expression matches the whole text.
#include "foundation/util/TimeUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace
{

void Check(bool condition, const char* what, const std::string& text)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s for \"%s\"\n", what, text.c_str());
        std::abort();
    }
}

const std::regex& Reference()
{
    static const std::regex pattern(
        "([0-9]{4}|[0-9]{2})-?(1[0-2]|0[1-9])-?(3[01]|0[1-9]|[12][0-9])[T|_| ](2[0-3]|[01][0-9]):?([0-5][0-9]):?"
        "([0-5][0-9])(\\.[0-9]+)?(Z|[+-](?:2[0-3]|[01][0-9])(?::?(?:[0-5][0-9]))?)",
        std::regex::ECMAScript);
    return pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const SIso8601Result parsed = ParseIso8601(text);

    // The reference regex recurses per character: keep its inputs short.
    if (size <= 64)
    {
        std::smatch groups;
        const bool shaped = std::regex_match(text, groups, Reference());
        if (!shaped)
            Check(!parsed.ok, "accepted text the pattern refuses", text);
        else if (!parsed.ok)
        {
            // A matching text is refused only for a date that does not exist
            // or a time beyond 64-bit nanoseconds (after April 2262).
            int year = std::atoi(groups[1].str().c_str());
            if (year <= 99)
                year += year < 70 ? 2000 : 1900;
            const int month = std::atoi(groups[2].str().c_str());
            const int day = std::atoi(groups[3].str().c_str());
            const bool lastSecondOf1969 = year == 1969 && month == 12 && day == 31 &&
                                          groups[4].str() == "23" && groups[5].str() == "59" &&
                                          groups[6].str() == "59";
            const bool noSuchDate = MakeUtcTimeFromFields(year, month, day, 0, 0, 0) == -1 && !lastSecondOf1969;
            Check(noSuchDate || year >= 2262, "refused a well-formed existing time", text);
        }
    }
    if (!parsed.ok)
        return 0;

    Check(parsed.nanoseconds % 1000 == 0, "finer than microseconds", text);
    SIso8601Options options;
    options.time = parsed.nanoseconds;
    options.fraction = 2;
    for (const bool extended : {true, false})
    {
        options.extended = extended;
        const std::string printed = FormatIso8601(options);
        const SIso8601Result again = ParseIso8601(printed);
        Check(again.ok, "printed form does not parse", printed);
        Check(again.nanoseconds == parsed.nanoseconds, "printed form reads back differently", printed);
    }
    const std::string seconds = FormatTimeText(parsed.nanoseconds);
    const SIso8601Result whole = ParseIso8601(seconds);
    Check(whole.ok, "whole-second form does not parse", seconds);
    Check(whole.nanoseconds <= parsed.nanoseconds && parsed.nanoseconds - whole.nanoseconds < 1000000000,
          "whole-second form is not the floor", seconds);
    return 0;
}
