// Motion detection of the primary context: the camera's motion explain read
// at every stream start, the default region for a camera that has motion
// switched off, the host's channel element turned into update requests, and
// the motion-zone analytics rules of the mask form.

#include "device/PrimaryContext.h"

#include "control/imaging/CameraMotion.h"
#include "control/imaging/MotionUpdateParts.h"
#include "control/imaging/SensitivityLevels.h"
#include "device/CDevice.h"
#include "device/PrefixedLog.h"

#include <tinyxml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace
{

const char kMotionExplainUrl[] = "Kalo/element.cgi?action=explain&group=Motion";
const char kMotionUpdateUrl[] = "Kalo/element.cgi?action=update";

// Host sensitivity when the attribute is missing, no number or beyond
// 32 bits.
constexpr int kDefaultHostSensitivity = 7;

std::string NewUpdateUrl()
{
    std::string url;
    url.reserve(256);
    url = kMotionUpdateUrl;
    return url;
}

int IntAttributeOr(const TiXmlElement* element, const char* name, int fallback)
{
    const char* text = element->Attribute(name);
    return text == nullptr ? fallback : TextToIntOr(text, fallback);
}

uint16_t ClampExtent(int value)
{
    return static_cast<uint16_t>(value < 0 ? 0 : (value > 0xFFFF ? 0xFFFF : value));
}

// The stream's current image size (width, height) as the motion builders
// take it.
std::array<uint16_t, 2> ImageSize(const SEncoderValues& current)
{
    return {{ClampExtent(current.width), ClampExtent(current.height)}};
}

// Region numbers beyond the camera's bound are not addressed.
int BoundedRegionCount(int count)
{
    return count < 0 ? 0 : (count > kMaxMotionRegions ? kMaxMotionRegions : count);
}

// False when there is no level name to send (a level list is never empty
// once read from the camera).
bool AppendSensitivity(std::string& url, int region, int level, const std::vector<SExplainOption>& levels)
{
    if (levels.empty())
        return false;
    url += FormatMotionSensitivity(region, level, levels);
    return true;
}

// Host regions beyond the most a camera has are not addressed.
void LimitHostRegions(const SMotionUpdateContext& context, std::vector<const TiXmlElement*>& elements)
{
    if (elements.size() <= static_cast<std::size_t>(kMaxMotionRegions))
        return;
    LogPrefixed(LogNotice, context.logPrefix.c_str(), "%u host motion regions; those beyond %d are ignored",
                static_cast<unsigned>(elements.size()), kMaxMotionRegions);
    elements.resize(static_cast<std::size_t>(kMaxMotionRegions));
}

// One update with the disable part for every region from first up to count.
void AppendDisableUrls(std::vector<std::string>& urls, int first, int count)
{
    for (int n = first; n <= BoundedRegionCount(count); ++n)
        urls.push_back(NewUpdateUrl() + FormatMotionDisable(n));
}

// The update of one mask region from a host element's "Mask" and
// "Sensitivity"; empty when the element has neither, or when its mask is
// refused and nothing else is left to send. level is set to the host
// sensitivity when the element has one.
std::string BuildMaskRegionUpdate(const SMotionUpdateContext& context, const TiXmlElement* element, int region,
                                  uint32_t columns, uint32_t rows, const std::vector<SExplainOption>& levels,
                                  bool& hasLevel, int& level)
{
    hasLevel = false;
    const char* mask = element->Attribute("Mask");
    const char* sensitivity = element->Attribute("Sensitivity");
    if (mask == nullptr && sensitivity == nullptr)
        return std::string();

    std::string url = NewUpdateUrl() + FormatMotionEnable(region);
    bool anything = false;
    if (mask != nullptr)
    {
        const std::string piece =
            columns > 0 && rows > 0 ? FormatMotionMask(region, mask, columns, rows) : std::string();
        if (piece.empty())
            LogPrefixed(LogNotice, context.logPrefix.c_str(),
                        "Motion mask of region %d refused: not in the expected form for a %u x %u grid", region,
                        static_cast<unsigned>(columns), static_cast<unsigned>(rows));
        else
        {
            url += piece;
            anything = true;
        }
    }
    if (sensitivity != nullptr)
    {
        hasLevel = true;
        level = TextToIntOr(sensitivity, kDefaultHostSensitivity);
        if (AppendSensitivity(url, region, level, levels))
            anything = true;
    }
    return anything ? url : std::string();
}

} // namespace

SMotionZoneRule MakeMotionZoneRule(int region)
{
    SMotionZoneRule rule;
    rule.name = "Zone_" + std::to_string(region);
    rule.friendlyName = rule.name;
    return rule;
}

// ---------------------------------------------------------------------------
// Reading the camera.

void PrimaryContext::GetMotionConfig(bool notify)
{
    // A read at stream start may send the default configuration once more.
    if (!notify)
        m_defaultMotionSent = false;
    // The request's name is historical: it only reads.
    QueueBack("SetMotionConfig", kMotionExplainUrl,
              [this, notify](const char* data, unsigned length) { return OnMotionConfig(data, length, notify); });
}

bool PrimaryContext::OnMotionConfig(const char* data, unsigned length, bool notify)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    try
    {
        const SCameraMotionConfig config = ParseMotionExplain(values, errors, -1, false);
        const bool off = config.enabledState != 1 && !config.enabled;
        if (off && !m_defaultMotionSent)
        {
            ConfigureDefaultMotion(config);
            return notify;
        }
        if (off)
            // The camera refused or ignored the default configuration: its
            // own configuration stands (asking again would never end).
            LogLine(LogNotice, "Motion detection stays off after the default configuration");
        else
            m_defaultMotionSent = false;

        std::vector<int> previous;
        if (const SMotionWindowSettings* windows = boost::get<SMotionWindowSettings>(&m_motionSettings))
            previous = CollectWindowSensitivities(*windows);
        else if (const SMotionMaskSettings* masks = boost::get<SMotionMaskSettings>(&m_motionSettings))
            previous = CollectMaskSensitivities(*masks);
        m_motionSettings =
            CameraMotionToSettings(config, ImageSize(m_streamConfig.m_current).data(), previous, IsRotated());
        m_motionRead = true;
        ConfigureMotionZoneEvents();
    }
    catch (const std::invalid_argument& e)
    {
        LogLine(LogNotice, "Error '%s' parsing motion configuration response", e.what());
    }
    return notify;
}

// ---------------------------------------------------------------------------
// Default configuration and update replies.

void PrimaryContext::ConfigureDefaultMotion(const SCameraMotionConfig& config)
{
    std::string url;
    if (const std::vector<SCameraMotionMask>* masks = config.Masks())
        url = BuildDefaultMotionMaskUpdate(config.enabledState != 0, *masks);
    else
        url = BuildDefaultMotionWindowUpdate(ImageSize(m_streamConfig.m_current).data());
    if (url.empty())
    {
        // Nothing to switch on: a request without parameters is not sent.
        LogLine(LogInfo, "Camera offers no motion region; no default motion configuration sent");
        return;
    }
    m_defaultMotionSent = true;
    QueueBack("ConfigureDefaultMotion", url,
              [this](const char* data, unsigned length) { return OnMotionChangeReply(data, length, true, true); });
}

bool PrimaryContext::OnMotionChangeReply(const char* data, unsigned length, bool reloadAfter, bool ignore403)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    if (!errors.empty())
    {
        const std::string& first = errors.front();
        if (!(ignore403 && first.compare(0, 11, "[Error 403]") == 0))
        {
            LogLine(LogWarning, "Error '%s' received from attempt to change a motion configuration setting", first.c_str());
            // Earlier updates of the sequence may have been taken: the host
            // is shown what the camera now holds, not the old model.
            if (reloadAfter)
                GetMotionConfig(true);
            return true;
        }
        LogLine(LogInfo, "Ignoring '%s' on setting default configuration settings",
                first.c_str());
    }
    if (reloadAfter)
        GetMotionConfig(true);
    return false;
}

std::string PrimaryContext::BuildDefaultMotionWindowUpdate(const uint16_t imageSize[2])
{
    static const int kWholeImage[4] = {0, 0, 10000, 10000};
    const uint16_t none[2] = {0, 0};
    return NewUpdateUrl() + FormatMotionEnable(1) +
           FormatMotionWindowMask(1, imageSize != nullptr ? imageSize : none, kWholeImage);
}

std::string PrimaryContext::BuildDefaultMotionMaskUpdate(bool globalSwitch,
                                                         const std::vector<SCameraMotionMask>& regions)
{
    if (regions.empty())
        return std::string();
    // Throws std::invalid_argument for a camera mask text it cannot read.
    const SMotionMaskGrid grid = ParseMotionMask(regions.front().mask, regions.front().sizeRange);
    std::string url = NewUpdateUrl();
    if (globalSwitch)
        url += "&Motion.Enabled=1";
    url += FormatMotionEnable(1);
    if (grid.width > 0 && grid.height > 0)
        url += FormatMotionMask(1, "", static_cast<uint32_t>(grid.width), static_cast<uint32_t>(grid.height));
    return url;
}

// ---------------------------------------------------------------------------
// Host edits.

std::vector<std::string> PrimaryContext::BuildMotionMaskUpdates(const SMotionUpdateContext& context,
                                                                SMotionMaskSettings& settings)
{
    std::vector<std::string> urls;
    if (context.channel == nullptr || settings.maskWidth < 1 || settings.maskHeight < 1)
        return urls;
    uint16_t width = context.imageSize != nullptr ? context.imageSize[0] : 0;
    uint16_t height = context.imageSize != nullptr ? context.imageSize[1] : 0;
    if (context.rotated)
        std::swap(width, height);
    const uint32_t columns = static_cast<uint32_t>(std::ceil(static_cast<double>(width) / settings.maskWidth));
    const uint32_t rows = static_cast<uint32_t>(std::ceil(static_cast<double>(height) / settings.maskHeight));

    // Region 1 is the channel element itself, regions 2 on its "Motion"
    // children; a child without Mask and Sensitivity still takes its number.
    std::vector<const TiXmlElement*> elements(1, context.channel);
    for (const TiXmlElement* child = context.channel->FirstChildElement("Motion"); child != nullptr;
         child = child->NextSiblingElement("Motion"))
        elements.push_back(child);
    LimitHostRegions(context, elements);

    int region = 1;
    for (const TiXmlElement* element : elements)
    {
        bool hasLevel = false;
        int level = kDefaultHostSensitivity;
        std::string url =
            BuildMaskRegionUpdate(context, element, region, columns, rows, settings.sensitivityLevels, hasLevel, level);
        if (hasLevel && static_cast<std::size_t>(region) <= settings.masks.size())
            settings.masks[static_cast<std::size_t>(region) - 1].sensitivity = level;
        if (!url.empty())
            urls.push_back(std::move(url));
        ++region;
    }
    // The model keeps enabled regions only, host region n going to camera
    // region n: when a camera region before the last enabled one is off, the
    // host's regions move down by one and the last one they left must be
    // switched off too, or the camera would keep it as an extra copy. So
    // every camera region after the host's goes off.
    AppendDisableUrls(urls, region,
                      std::max(settings.windowCount, static_cast<int>(std::min<std::size_t>(
                                                         settings.masks.size(), kMaxMotionRegions))));
    return urls;
}

std::vector<std::string> PrimaryContext::BuildMotionWindowUpdates(const SMotionUpdateContext& context,
                                                                  SMotionWindowSettings& settings)
{
    std::vector<std::string> urls;
    if (context.channel == nullptr)
        return urls;
    const uint16_t none[2] = {0, 0};
    const uint16_t* size = context.imageSize != nullptr ? context.imageSize : none;

    std::vector<const TiXmlElement*> children;
    for (const TiXmlElement* child = context.channel->FirstChildElement("Motion"); child != nullptr;
         child = child->NextSiblingElement("Motion"))
        children.push_back(child);
    LimitHostRegions(context, children);

    int region = 1;
    for (const TiXmlElement* child : children)
    {
        std::string url;
        if (child->Attribute("Left") != nullptr && child->Attribute("Right") != nullptr &&
            child->Attribute("Top") != nullptr && child->Attribute("Bottom") != nullptr)
        {
            const int window[4] = {IntAttributeOr(child, "Left", 0), IntAttributeOr(child, "Top", 0),
                                   IntAttributeOr(child, "Right", 10000), IntAttributeOr(child, "Bottom", 10000)};
            url = NewUpdateUrl() + FormatMotionEnable(region) + FormatMotionWindowMask(region, size, window);
        }
        if (child->Attribute("Sensitivity") != nullptr)
        {
            std::string piece;
            if (AppendSensitivity(piece, region, IntAttributeOr(child, "Sensitivity", kDefaultHostSensitivity),
                                  settings.sensitivityLevels))
                url = (url.empty() ? NewUpdateUrl() : url) + piece;
        }
        if (!url.empty())
            urls.push_back(std::move(url));
        ++region;
    }
    AppendDisableUrls(urls, region, settings.windowCount);
    return urls;
}

std::vector<int> PrimaryContext::CollectWindowSensitivities(const SMotionWindowSettings& settings)
{
    std::vector<int> values;
    values.reserve(settings.windows.size());
    for (const SMotionWindow& window : settings.windows)
        values.push_back(window.sensitivity);
    return values;
}

std::vector<int> PrimaryContext::CollectMaskSensitivities(const SMotionMaskSettings& settings)
{
    std::vector<int> values;
    values.reserve(settings.masks.size());
    for (const SMotionMask& mask : settings.masks)
        values.push_back(mask.sensitivity);
    return values;
}

bool PrimaryContext::ApplyMotionXml(const TiXmlElement* channel, bool fromFile)
{
    if (channel == nullptr)
        return false;
    if (fromFile)
    {
        m_motionSettings = ReadMotionSettingsXml(channel);
        return false;
    }
    const std::array<uint16_t, 2> size = ImageSize(m_streamConfig.m_current);
    SMotionUpdateContext context;
    context.channel = channel;
    context.imageSize = size.data();
    context.rotated = IsRotated();
    context.logPrefix = LogPrefix();

    std::vector<std::string> urls;
    if (SMotionMaskSettings* masks = boost::get<SMotionMaskSettings>(&m_motionSettings))
        urls = BuildMotionMaskUpdates(context, *masks);
    else if (SMotionWindowSettings* windows = boost::get<SMotionWindowSettings>(&m_motionSettings))
        urls = BuildMotionWindowUpdates(context, *windows);

    for (std::size_t i = 0; i < urls.size(); ++i)
    {
        // The last reply reads the camera again; the model follows it.
        const bool last = i + 1 == urls.size();
        QueueBack("ChangeMotionSettings", urls[i], [this, last](const char* data, unsigned length) {
            return OnMotionChangeReply(data, length, last, false);
        });
    }
    return !urls.empty();
}

// ---------------------------------------------------------------------------
// Motion-zone rules.

void PrimaryContext::ConfigureMotionZoneRules(IMotionZoneRuleSink* processor, const SAnalyticInputKey& key,
                                              const SMotionMaskSettings& settings)
{
    if (processor == nullptr)
        return;
    const int count = BoundedRegionCount(static_cast<int>(settings.masks.size()));
    if (count < 2)
    {
        processor->RemoveMotionZoneRules(key, 0);
        return;
    }
    std::vector<SMotionZoneRule> rules;
    rules.reserve(static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n)
        rules.push_back(MakeMotionZoneRule(n));
    processor->SetMotionZoneRules(key, rules);
}
