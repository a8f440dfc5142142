/*
 * Turns the key and value pairs of a motion explain reply into a configuration object.
 * ParseMotionExplain settles the enabled state, then the region count, then reads the regions as
 * rectangles or as bitmasks, and last lets enabled regions stand in for a missing enabling key.
 * The readers build key names from a region number and a table of suffixes; an absent key leaves
 * the field's default, so partial replies still parse.
 */
#include "control/imaging/CameraMotion.h"

#include "foundation/util/IntegerText.h"

#include <climits>
#include <stdexcept>

namespace
{

const char* const kLevelDelimiters = "|\"";

// Looks at the first character alone, so "10" reads as on here, while GetFlagState reports 2 for
// the same text.
bool FirstIsOne(const std::string& value)
{
    // An empty value counts as off.
    return !value.empty() && value[0] == '1';
}

// The pointer refers into reply and stays usable as long as the map keeps that entry; null tells a
// missing key from an empty value.
const std::string* Find(const KaloResponseMap& reply, const std::string& key)
{
    KaloResponseMap::const_iterator it = reply.find(key);
    return it == reply.end() ? nullptr : &it->second;
}

// Splits at every '|', ',' and '"', empty pieces counted.
std::vector<std::string> SplitWindow(const std::string& text)
{
    // Starting with one piece means the result is never empty: an empty text gives one empty
    // piece, and "0|0|640|" gives four, the last one empty.
    std::vector<std::string> pieces(1);
    for (char c : text)
    {
        if (c == '|' || c == ',' || c == '"')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

enum ESuffix
{
    kAction,
    kEnabled,
    kHysteresis,
    kImageSourceId,
    kMask,
    kSensitivity,
    kStatus,
    kMaskValid,
    kSensitivityValid
};

struct SSuffix
{
    ESuffix id;
    const char* text;
};

const SSuffix kMaskSuffixes[] = {{kAction, ".Action"},           {kEnabled, ".Enabled"},
                                 {kHysteresis, ".Hysteresis"},   {kImageSourceId, ".ImageSourceId"},
                                 {kMask, ".Mask"},               {kSensitivity, ".Sensitivity"},
                                 {kStatus, ".Status"},           {kMaskValid, ".Mask.Valid"},
                                 {kSensitivityValid, ".Sensitivity.Valid"}};

const SSuffix kWindowSuffixes[] = {{kEnabled, ".Enabled"},         {kImageSourceId, ".ImageSourceId"},
                                   {kMask, ".Mask"},               {kSensitivity, ".Sensitivity"},
                                   {kStatus, ".Status"},           {kSensitivityValid, ".Sensitivity.Valid"}};

// count must not be negative, since the cast in reserve would turn it into a huge size;
// ParseMotionExplain rejects negative counts and caps large ones first. A region without keys is
// still returned, with its defaults.
std::vector<SCameraMotionWindow> ReadWindows(const KaloResponseMap& reply, int count)
{
    std::vector<SCameraMotionWindow> regions;
    regions.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n)
    {
        SCameraMotionWindow region;
        region.regionNumber = n;
        const std::string prefix = "Motion." + std::to_string(n);
        for (const SSuffix& suffix : kWindowSuffixes)
        {
            const std::string* value = Find(reply, prefix + suffix.text);
            if (value == nullptr)
                continue;
            switch (suffix.id)
            {
            case kEnabled: region.enabled = FirstIsOne(*value); break;
            case kStatus: region.status = FirstIsOne(*value); break;
            case kImageSourceId: region.imageSourceId = TextToIntOr(*value, -1); break;
            case kSensitivity: region.sensitivity = *value; break;
            case kMask:
            {
                std::vector<std::string> pieces = SplitWindow(*value);
                // With exactly four pieces an unreadable number falls back by itself: "10|20||400"
                // gives 10, 20, 1920 and 400. Another number of pieces discards the whole text and
                // takes 0, 0, 1920 and 1080.
                if (pieces.size() == 4)
                {
                    region.left = TextToIntOr(pieces[0], 0);
                    region.top = TextToIntOr(pieces[1], 0);
                    region.right = TextToIntOr(pieces[2], 1920);
                    region.bottom = TextToIntOr(pieces[3], 1080);
                }
                else
                {
                    region.left = 0;
                    region.top = 0;
                    region.right = 1920;
                    region.bottom = 1080;
                }
                break;
            }
            case kSensitivityValid:
                ParseExplainOptions(region.sensitivityLevels, *value, 1, 100, kLevelDelimiters);
                break;
            default: break;
            }
        }
        regions.push_back(region);
    }
    return regions;
}

std::vector<SCameraMotionMask> ReadMasks(const KaloResponseMap& reply, int count, int imageSource, bool perSource)
{
    std::vector<SCameraMotionMask> regions;
    regions.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n)
    {
        SCameraMotionMask region;
        region.regionNumber = n;
        const std::string prefix = "Motion." + std::to_string(n);
        if (perSource)
        {
            // The source is read ahead of the other keys so that a region of another source is
            // dropped before they are looked up. A missing or unreadable value counts as -1.
            const std::string* source = Find(reply, prefix + ".ImageSourceId");
            if (source != nullptr)
                region.imageSourceId = TextToIntOr(*source, -1);
            if (region.imageSourceId != imageSource)
                continue;
            region.sourceRegion = n;
        }
        bool found = false;
        for (const SSuffix& suffix : kMaskSuffixes)
        {
            // The source key was read above; skipping it keeps it from setting found, so a region
            // with that key alone is left out.
            if (perSource && suffix.id == kImageSourceId)
                continue;
            const std::string* value = Find(reply, prefix + suffix.text);
            if (value == nullptr)
                continue;
            found = true;
            switch (suffix.id)
            {
            case kAction: region.action = TextToIntOr(*value, -1); break;
            case kEnabled: region.enabled = FirstIsOne(*value); break;
            case kHysteresis: region.hysteresis = TextToIntOr(*value, -1); break;
            case kImageSourceId: region.imageSourceId = TextToIntOr(*value, -1); break;
            case kMask: region.mask = *value; break;
            case kSensitivity: region.sensitivity = *value; break;
            case kStatus: region.status = FirstIsOne(*value); break;
            case kMaskValid: region.sizeRange = ParseMaskSizeRange(*value); break;
            case kSensitivityValid:
                ParseExplainOptions(region.sensitivityLevels, *value, 1, 10, kLevelDelimiters);
                break;
            }
        }
        // Numbers stay as in the reply: if regions 1 and 3 match, the result holds regionNumber 1
        // and 3.
        if (perSource && !found)
            continue;
        regions.push_back(region);
    }
    return regions;
}

} // namespace

const std::vector<SExplainOption>& DefaultMotionLevels()
{
    // Built once, on the first call, and kept until the program ends, so the reference may be
    // held; a default constructed region copies the list.
    static const std::vector<SExplainOption> levels =
        ParseExplainOptions("\"Lowest|Low|Medium|High|Highest\"", 1, 10, kLevelDelimiters);
    return levels;
}

int GetFlagState(const KaloResponseMap& reply, const std::string& key)
{
    const std::string* value = Find(reply, key);
    if (value == nullptr)
        return 0;
    return *value == "1" ? 1 : 2;
}

int TextToIntOr(const std::string& text, int fallback)
{
    // The result of ReadInteger is not checked: value already holds the fallback and keeps it when
    // no number in range is read.
    int value = fallback;
    ReadInteger(text, kLeadingInt32, value);
    return value;
}

uint32_t TextToUInt32Or(const std::string& text, uint32_t fallback)
{
    uint32_t value = fallback;
    ReadInteger(text, LeadingIntegerRules(0, UINT32_MAX), value);
    return value;
}

SCameraMotionConfig ParseMotionExplain(const KaloResponseMap& reply, const std::vector<std::string>&,
                                       int imageSource, bool perSource)
{
    return ParseMotionExplain(reply, imageSource, perSource);
}

SCameraMotionConfig ParseMotionExplain(const KaloResponseMap& reply, int imageSource, bool perSource)
{
    const std::string* valid = Find(reply, "Motion.1.Mask.Valid");
    const bool windowForm = valid != nullptr && *valid == "Bitmask";

    SCameraMotionConfig config;
    config.enabledState = GetFlagState(reply, "Motion.Enabled");
    config.enabled = config.enabledState == 1;
    if (perSource)
    {
        const std::string key = "Motion.ImageSourceId." + std::to_string(imageSource) + ".Enabled";
        if (Find(reply, key) == nullptr)
        {
            // enabledState keeps the value from "Motion.Enabled" here, and sourceKeyMissing lets
            // the check at the end decide from the regions.
            config.enabled = false;
            config.sourceKeyMissing = true;
        }
        else
        {
            config.enabledState = GetFlagState(reply, key);
            config.enabled = config.enabledState == 1;
        }
    }

    const std::string* countText = Find(reply, "Motion.Count");
    // A missing and an unreadable count both become -1 and are refused; 0 is accepted and gives an
    // empty region list.
    const int count = countText == nullptr ? -1 : TextToIntOr(*countText, -1);
    if (count < 0)
        throw std::invalid_argument("region count not found in explain motion response");
    const int bounded = count > kMaxMotionRegions ? kMaxMotionRegions : count;

    bool anyEnabled = false;
    if (windowForm)
    {
        std::vector<SCameraMotionWindow> windows = ReadWindows(reply, bounded);
        for (const SCameraMotionWindow& w : windows)
            anyEnabled = anyEnabled || w.enabled;
        config.regions = windows;
    }
    else
    {
        std::vector<SCameraMotionMask> masks = ReadMasks(reply, bounded, imageSource, perSource);
        for (const SCameraMotionMask& m : masks)
            anyEnabled = anyEnabled || m.enabled;
        config.regions = masks;
    }
    // A present key wins over the regions: "Motion.Enabled" with "0" gives state 2, and an enabled
    // region does not switch it on. With the key missing the state is 0, and one enabled region
    // makes enabled true.
    if ((config.enabledState == 0 || config.sourceKeyMissing) && anyEnabled)
        config.enabled = true;
    return config;
}
