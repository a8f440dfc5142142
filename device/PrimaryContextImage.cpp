// Image adjustments of the primary context: brightness, contrast, saturation
// and sharpness. The host sees each on 0..100, the camera on the range its
// explain reply announces under the key's ".Valid" entry. Values are read at
// every start of stream 0; at that read the module's own values win, so a
// camera that reports other values than the module held gets the module's.

#include "device/PrimaryContext.h"

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"

#include <boost/lexical_cast.hpp>
#include <tinyxml.h>

#include <algorithm>

namespace
{

struct SImageAdjustment
{
    const char* cameraKey;
    const char* hostAttribute;
    const char* updateParameter;
};

const SImageAdjustment kAdjustments[PrimaryContext::kImageSettingCount] = {
    {"ImageSource.Sensor.Brightness", "Brightness", "&ImageSource.Sensor.Brightness="},
    {"ImageSource.Sensor.Contrast", "Contrast", "&ImageSource.Sensor.Contrast="},
    {"ImageSource.Sensor.Saturation", "Saturation", "&ImageSource.Sensor.Saturation="},
    {"ImageSource.Sensor.Sharpness", "Sharpness", "&ImageSource.Sensor.Sharpness="},
};

const char kHostRange[] = "[0..100]";
const int64_t kHostMin = 0;
const int64_t kHostMax = 100;

typedef boost::optional<int32_t> OptionalValue;

bool HasRanges(const SImageSetting& setting)
{
    return setting.hostMin && setting.hostMax && setting.cameraMin && setting.cameraMax;
}

int64_t Clamp(int64_t value, int64_t a, int64_t b)
{
    const int64_t low = std::min(a, b);
    const int64_t high = std::max(a, b);
    return std::min(std::max(value, low), high);
}

// A host attribute as a host value: the leading integer of the text,
// clamped to 0..100. False when absent or no number.
bool ReadHostValue(const TiXmlElement* input, const char* name, int32_t& out)
{
    long long number = 0;
    if (!ReadIntegerAttribute(input, name, kLeadingInt64, number))
        return false;
    out = static_cast<int32_t>(Clamp(number, kHostMin, kHostMax));
    return true;
}

// value held to the range from fromMin to fromMax, then mapped linearly
// onto the range from toMin to toMax.
int32_t MapBetween(int64_t value, int64_t fromMin, int64_t fromMax, int64_t toMin, int64_t toMax)
{
    value = Clamp(value, fromMin, fromMax);
    return static_cast<int32_t>((toMax - toMin) * (value - fromMin) / (fromMax - fromMin) + toMin);
}

} // namespace

// Both directions run in 64 bits: the ranges are 32-bit camera numbers, and
// their spans times a value do not fit in 32 bits. The value is held to its
// own range first, so the result always lies within the other range.
int32_t PrimaryContext::ImageCameraToHost(const SImageSetting& setting, int64_t camera)
{
    return MapBetween(camera, *setting.cameraMin, *setting.cameraMax, *setting.hostMin, *setting.hostMax);
}

int32_t PrimaryContext::ImageHostToCamera(const SImageSetting& setting, int64_t host)
{
    return MapBetween(host, *setting.hostMin, *setting.hostMax, *setting.cameraMin, *setting.cameraMax);
}

void PrimaryContext::GetImageSettings(bool notify)
{
    QueueBack("GetImageSettings", "Kalo/element.cgi?action=explain&group=ImageSource",
              [this, notify](const char* data, unsigned length) { return OnImageSettings(data, length, notify); });
}

bool PrimaryContext::ReadImageSetting(const std::string& key, const KaloResponseMap& values, SImageSetting& setting)
{
    const auto valid = values.find(key + ".Valid");
    if (valid == values.end())
        return false;
    try
    {
        if (!ParseExplainRange(setting, valid->second, kHostRange))
            return false;
    }
    catch (const boost::bad_lexical_cast&)
    {
        // A bound that is no 32-bit number: no usable range.
        return false;
    }
    const auto value = values.find(key);
    if (value == values.end())
        return false;
    long long camera = 0;
    if (!StringToNumber(camera, value->second))
        return false;
    if (!HasRanges(setting))
        return false;
    setting.value = ImageCameraToHost(setting, camera);
    return true;
}

bool PrimaryContext::OnImageSettings(const char* data, unsigned length, bool notify)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);

    OptionalValue held[kImageSettingCount];
    bool noneHeld = true;
    for (int i = 0; i < kImageSettingCount; ++i)
    {
        held[i] = m_imageSettings[i].value;
        if (held[i])
            noneHeld = false;
    }
    for (int i = 0; i < kImageSettingCount; ++i)
    {
        if (!ReadImageSetting(kAdjustments[i].cameraKey, values, m_imageSettings[i]))
            LogLine(LogNotice, "Unable to get %s information", kAdjustments[i].hostAttribute);
    }
    if (noneHeld)
        return true;
    bool same = true;
    for (int i = 0; i < kImageSettingCount; ++i)
        if (held[i] != m_imageSettings[i].value)
            same = false;
    if (same)
        return false;
    if (notify)
        return true;
    // A stream-start read found other values than ours: ours go back to the
    // camera, and the re-read after the update reports the outcome.
    SetImageSettings(held[0], held[1], held[2], held[3]);
    return true;
}

void PrimaryContext::SetImageSettings(const OptionalValue& brightness, const OptionalValue& contrast,
                                      const OptionalValue& saturation, const OptionalValue& sharpness)
{
    const OptionalValue* given[kImageSettingCount] = {&brightness, &contrast, &saturation, &sharpness};
    std::string url;
    url.reserve(512);
    url = "Kalo/element.cgi?action=update";
    bool any = false;
    for (int i = 0; i < kImageSettingCount; ++i)
    {
        const OptionalValue& value = *given[i];
        if (!value || !HasRanges(m_imageSettings[i]))
            continue;
        url += kAdjustments[i].updateParameter;
        url += std::to_string(ImageHostToCamera(m_imageSettings[i], *value));
        any = true;
    }
    if (!any)
    {
        // Until the camera announced its ranges nothing can be converted.
        LogLine(LogInfo, "No image setting can be sent yet: the camera's ranges are not known");
        return;
    }
    QueueBack("SetImageSettings", url,
              [this](const char* data, unsigned length) { return OnSetImageSettingsReply(data, length); });
}

bool PrimaryContext::OnSetImageSettingsReply(const char* data, unsigned length)
{
    const bool refused = LogRefusal(data, length, "The camera refused the image settings update");
    // The re-read shows the camera's values either way and reports them
    // when they moved. A refusal leaves them where they were, so it is
    // reported here: the host then drops the edit it still shows.
    GetImageSettings(true);
    return refused;
}

void PrimaryContext::ApplyImageXml(const TiXmlElement* input, bool fromFile, bool& changed)
{
    OptionalValue given[kImageSettingCount];
    bool anyGiven = false;
    for (int i = 0; i < kImageSettingCount; ++i)
    {
        int32_t value = 0;
        if (ReadHostValue(input, kAdjustments[i].hostAttribute, value))
        {
            given[i] = value;
            anyGiven = true;
        }
    }
    if (!anyGiven)
        return;
    if (fromFile)
    {
        // Held until the first camera read, which pushes them when they
        // differ from the camera's.
        for (int i = 0; i < kImageSettingCount; ++i)
            m_imageSettings[i].value = given[i];
        changed = true;
        return;
    }
    bool same = true;
    for (int i = 0; i < kImageSettingCount; ++i)
        if (given[i] != m_imageSettings[i].value)
            same = false;
    if (same)
    {
        changed = true;
        return;
    }
    // Nothing is stored: the re-read after the update reports the change.
    SetImageSettings(given[0], given[1], given[2], given[3]);
}

void PrimaryContext::BuildImageXml(TiXmlElement* input) const
{
    for (int i = 0; i < kImageSettingCount; ++i)
        if (m_imageSettings[i].value)
            input->SetAttribute(kAdjustments[i].hostAttribute, *m_imageSettings[i].value);
}
