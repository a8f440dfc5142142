#pragma once
// Lookups between a camera's named levels (motion sensitivities, stream
// quality levels) and the host's numbers. A level holds a number when
// min <= number <= max.

#include "foundation/util/ExplainOptions.h"

#include <string>
#include <vector>

// The name of the first level, in list order, that holds value. When none
// does: the first level's name when value lies below the first level's min,
// otherwise the last level's name. An empty list gives an empty name (the
// lists come from camera replies, so an empty one is tolerated, not assumed
// away).
const std::string& SensitivityNameForValue(const std::vector<SExplainOption>& levels, int value);

// current when no level is named name (exact, case-sensitive). Otherwise the
// first level of that name gives current when it holds it, else its max, so a
// host number survives as long as the camera reports the same level.
int SensitivityValueForName(const std::vector<SExplainOption>& levels, const std::string& name,
                            int current);
