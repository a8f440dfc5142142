/*
 * Checks the translation between level names and numbers in both directions on the levels that
 * ParseExplainOptions makes from a list of names. A number gives the name of its level, and a name
 * gives back the current number if that lies in the level, otherwise the level's top.
 */
#include "control/imaging/SensitivityLevels.h"

#include <gtest/gtest.h>

namespace
{

std::vector<SExplainOption> DefaultLevels()
{
    return ParseExplainOptions("\"Lowest|Low|Medium|High|Highest\"", 1, 10, "|\"");
}

} // namespace

// Values outside 1..10 take the nearest end, so -100 is Lowest and 11 is Highest.
TEST(SensitivityLevels, NameForValueTable)
{
    const std::vector<SExplainOption> levels = DefaultLevels();
    const std::pair<int, const char*> cases[] = {{0, "Lowest"}, {-100, "Lowest"}, {1, "Lowest"}, {3, "Lowest"},
                                                 {4, "Low"},    {5, "Low"},       {7, "Medium"}, {9, "High"},
                                                 {10, "Highest"}, {11, "Highest"}};
    for (const auto& c : cases)
        EXPECT_EQ(SensitivityNameForValue(levels, c.first), c.second) << c.first;
}

// With 7 as the current value, Medium (6 to 7) keeps it, while Low gives its top, 5. Names are
// compared with their case, so "low" is unknown and leaves the current value as it is.
TEST(SensitivityLevels, ValueForNameKeepsCurrentWithinTheLevel)
{
    const std::vector<SExplainOption> levels = DefaultLevels();
    struct SCase
    {
        const char* name;
        int current;
        int expected;
    };
    const SCase cases[] = {{"Lowest", 7, 3}, {"Low", 7, 5},     {"Medium", 7, 7}, {"High", 7, 9},
                           {"Highest", 7, 10}, {"Lowest", 2, 2}, {"Low", 2, 5},    {"low", 2, 2},
                           {"Unknown", -1, -1}};
    for (const SCase& c : cases)
        EXPECT_EQ(SensitivityValueForName(levels, c.name, c.current), c.expected) << c.name << " " << c.current;
}

TEST(SensitivityLevels, GapsAndEmptyListsAreTolerated)
{
    // Levels with a gap between them: a value in the gap is below no first
    // level, so it takes the last level's name.
    const std::vector<SExplainOption> gapped = {{3, 1, "A"}, {10, 8, "B"}};
    EXPECT_EQ(SensitivityNameForValue(gapped, 5), "B");
    const std::vector<SExplainOption> none;
    EXPECT_EQ(SensitivityNameForValue(none, 5), "");
    EXPECT_EQ(SensitivityValueForName(none, "A", 4), 4);
}
