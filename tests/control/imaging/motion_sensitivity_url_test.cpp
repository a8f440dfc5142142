// The camera's own sensitivity level names go back to it inside update
// URLs: a name with a space, '&', '=' or a control character must stay one
// query value.

#include "control/imaging/MotionUpdateParts.h"

#include <gtest/gtest.h>

namespace
{

TEST(MotionUpdateParts, SensitivityNameIsUrlEncoded)
{
    const struct
    {
        const char* name;
        const char* sent;
    } cases[] = {
        {"High", "&Motion.1.Sensitivity=High"},
        {"Very High", "&Motion.1.Sensitivity=Very%20High"},
        {"A&Motion.1.Enabled=0", "&Motion.1.Sensitivity=A%26Motion.1.Enabled%3d0"},
        {"Low\r\n\x05@Y", "&Motion.1.Sensitivity=Low%0d%0a%05%40Y"},
        {"", "&Motion.1.Sensitivity="},
    };
    for (const auto& c : cases)
    {
        const std::vector<SExplainOption> levels{{10, 1, c.name}};
        EXPECT_EQ(FormatMotionSensitivity(1, 5, levels), c.sent) << c.name;
    }
}

} // namespace
