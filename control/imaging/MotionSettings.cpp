/*
 * Carries motion settings between the camera's configuration, the host's values and the attributes
 * of a Channel element. The camera functions rescale or re-encode the enabled regions; the XML
 * pair stores and restores the result. The writer chooses between masks and windows by the
 * variant's type, the reader by the Mask or MotionWindows attribute on the channel, so both sides
 * have to keep those names in step. The sensitivity levels are not stored, and after a read they
 * are the defaults.
 */
#include "control/imaging/MotionSettings.h"

#include "control/imaging/SensitivityLevels.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <cmath>

namespace
{

// A number attribute: valid when StringToNumber reads it and it fits 32 bits.
int IntAttribute(const TiXmlElement* element, const char* name, int fallback)
{
    int value = fallback;
    ReadIntegerAttribute(element, name, kLeadingInt32, value);
    return value;
}

void SetInt(TiXmlElement* element, const char* name, int value)
{
    element->SetAttribute(name, std::to_string(value));
}

// The first mask goes on the channel itself and the others into Motion children, the layout
// ReadMotionSettingsXml expects. Cell size and pitch are written once for all of them.
void WriteMasks(const SMotionMaskSettings& settings, TiXmlElement* channel)
{
    if (settings.masks.empty())
        return;
    SetInt(channel, "MaskWidth", settings.maskWidth);
    SetInt(channel, "MaskHeight", settings.maskHeight);
    SetInt(channel, "MaskPitch", settings.maskPitch);
    channel->SetAttribute("Mask", settings.masks[0].mask);
    SetInt(channel, "Sensitivity", settings.masks[0].sensitivity);

    TiXmlElement options("MotionOptions");
    SetInt(&options, "MaskWindows", settings.windowCount);
    TiXmlElement option("Option");
    option.SetAttribute("Name", "Sensitivity");
    option.SetAttribute("Min", "1");
    option.SetAttribute("Max", "10");
    options.InsertEndChild(option);
    // InsertEndChild adds a copy, so options must already hold its Option child before this call.
    channel->InsertEndChild(options);

    for (std::size_t i = 1; i < settings.masks.size(); ++i)
    {
        TiXmlElement motion("Motion");
        motion.SetAttribute("Mask", settings.masks[i].mask);
        SetInt(&motion, "Sensitivity", settings.masks[i].sensitivity);
        channel->InsertEndChild(motion);
    }
}

void WriteWindows(const SMotionWindowSettings& settings, TiXmlElement* channel)
{
    if (settings.windows.empty())
        return;
    SetInt(channel, "MotionWindows", settings.windowCount);
    channel->SetAttribute("MotionIncludeOnly", "1");
    for (const SMotionWindow& w : settings.windows)
    {
        TiXmlElement motion("Motion");
        SetInt(&motion, "Left", w.left);
        SetInt(&motion, "Top", w.top);
        SetInt(&motion, "Right", w.right);
        SetInt(&motion, "Bottom", w.bottom);
        motion.SetAttribute("Exclude", "0");
        motion.SetAttribute("Percentage", "0");
        SetInt(&motion, "Sensitivity", w.sensitivity);
        channel->InsertEndChild(motion);
    }
}

// The host's number survives when it still names the camera's level.
int RegionSensitivity(const std::vector<SExplainOption>& levels, const std::string& name, int fallback,
                      const std::vector<int>& hostValues, std::size_t position)
{
    // If 6 and 7 both name the camera's level, a host 6 stays 6 instead of becoming the one number
    // the lookup by name gives. A position past the end of hostValues, or an empty level list,
    // goes straight to that lookup.
    if (position < hostValues.size() && !levels.empty() &&
        SensitivityNameForValue(levels, hostValues[position]) == name)
        return hostValues[position];
    return SensitivityValueForName(levels, name, fallback);
}

// Camera pixels to ten-thousandths, kept within 0..10000. An image size not
// yet known (0) gives 0.
int ToHostUnits(int pixels, uint16_t extent)
{
    if (extent == 0)
        return 0;
    // Adding 0.5 before the cut rounds to the nearest: 100 of 640 pixels is 1562.5, which becomes
    // 1563. The limits are tested on the double, because a huge value would not fit the int cast.
    double value = std::trunc(static_cast<double>(pixels) / extent * 10000.0 + 0.5);
    if (!(value >= 0.0))
        return 0;
    return value > 10000.0 ? 10000 : static_cast<int>(value);
}

// Rounded up so that the cells cover the whole extent: 1080 over 32 cells is 33.75, so 34. cells
// must not be 0; CameraMasksToSettings returns early for such a grid.
int CeilDiv(uint16_t extent, int cells)
{
    return static_cast<int>(std::ceil(static_cast<double>(extent) / cells));
}

} // namespace

void WriteMotionSettingsXml(const MotionSettings& settings, TiXmlElement* channel)
{
    if (channel == nullptr)
        return;
    if (const SMotionMaskSettings* masks = boost::get<SMotionMaskSettings>(&settings))
        WriteMasks(*masks, channel);
    else if (const SMotionWindowSettings* windows = boost::get<SMotionWindowSettings>(&settings))
        WriteWindows(*windows, channel);
}

MotionSettings ReadMotionSettingsXml(const TiXmlElement* channel)
{
    if (channel == nullptr)
        return SMotionMaskSettings();
    // Tested first, so a channel with both attributes is read as masks. windowCount is not read
    // back in this form and keeps its default of 3.
    if (channel->Attribute("Mask") != nullptr)
    {
        SMotionMaskSettings settings;
        // A missing attribute keeps the struct's 0, while one that is present but unreadable gives
        // 40. Height and pitch follow the same pattern with their own fallbacks.
        if (channel->Attribute("MaskWidth") != nullptr)
            settings.maskWidth = IntAttribute(channel, "MaskWidth", 40);
        if (channel->Attribute("MaskHeight") != nullptr)
            settings.maskHeight = IntAttribute(channel, "MaskHeight", 30);
        if (channel->Attribute("MaskPitch") != nullptr)
            settings.maskPitch = IntAttribute(channel, "MaskPitch", 4);
        settings.masks.emplace_back(channel->Attribute("Mask"), IntAttribute(channel, "Sensitivity", 7));
        // The channel's own mask already takes one of the kMaxMotionRegions places; a Motion
        // element without a mask takes none.
        for (const TiXmlElement* motion = channel->FirstChildElement("Motion");
             motion != nullptr && settings.masks.size() < static_cast<std::size_t>(kMaxMotionRegions);
             motion = motion->NextSiblingElement("Motion"))
        {
            const char* mask = motion->Attribute("Mask");
            if (mask != nullptr)
                settings.masks.emplace_back(mask, IntAttribute(motion, "Sensitivity", 7));
        }
        return settings;
    }
    if (channel->Attribute("MotionWindows") != nullptr)
    {
        SMotionWindowSettings settings;
        settings.windowCount = IntAttribute(channel, "MotionWindows", 4);
        for (const TiXmlElement* motion = channel->FirstChildElement("Motion");
             motion != nullptr && settings.windows.size() < static_cast<std::size_t>(kMaxMotionRegions);
             motion = motion->NextSiblingElement("Motion"))
        {
            // A rectangle needs all four edges to be present. The fallbacks below serve edges that
            // are there but unreadable, and they widen the window to the image border on that
            // side.
            if (motion->Attribute("Left") == nullptr || motion->Attribute("Top") == nullptr ||
                motion->Attribute("Right") == nullptr || motion->Attribute("Bottom") == nullptr)
                continue;
            SMotionWindow w;
            w.sensitivity = IntAttribute(motion, "Sensitivity", 7);
            w.left = IntAttribute(motion, "Left", 0);
            w.top = IntAttribute(motion, "Top", 0);
            w.right = IntAttribute(motion, "Right", 10000);
            w.bottom = IntAttribute(motion, "Bottom", 10000);
            settings.windows.push_back(w);
        }
        return settings;
    }
    return SMotionMaskSettings();
}

MotionSettings CameraMotionToSettings(const SCameraMotionConfig& camera, const uint16_t imageSize[2],
                                      const std::vector<int>& hostValues, bool rotated)
{
    // The rotation matters to masks only; window edges are scaled with imageSize as given.
    if (const std::vector<SCameraMotionMask>* masks = camera.Masks())
        return CameraMasksToSettings(*masks, imageSize, hostValues, rotated);

    SMotionWindowSettings settings;
    const std::vector<SCameraMotionWindow>* regions = camera.Windows();
    if (regions == nullptr || regions->empty())
        return settings;
    // Disabled regions count here, so windowCount can exceed the number of windows in the list.
    // The levels come from the first region even if it is disabled.
    settings.windowCount = static_cast<int>(regions->size());
    settings.sensitivityLevels = regions->front().sensitivityLevels;
    for (const SCameraMotionWindow& region : *regions)
    {
        if (!region.enabled)
            continue;
        SMotionWindow w;
        // The position counts the enabled regions: with the first region disabled, the second one
        // takes hostValues[0].
        w.sensitivity = RegionSensitivity(region.sensitivityLevels, region.sensitivity, 2, hostValues,
                                          settings.windows.size());
        w.left = ToHostUnits(region.left, imageSize[0]);
        w.top = ToHostUnits(region.top, imageSize[1]);
        w.right = ToHostUnits(region.right, imageSize[0]);
        w.bottom = ToHostUnits(region.bottom, imageSize[1]);
        settings.windows.push_back(w);
    }
    return settings;
}

MotionSettings CameraMasksToSettings(const std::vector<SCameraMotionMask>& regions, const uint16_t imageSize[2],
                                     const std::vector<int>& hostValues, bool rotated)
{
    if (regions.empty())
        return SMotionMaskSettings();
    // The first region sets the cell size and pitch for the whole result, so its text is parsed,
    // and can throw, even when it is disabled. Other disabled regions are skipped unread.
    const SMotionMaskGrid first = ParseMotionMask(regions.front().mask, regions.front().sizeRange);
    if (first.width <= 0 || first.height <= 0)
        return SMotionMaskSettings();

    SMotionMaskSettings settings;
    const uint16_t w = rotated ? imageSize[1] : imageSize[0];
    const uint16_t h = rotated ? imageSize[0] : imageSize[1];
    settings.maskWidth = CeilDiv(w, first.width);
    settings.maskHeight = CeilDiv(h, first.height);
    // Agrees with the row bytes of the grid: width 40 gives 5, width 42 gives 6.
    settings.maskPitch = static_cast<int>(std::ceil(first.width * 0.125));
    settings.sensitivityLevels = regions.front().sensitivityLevels;
    settings.windowCount = static_cast<int>(regions.size());

    std::vector<SMotionMask> masks;
    for (const SCameraMotionMask& region : regions)
    {
        if (!region.enabled)
            continue;
        const SMotionMaskGrid grid = ParseMotionMask(region.mask, region.sizeRange);
        std::string text;
        if (!grid.bytes.empty())
        {
            // Four characters for each started group of three bytes: a 40 x 30 grid has 150 bytes
            // and needs 200. The buffer gets this size first and is then cut to what the encoder
            // wrote.
            const unsigned capacity = static_cast<unsigned>((grid.bytes.size() + 2) / 3 * 4);
            text.resize(capacity);
            unsigned written = EncodeSixBitText(grid.bytes.data(), static_cast<unsigned>(grid.bytes.size()),
                                                &text[0], capacity);
            text.resize(written);
        }
        masks.emplace_back(text, RegionSensitivity(region.sensitivityLevels, region.sensitivity, 7, hostValues,
                                                   masks.size()));
    }
    settings.masks = masks;
    return settings;
}
