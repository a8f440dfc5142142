/*
 * Keeps the state of one camera stream, its size, framerate, standard and rate-control model, and
 * translates it between host XML and camera parameters. Host requests go through
 * BuildEncoderUpdate, which compares them with the stored state and appends update parameters; it
 * leaves size, framerate and standard as they are, and SetEncoderValues stores those. Camera
 * replies reach the model through BuildRateControlReset. The quality converters map between host
 * scales and camera texts, either by named levels or by scaling over a numeric range.
 */
#include "control/streamsettings/StreamConfig.h"

#include "control/imaging/SensitivityLevels.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <algorithm>

namespace
{

bool IsKnownStandard(int standard)
{
    return standard == kStandardMjpeg || standard == kStandardH264 || standard == kStandardH265;
}

// An integer attribute that begins with a decimal number fitting 32 bits
// (after space, tab or line ends only).
bool ReadIntAttribute(const TiXmlElement* element, const char* name, int& out)
{
    static const SIntegerRules kRules{INT_MIN, INT_MAX, " \t\n\r", true, true};
    return ReadIntegerAttribute(element, name, kRules, out);
}

int64_t Clamp64(int64_t value, int64_t low, int64_t high)
{
    return std::min(std::max(value, low), high);
}

// Number of values of the camera range min..max; 0 or less is unusable.
int64_t RangeSize(int min, int max)
{
    // Widening max first makes the whole expression 64-bit; the full int range would overflow an
    // int subtraction.
    return static_cast<int64_t>(max) - min + 1;
}

// host quality q on 1..hostMax to the camera number on min..max.
std::string HostToCameraNumber(int quality, int hostMax, int min, int max)
{
    const int64_t size = RangeSize(min, max);
    if (size <= 0)
        return std::string();
    const int64_t q = Clamp64(quality, 1, hostMax);
    // The division rounds down. Quality 5 of 10 on a camera range of 1..100 gives 5 * 100 / 10 + 0
    // = 50; on 0..10 the size is 11 and quality 10 gives 11 - 1 = 10.
    return std::to_string(q * size / hostMax + (static_cast<int64_t>(min) - 1));
}

// camera number text on min..max to the host scale 0..hostMax.
int CameraNumberToHost(const std::string& text, int hostMax, int min, int max)
{
    const int64_t size = RangeSize(min, max);
    if (size <= 0)
        return -1;
    // The size check above guarantees min <= max, which the clamp needs. On 1..100 with a host
    // scale of 10, "50" gives 5, "250" is clamped to 100 and gives 10, and "5" rounds down to 0.
    const int64_t n = Clamp64(LeadingInteger(text), min, max);
    return static_cast<int>((n - min + 1) * hostMax / size);
}

} // namespace

void ReadEncoderValuesXml(SEncoderValues& values, const TiXmlElement* element)
{
    if (!element)
        return;
    int number = 0;
    // An attribute that is missing, unreadable or negative leaves the old value in place, so the
    // caller can preset defaults.
    if (ReadIntAttribute(element, "Width", number) && number >= 0)
        values.width = number;
    if (ReadIntAttribute(element, "Height", number) && number >= 0)
        values.height = number;
    if (ReadIntAttribute(element, "Framerate", number) && number >= 0)
        values.framerate = number;
    if (ReadIntAttribute(element, "Standard", number) && IsKnownStandard(number))
        values.standard = number;
}

// Both ranges start as the single given value, so the capabilities offer no choice of standard or
// framerate until the bounds are widened.
CStreamConfig::CStreamConfig(int width, int height, int standard, int framerate)
    : m_settings(this, "StreamSettings"),
      m_current{width, height, framerate, standard},
      m_minStandard(standard),
      m_maxStandard(standard),
      m_minFramerate(framerate),
      m_maxFramerate(framerate)
{
}

std::string CStreamConfig::GetCodecName(int standard) const
{
    switch (standard)
    {
    case kStandardMjpeg:
        return "MJPEG";
    case kStandardH264:
        // The result is also the codec part of the camera's parameter keys, so m_plus decides
        // which set of keys is read and updated.
        return m_plus ? "H264Plus" : "H264";
    case kStandardH265:
        return m_plus ? "H265Plus" : "H265";
    default:
        return std::string();
    }
}

bool CStreamConfig::IsUnconfigured() const
{
    return m_current.standard == kStandardUnset || m_current.width == 0 || m_current.height == 0;
}

boost::optional<SResolution> CStreamConfig::GetMaxResolution() const
{
    boost::optional<SResolution> best;
    int64_t bestArea = 0;
    for (const SResolution& resolution : m_resolutions)
    {
        // 64-bit: a camera's absurd sizes must not overflow the product.
        const int64_t area = static_cast<int64_t>(resolution.first) * resolution.second;
        // Testing best lets the first entry in whatever its area is. The strict comparison keeps
        // the earlier of two equal areas, and an empty list returns no resolution.
        if (!best || area > bestArea)
        {
            best = resolution;
            bestArea = area;
        }
    }
    return best;
}

void CStreamConfig::SetEncoderValues(const TiXmlElement* streamSettings, int width, int height, int framerate,
                                     int standard)
{
    // Without an element the model stays as it is, while the four values below are replaced in
    // either case and without a check.
    if (streamSettings)
        SS::StreamSettings::ReadXml(streamSettings, &m_settings);
    m_current.width = width;
    m_current.height = height;
    m_current.framerate = framerate;
    m_current.standard = standard;
}

void CStreamConfig::WriteXml(TiXmlElement* channel) const
{
    if (!channel)
        return;
    channel->SetAttribute("Standard", m_current.standard);
    channel->SetAttribute("Width", m_current.width);
    channel->SetAttribute("Height", m_current.height);
    channel->SetAttribute("Quality", m_settings.GetQuality(m_current.standard));
    channel->SetAttribute("Framerate", m_current.framerate);
    m_settings.WriteXml(channel);
}

void CStreamConfig::WriteCapabilitiesXml(TiXmlElement* codec, bool /*flag*/)
{
    if (!codec)
        return;
    // A bound of -1 is replaced by the current standard in the output alone; the member keeps its
    // -1 and follows later changes of the standard.
    codec->SetAttribute("MinStandard", m_minStandard == -1 ? m_current.standard : m_minStandard);
    codec->SetAttribute("MaxStandard", m_maxStandard == -1 ? m_current.standard : m_maxStandard);
    if (!m_standards.empty())
    {
        std::string steps;
        for (int standard : m_standards)
        {
            if (!steps.empty())
                steps += ',';
            steps += std::to_string(standard);
        }
        codec->SetAttribute("Steps", steps);
    }
    // Here the replacement is stored, which is why the method is not const: with a current
    // framerate of 25, a bound of -1 becomes 25 and stays so in later calls.
    if (m_minFramerate == -1)
        m_minFramerate = m_current.framerate;
    if (m_maxFramerate == -1)
        m_maxFramerate = m_current.framerate;
    TiXmlElement framerate("Framerate");
    framerate.SetAttribute("Min", m_minFramerate);
    framerate.SetAttribute("Max", m_maxFramerate);
    codec->InsertEndChild(framerate);

    // The current resolution first: a product-line interceptor may strip all
    // but the first "Resolution" afterwards.
    const auto writeResolution = [codec](int width, int height) {
        TiXmlElement resolution("Resolution");
        resolution.SetAttribute("Name", std::to_string(width) + "x" + std::to_string(height));
        resolution.SetAttribute("Width", width);
        resolution.SetAttribute("Height", height);
        codec->InsertEndChild(resolution);
    };
    writeResolution(m_current.width, m_current.height);
    for (const SResolution& resolution : m_resolutions)
    {
        // The current resolution has already been written, so it is left out here to avoid listing
        // it twice.
        if (resolution.first != m_current.width || resolution.second != m_current.height)
            writeResolution(resolution.first, resolution.second);
    }
}

// Appends to url what the camera must be told about the quality or rate control. The first result
// tells whether a parameter was appended, the second whether size, framerate or standard differ
// from the stored ones; those get no parameter here. The flag changed is only ever raised, so the
// caller must clear it beforehand and can collect it over several calls.
std::pair<bool, bool> CStreamConfig::BuildEncoderUpdate(const TiXmlElement* streamSettings,
                                                        const std::string& token, int width, int height,
                                                        int framerate, int standard, int quality, std::string& url,
                                                        bool& changed)
{
    const bool valuesDiffer = width != m_current.width || height != m_current.height ||
                              framerate != m_current.framerate || standard != m_current.standard;
    bool added = false;
    // The quality is looked up for the requested standard, not the current one, because MJPEG has
    // a value of its own in the model.
    const int currentQuality = m_settings.GetQuality(standard);
    const std::string codec = GetCodecName(standard);
    if (streamSettings)
    {
        // A difference in the basic values is passed as force. With a settings element the quality
        // argument is ignored, as the element brings its own.
        if (m_settings.ApplyHostStreamSettings(url, token, standard, streamSettings, valuesDiffer, added))
            changed = true;
        return std::make_pair(added, valuesDiffer);
    }
    // A host quality above the scale counts as its top; 0 and below mean "no
    // quality" and are stored without an update parameter.
    quality = std::min(quality, kHostQualityMax);
    if (quality != currentQuality)
    {
        changed = true;
        const std::string oldText = QualityToCameraText(currentQuality, standard, m_qualityMin, m_qualityMax);
        const std::string newText = QualityToCameraText(quality, standard, m_qualityMin, m_qualityMax);
        // The camera texts are compared because neighbouring host qualities can share one. For
        // MJPEG without levels on 1..5, qualities 8 and 9 both give 4, so going from 8 to 9
        // appends nothing, yet the model takes the 9 and changed is set.
        if (quality >= 1 && !newText.empty() && oldText != newText)
        {
            url += "&" + token + "." + codec + ".Quality=" + UrlEncode(newText);
            added = true;
        }
        m_settings.SetQuality(quality, standard);
    }
    return std::make_pair(added, valuesDiffer);
}

std::string CStreamConfig::BuildRateControlReset(const KaloResponseMap& reply, const std::string& token, bool reset)
{
    const std::string codec = GetCodecName(m_current.standard);
    // The call comes before the test of reset because it also fills the model from the reply,
    // which is wanted when no reset was asked.
    const bool needed = m_settings.UpdateRateControlFromReply(reply, token, m_current.standard, codec, reset);
    if (!reset || !needed)
        return std::string();
    // Unlike the parameters appended by BuildEncoderUpdate, this is a complete request path. An
    // empty result means there is nothing to send.
    return "Kalo/element.cgi?action=update&" + token + "." + codec + ".RateControl=VBR&" + token + "." + codec +
           ".Quality=Low";
}

std::string CStreamConfig::QualityToCameraText(int quality, int standard, int min, int max) const
{
    if (standard == kStandardMjpeg)
    {
        // Named levels take precedence over the numeric range. H.264 and H.265 have no numeric
        // fallback: without levels they end in the empty text, for which BuildEncoderUpdate
        // appends no parameter.
        if (m_mjpegQualityLevels)
            return SensitivityNameForValue(*m_mjpegQualityLevels, quality);
        return HostToCameraNumber(quality, kHostQualityMax, min, max);
    }
    if ((standard == kStandardH264 || standard == kStandardH265) && m_qualityLevels)
        return SensitivityNameForValue(*m_qualityLevels, quality);
    return std::string();
}

std::string CStreamConfig::CvbrQualityToCameraText(int quality, int standard, int min, int max) const
{
    // MJPEG does not consult a level table here and scales from 1..100: quality 37 on a camera
    // range of 1..10 gives 37 * 10 / 100 = 3.
    if (standard == kStandardMjpeg)
        return HostToCameraNumber(quality, kHostCvbrQualityMax, min, max);
    if ((standard == kStandardH264 || standard == kStandardH265) && m_cvbrQualityLevels)
        return SensitivityNameForValue(*m_cvbrQualityLevels, quality);
    return std::string();
}

int CStreamConfig::QualityFromCameraText(const std::string& text, int standard, int min, int max) const
{
    if (standard == kStandardMjpeg)
    {
        // The model's present quality goes into the lookup, so the result can depend on when the
        // call is made; read the text before storing a new quality.
        if (m_mjpegQualityLevels)
            return SensitivityValueForName(*m_mjpegQualityLevels, text, m_settings.GetQuality(standard));
        return CameraNumberToHost(text, kHostQualityMax, min, max);
    }
    if ((standard == kStandardH264 || standard == kStandardH265) && m_qualityLevels)
        return SensitivityValueForName(*m_qualityLevels, text, m_settings.GetQuality(standard));
    return -1;
}

int CStreamConfig::CvbrQualityFromCameraText(const std::string& text, int standard, int min, int max) const
{
    if (standard == kStandardMjpeg)
        return CameraNumberToHost(text, kHostCvbrQualityMax, min, max);
    // GetSelectedModeQuality is used because GetQuality gives -1 for these codecs unless CQ is
    // selected, and so would not return the present CVBR quality.
    if ((standard == kStandardH264 || standard == kStandardH265) && m_cvbrQualityLevels)
        return SensitivityValueForName(*m_cvbrQualityLevels, text, m_settings.GetSelectedModeQuality(standard));
    // Reached for an unknown standard and for H.264 or H.265 without CVBR levels; -1 lies outside
    // the host scale, so it cannot be mistaken for a quality.
    return -1;
}
