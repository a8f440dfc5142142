/*
 * Both lookups walk the level list front to back and stop at the first hit, so with overlapping
 * ranges or repeated names list order decides.
 */
#include "control/imaging/SensitivityLevels.h"

namespace
{

bool Holds(const SExplainOption& level, int value)
{
    return level.min <= value && value <= level.max;
}

} // namespace

const std::string& SensitivityNameForValue(const std::vector<SExplainOption>& levels, int value)
{
    // Static because the function returns a reference, which must outlive the call when the list
    // is empty.
    static const std::string kNoName;
    if (levels.empty())
        return kNoName;
    for (const SExplainOption& level : levels)
    {
        if (Holds(level, value))
            return level.name;
    }
    if (value < levels.front().min)
        return levels.front().name;
    return levels.back().name;
}

int SensitivityValueForName(const std::vector<SExplainOption>& levels, const std::string& name,
                            int current)
{
    for (const SExplainOption& level : levels)
    {
        if (level.name == name)
            return Holds(level, current) ? current : level.max;
    }
    return current;
}
