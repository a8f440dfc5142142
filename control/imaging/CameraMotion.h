#pragma once
// The camera's own motion configuration as its motion explain reply
// ("Kalo/element.cgi?action=explain&group=Motion") describes it: regions
// numbered from 1, either rectangles in image pixels (window form) or
// bitmasks over a grid of cells (mask form).

#include "control/imaging/MotionMask.h"
#include "foundation/util/ExplainOptions.h"
#include "foundation/util/KaloResponse.h"

#include <boost/variant.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Most motion regions read from one reply; a larger "Motion.Count" is read
// as this many.
constexpr int kMaxMotionRegions = 64;

// The levels a region has before its ".Sensitivity.Valid" is read:
// "Lowest|Low|Medium|High|Highest" over 1..10.
const std::vector<SExplainOption>& DefaultMotionLevels();

struct SCameraMotionWindow
{
    SCameraMotionWindow() = default;
    SCameraMotionWindow(int number, bool on, int source, const std::vector<SExplainOption>& levels,
                        const std::string& level, int l, int t, int r, int b, bool stat)
        : regionNumber(number), enabled(on), imageSourceId(source), sensitivityLevels(levels),
          sensitivity(level), left(l), top(t), right(r), bottom(b), status(stat)
    {
    }
    int regionNumber = 0;
    bool enabled = false;
    int imageSourceId = -1;
    std::vector<SExplainOption> sensitivityLevels = DefaultMotionLevels();
    std::string sensitivity;
    int left = 0;
    int top = 0;
    int right = 1;
    int bottom = 1;
    bool status = false;
};

struct SCameraMotionMask
{
    SCameraMotionMask() = default;
    SCameraMotionMask(int number, bool on, int act, int hyst, int source,
                      const std::vector<SExplainOption>& levels, const std::string& level,
                      const SMaskSizeRange& range, const std::string& maskText, bool stat, int srcRegion)
        : regionNumber(number), enabled(on), action(act), hysteresis(hyst), imageSourceId(source),
          sensitivityLevels(levels), sensitivity(level), sizeRange(range), mask(maskText), status(stat),
          sourceRegion(srcRegion)
    {
    }
    int regionNumber = 0;
    bool enabled = false;
    int action = -1;
    int hysteresis = -1;
    int imageSourceId = -1;
    std::vector<SExplainOption> sensitivityLevels = DefaultMotionLevels();
    std::string sensitivity;
    SMaskSizeRange sizeRange;
    std::string mask;
    bool status = false;
    int sourceRegion = -1;
};

// Index 0 window form, index 1 mask form.
typedef boost::variant<std::vector<SCameraMotionWindow>, std::vector<SCameraMotionMask>> CameraMotionRegions;

struct SCameraMotionConfig
{
    SCameraMotionConfig() = default;
    SCameraMotionConfig(int state, bool on, const std::vector<SCameraMotionWindow>& windows)
        : enabledState(state), enabled(on), regions(windows)
    {
    }
    SCameraMotionConfig(int state, bool on, const std::vector<SCameraMotionMask>& masks)
        : enabledState(state), enabled(on), regions(masks)
    {
    }
    // 1 for the mask form, 0 for the window form.
    int Form() const { return regions.which(); }
    const std::vector<SCameraMotionWindow>* Windows() const
    {
        return boost::get<std::vector<SCameraMotionWindow>>(&regions);
    }
    const std::vector<SCameraMotionMask>* Masks() const
    {
        return boost::get<std::vector<SCameraMotionMask>>(&regions);
    }

    // 0 the enabling key is missing, 1 its value is "1", 2 any other value.
    int enabledState = 0;
    bool enabled = false;
    CameraMotionRegions regions;
    bool sourceKeyMissing = false;
};

// 0 when key is missing, 1 when its value is exactly "1", 2 otherwise.
int GetFlagState(const KaloResponseMap& reply, const std::string& key);

// The leading decimal number of text, or fallback when there is none or it
// lies outside the signed (unsigned) 32-bit range.
int TextToIntOr(const std::string& text, int fallback);
uint32_t TextToUInt32Or(const std::string& text, uint32_t fallback);

// Reads the Motion explain reply. Throws std::invalid_argument("region count
// not found in explain motion response") when "Motion.Count" is missing or
// negative, and passes on "failed to parse range" from the level lists. The
// error lines are not looked at. perSource selects the mask regions of one
// image source by their ".ImageSourceId" keys.
SCameraMotionConfig ParseMotionExplain(const KaloResponseMap& reply, const std::vector<std::string>& errorLines,
                                       int imageSource, bool perSource);
SCameraMotionConfig ParseMotionExplain(const KaloResponseMap& reply, int imageSource, bool perSource);
