// The primary context's privacy zones and ZoneCodec regions of interest:
// reading them from the camera, describing them to the host and turning the
// host's rectangles into camera updates.
//
// Both are kept as SWindow records that carry the host value of each edge
// with the host and camera ranges. Privacy zones are per cent of the image on
// the camera and pixels of the stream's largest resolution on the host; ROI
// regions are per cent on the camera and 1..10000 on the host.

#include "device/PrimaryContext.h"

#include "control/ptz/PtzRange.h"
#include "control/streamsettings/IntRange.h"
#include "device/CDevice.h"
#include "foundation/util/StringUtil.h"

#include <boost/lexical_cast.hpp>
#include <tinyxml.h>

#include <climits>
#include <cmath>
#include <cstdint>

namespace
{

const char* const kPrivacyPrefix = "PrivacyZone.";
const char* const kRoiPrefix = "ZoneCodec.ROI.";
const char* const kRoiCountKey = "ZoneCodec.Roi.Count";
const char* const kRoiFirstEnabledKey = "ZoneCodec.Roi.1.Enabled";

// Camera range of both kinds and host range of the ROI.
const int32_t kCameraPercent = 100;
const int32_t kRoiHostMin = 1;
const int32_t kRoiHostMax = 10000;

// A disabled region sent for every ROI the host left out.
const char* const kUnusedRoiName = "name";
const int kUnusedRoiPriority = 4;

// The ROI reply's keys differ in letter case between firmware versions
// ("ZoneCodec.Roi.Count" beside "ZoneCodec.ROI.1.Window"), so its lookups
// ignore case.
typedef std::map<std::string, std::string, SNoCaseLess> CaseBlindMap;

// The reply is parsed first and then copied into the case-blind map, where keys that differ only
// in case collapse into one entry.
CaseBlindMap ParseCaseBlind(const char* data, unsigned length, std::vector<std::string>& errors)
{
    KaloResponseMap reply;
    ParseKaloResponse(reply, errors, data, length);
    return CaseBlindMap(reply.begin(), reply.end());
}

// Serves both the plain and the case-blind map. The pointer returned points into the map, so it is
// good only while the map lives and keeps that entry.
template <class Map>
const std::string* Find(const Map& values, const std::string& key)
{
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// A camera count: the leading integer of the value (0 when missing),
// saturated to the int range.
int ReadCount(const std::string* text)
{
    int count = 0;
    if (text != nullptr)
        LeadingInt32(*text, count);
    return count;
}

// The window text of an update: four floats in the camera's URL form, as
// PTZ writes them too (nine significant digits: 25.5, 33.3333321).
std::string FormatWindow(float left, float top, float right, float bottom)
{
    return "(" + FormatPtzFloat(left) + "," + FormatPtzFloat(top) + "," + FormatPtzFloat(right) + "," +
           FormatPtzFloat(bottom) + ")";
}

// A float as an int: truncation (or floor when asked), saturating at the int
// range; not-a-number gives 0.
int32_t ToInt(double value, bool floorIt)
{
    // Not-a-number has to be caught first: it fails both range comparisons below and would reach
    // the cast, whose result is then undefined.
    if (std::isnan(value))
        return 0;
    // The two modes differ for negative fractions: -0.5 gives 0 when truncated and -1 when
    // floored.
    if (floorIt)
        value = std::floor(value);
    // The limits are tested before the cast because converting a double outside the int range is
    // undefined behaviour.
    if (value <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    if (value >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(value);
}

// A missing edge reads as 0 here, so it cannot be told from an edge at 0. Where that matters, as
// in BuildPrivacyXml, the optional itself is tested.
float ValueOf(const SWindowCoordinate& c)
{
    return c.value ? *c.value : 0.0f;
}

// Takes 64 bits so that a sum of two int attributes arrives unwrapped before it is limited.
int32_t Clamp(int64_t value, int32_t low, int32_t high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return static_cast<int32_t>(value);
}

} // namespace

// ---------------------------------------------------------------------------
// Privacy zones.

void PrimaryContext::GetPrivacyMasks(bool)
{
    QueueBack("GetPrivacyMasks", "Kalo/element.cgi?action=explain&group=PrivacyZone",
              [this](const char* data, unsigned length) { return OnPrivacyMasks(data, length); });
}

// Rebuilds the zone map from the reply and returns whether it differs from the one before. With no
// largest resolution the map stays empty, which counts as a change if there were zones earlier.
bool PrimaryContext::OnPrivacyMasks(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);

    // The swap leaves the member empty, so zones the camera no longer reports disappear, and keeps
    // the old zones for the comparison below.
    std::map<int, SWindow> previous;
    previous.swap(m_privacyMasks);

    const boost::optional<SResolution> largest = m_streamConfig.GetMaxResolution();
    if (!largest)
        LogLine(LogNotice, "Unable to find maximum resolution for privacy mask processing");
    else
        ParsePrivacyZones(values, largest->first, largest->second, kCameraPercent, kCameraPercent);

    // Equal sizes must be established first: the loop steps both iterators together but tests only
    // the end of the old map.
    if (previous.size() != m_privacyMasks.size())
        return true;
    for (auto a = previous.begin(), b = m_privacyMasks.begin(); a != previous.end(); ++a, ++b)
        if (a->first != b->first || !SWindow::Equals(a->second, b->second))
            return true;
    return false;
}

// Enters zones under their camera number and does not clear the map, so the caller must have
// emptied it. Keys may have gaps: a count of 3 without an Enabled value for zone 2 gives keys 1
// and 3.
void PrimaryContext::ParsePrivacyZones(const KaloResponseMap& values, int32_t hostMaxX, int32_t hostMaxY,
                                       int32_t cameraMaxX, int32_t cameraMaxY)
{
    int count = ReadCount(Find(values, "PrivacyZone.Count"));
    if (count < 1)
        return;
    if (count > kMaxRegionWindows)
    {
        LogLine(LogNotice, "Camera reports %d privacy zones; only the first %d are used",
                count, kMaxRegionWindows);
        count = kMaxRegionWindows;
    }
    for (int n = 1; n <= count; ++n)
    {
        const std::string prefix = kPrivacyPrefix + std::to_string(n);
        const std::string* enabled = Find(values, prefix + ".Enabled");
        if (enabled == nullptr)
            continue;
        // The entry is created before its window is parsed, which is why the failure path below
        // has to erase it again.
        SWindow& window = m_privacyMasks[n];
        // The id field carries the enabled state; a text other than exactly "1" counts as
        // disabled.
        window.id = *enabled == "1" ? 1 : 0;
        const std::string windowKey = prefix + ".Window";
        const std::string* text = Find(values, windowKey);
        // A zone without window text stays in the map with just its enabled state set.
        if (text == nullptr)
            continue;
        try
        {
            // The two maxima pairs are followed by the minima, all 0 here. For a largest width of
            // 1920, a camera edge at 25 per cent is therefore 480 on the host.
            if (ParseRegionWindow(window, *text, hostMaxX, hostMaxY, cameraMaxX, cameraMaxY, 0, 0, 0, 0))
                LogLine(LogRoutine,
                        "Privacy mask index %d. Converted camera mask %s to tessaly Window "
                        "{left=%.2f,top=%.2f,right=%.2f,bottom=%.2f}",
                        n, text->c_str(), static_cast<double>(ValueOf(window.left)),
                        static_cast<double>(ValueOf(window.top)), static_cast<double>(ValueOf(window.right)),
                        static_cast<double>(ValueOf(window.bottom)));
        }
        catch (const boost::bad_lexical_cast&)
        {
            LogLine(LogNotice, "Privacy mask '%s' value '%s' could not be parsed.", windowKey.c_str(),
                    text->c_str());
            // A zone whose window is unknown is not shown to the host.
            m_privacyMasks.erase(n);
        }
    }
}

// With disableEmpty, a window shrunk to a point switches the zone off: zone 2 with 10,10,10,10
// sends only PrivacyZone.2.Enabled=0. Both pairs of edges must coincide; a window with no width
// but some height is still sent as enabled, as is a point when disableEmpty is false.
std::string PrimaryContext::BuildPrivacyZoneUpdate(bool disableEmpty, int zone, float left, float top, float right,
                                                   float bottom)
{
    std::string url;
    url.reserve(512);
    url = "Kalo/element.cgi?action=update&";
    const std::string prefix = kPrivacyPrefix + std::to_string(zone);
    if (left == right && top == bottom && disableEmpty)
    {
        url += prefix + ".Enabled=0";
        return url;
    }
    url += prefix + ".Enabled=1&" + prefix + ".Window=" + FormatWindow(left, top, right, bottom);
    return url;
}

void PrimaryContext::SetPrivacyMask(int zone, float left, float top, float right, float bottom)
{
    // Only a fixed model has its point-sized zones disabled; without a device the model counts as
    // not fixed.
    const bool fixedModel = m_device != nullptr && m_device->IsFixedModel();
    QueueBack("SetPrivacyMask", BuildPrivacyZoneUpdate(fixedModel, zone, left, top, right, bottom),
              [this](const char* data, unsigned length) { return OnSetPrivacyMaskReply(data, length); });
}

// Returns true only for a refusal. An accepted update is reported later, when OnPrivacyMasks finds
// that the re-read zones differ.
bool PrimaryContext::OnSetPrivacyMaskReply(const char* data, unsigned length)
{
    const bool refused = LogRefusal(data, length, "Camera refused the privacy mask update");
    // The re-read shows the camera's state either way; a refusal, which
    // leaves that state as it was, is reported so that the host drops the
    // edit it still shows.
    GetPrivacyMasks(false);
    return refused;
}

// Works in two modes. From a file, the host values go straight into the stored zones and nothing
// is sent; otherwise each zone that differs from its stored window becomes a camera update, and
// the stored copy changes only through the re-read that follows.
void PrimaryContext::ApplyPrivacyXml(const TiXmlElement* input, bool fromFile)
{
    int n = 0;
    for (const TiXmlElement* mask = input->FirstChildElement("Mask"); mask != nullptr;
         mask = mask->NextSiblingElement("Mask"))
    {
        // The number advances before any element can be skipped, so the second Mask is zone 2 even
        // when the first one is unreadable.
        if (++n > kMaxRegionWindows)
            break;
        int left = 0, top = 0, width = 0, height = 0;
        if (!ReadInt32Attribute(mask, "Left", left) || !ReadInt32Attribute(mask, "Top", top) ||
            !ReadInt32Attribute(mask, "Width", width) || !ReadInt32Attribute(mask, "Height", height))
            continue;
        // Added in 64 bits, since a left of 2147483647 and a width of 1 would overflow an int.
        const int64_t right = static_cast<int64_t>(left) + width;
        const int64_t bottom = static_cast<int64_t>(top) + height;
        if (fromFile)
        {
            // Creates the zone if it is new. Only the edge values are written; the ranges and the
            // enabled state of an existing zone stay as they are.
            SWindow& window = m_privacyMasks[n];
            window.left.value = static_cast<float>(left);
            window.top.value = static_cast<float>(top);
            window.right.value = static_cast<float>(right);
            window.bottom.value = static_cast<float>(bottom);
            continue;
        }
        // Only a zone already stored can be sent, because its edges supply the host and camera
        // ranges that MapToCamera converts with.
        auto zone = m_privacyMasks.find(n);
        if (zone == m_privacyMasks.end())
            continue;
        const SWindow& window = zone->second;
        const double storedLeft = ValueOf(window.left);
        const double storedTop = ValueOf(window.top);
        // Compared as position and size, the form the XML uses: a stored zone from 100 to 300
        // matches Left 100 and Width 200. An unchanged zone causes no camera request.
        if (storedLeft == static_cast<double>(left) && storedTop == static_cast<double>(top) &&
            static_cast<double>(ValueOf(window.right)) - storedLeft == static_cast<double>(width) &&
            static_cast<double>(ValueOf(window.bottom)) - storedTop == static_cast<double>(height))
            continue;
        // Each host value is clamped to its edge's host range on the way.
        const boost::optional<float> cameraLeft = MapToCamera(window.left, static_cast<float>(left));
        const boost::optional<float> cameraTop = MapToCamera(window.top, static_cast<float>(top));
        const boost::optional<float> cameraRight = MapToCamera(window.right, static_cast<float>(right));
        const boost::optional<float> cameraBottom = MapToCamera(window.bottom, static_cast<float>(bottom));
        // One edge that cannot be converted drops the whole zone, so no partly converted window is
        // sent.
        if (!cameraLeft || !cameraTop || !cameraRight || !cameraBottom)
            continue;
        SetPrivacyMask(n, *cameraLeft, *cameraTop, *cameraRight, *cameraBottom);
    }
}

// Describes just the lowest-numbered stored zone, whether enabled or not, and adds nothing when
// one of its edges has no value.
void PrimaryContext::BuildPrivacyXml(TiXmlElement* input) const
{
    if (m_privacyMasks.empty())
        return;
    const SWindow& window = m_privacyMasks.begin()->second;
    if (!window.left.value || !window.top.value || !window.right.value || !window.bottom.value)
        return;
    TiXmlElement mask("Mask");
    mask.SetAttribute("Left", ToInt(*window.left.value, false));
    mask.SetAttribute("Top", ToInt(*window.top.value, false));
    // The right edge is exclusive here, unlike in the ROI: 100 to 300 gives a width of 200, and
    // ApplyPrivacyXml adds it back to the left without a correction.
    mask.SetAttribute("Width", ToInt(*window.right.value - *window.left.value, false));
    mask.SetAttribute("Height", ToInt(*window.bottom.value - *window.top.value, false));
    input->InsertEndChild(mask);
}

// ---------------------------------------------------------------------------
// ZoneCodec regions of interest.

void PrimaryContext::GetROISettings()
{
    QueueBack("GetROISettings", "Kalo/element.cgi?action=explain&group=ZoneCodec",
              [this](const char* data, unsigned length) { return OnROISettings(data, length); });
}

// Reports true on every path, without comparing old and new regions. A count that is missing or
// below 1 leaves the earlier regions untouched.
bool PrimaryContext::OnROISettings(const char* data, unsigned length)
{
    std::vector<std::string> errors;
    const CaseBlindMap values = ParseCaseBlind(data, length, errors);
    const int count = ReadCount(Find(values, kRoiCountKey));
    if (count < 1)
        return true;
    if (count > kMaxRegionWindows)
        LogLine(LogNotice, "Camera reports %d ROI regions; only the first %d are used",
                count, kMaxRegionWindows);
    ResetRegionWindows(m_roiRegions, count);
    // Runs to the count held by m_roiRegions after the reset, not to the number the camera
    // reported.
    for (int n = 1; n <= m_roiRegions.count; ++n)
    {
        // A working copy: nothing read into it reaches m_roiRegions until SetRegionWindow stores
        // it at the end of the pass.
        SRegionWindow region;
        if (!GetRegionWindow(m_roiRegions, n, region))
            continue;
        const std::string prefix = kRoiPrefix + std::to_string(n);
        const std::string* enabled = Find(values, prefix + ".Enabled");
        region.enabled = enabled != nullptr && *enabled == "1";
        // All regions share the one m_roiPriority, so a later region's range replaces an earlier
        // one's. ApplyROIRegion sends that value with each region it enables; the other result,
        // first, is dropped.
        if (const std::string* priority = Find(values, prefix + ".Priority.Valid"))
        {
            int first = 0;
            ParseIntRange(*priority, first, m_roiPriority);
        }
        const std::string windowKey = prefix + ".Window";
        if (const std::string* text = Find(values, windowKey))
        {
            try
            {
                // The host minimum is 1 and the camera minimum 0, so 0 per cent corresponds to 1
                // and 100 per cent to 10000.
                ParseRegionWindow(region, *text, kRoiHostMax, kRoiHostMax, kCameraPercent, kCameraPercent,
                                  kRoiHostMin, kRoiHostMin, 0, 0);
            }
            catch (const boost::bad_lexical_cast&)
            {
                LogLine(LogNotice, "ROI '%s' value '%s' could not be parsed.",
                        windowKey.c_str(), text->c_str());
                // The region stays a disabled default one; the others are read.
                continue;
            }
        }
        SetRegionWindow(m_roiRegions, n, region);
    }
    return true;
}

// The name goes into the URL as it stands, so the caller must have encoded it already.
void PrimaryContext::SetROI(int region, bool enabled, const std::string& name, int priority, float left, float top,
                            float right, float bottom)
{
    const std::string prefix = "&ZoneCodec.ROI." + std::to_string(region);
    std::string url;
    url.reserve(256);
    url = "Kalo/element.cgi?action=update";
    url += prefix + ".Enabled=" + (enabled ? "1" : "0");
    url += prefix + ".Name=" + name;
    url += prefix + ".Priority=" + std::to_string(priority);
    url += prefix + ".Window=" + FormatWindow(left, top, right, bottom);
    QueueBack("SetROI", url, [this](const char* data, unsigned length) { return OnROIChangeReply(data, length); });
}

bool PrimaryContext::OnROIChangeReply(const char* data, unsigned length)
{
    std::vector<std::string> errors;
    const CaseBlindMap values = ParseCaseBlind(data, length, errors);
    // Only the first error is logged, but the return value reflects whether there was one at all.
    if (!errors.empty())
        LogLine(LogWarning, "Camera refused the ROI update: %s", errors.front().c_str());
    // Region 1 is updated first: its answer queues the re-read behind the
    // updates of the other regions. A refusal is reported at once so that
    // the host drops the edit it still shows.
    if (Find(values, kRoiFirstEnabledKey) != nullptr)
        GetROISettings();
    return !errors.empty();
}

// Pairs the ROI elements with regions by position. With 4 regions and 2 elements, regions 1 and 2
// are set and 3 and 4 disabled; surplus elements are ignored. The ascending order matters, because
// OnROIChangeReply takes region 1's answer as the signal to re-read.
bool PrimaryContext::ApplyROIXml(const TiXmlElement* channel)
{
    int n = 0;
    for (const TiXmlElement* roi = channel->FirstChildElement("ROI"); roi != nullptr && n < m_roiRegions.count;
         roi = roi->NextSiblingElement("ROI"))
        ApplyROIRegion(roi, ++n);
    while (n < m_roiRegions.count)
        ApplyROIRegion(nullptr, ++n);
    // Changes reach the host through the re-read.
    return false;
}

// A null element disables the region. The result tells whether an enabled region was set or
// switched off; a region number that GetRegionWindow does not find sends nothing.
bool PrimaryContext::ApplyROIRegion(const TiXmlElement* roi, int region)
{
    SRegionWindow previous;
    if (!GetRegionWindow(m_roiRegions, region, previous))
        return false;
    if (roi == nullptr)
    {
        SetROI(region, false, kUnusedRoiName, kUnusedRoiPriority, 0.0f, 0.0f, 0.0f, 0.0f);
        return previous.enabled;
    }
    SRegionWindow window;
    // The zero window is parsed for its side effect of giving the edges their ranges, which
    // MapToCamera needs below. The edge values themselves are replaced by SetCoordinates.
    ParseRegionWindow(window, "0,0,0,0", kRoiHostMax, kRoiHostMax, kCameraPercent, kCameraPercent, kRoiHostMin,
                      kRoiHostMin, 0, 0);
    window.enabled = true;

    // A missing or unreadable attribute counts as 0.
    int readLeft = 0, readTop = 0, readWidth = 0, readHeight = 0;
    ReadInt32Attribute(roi, "Left", readLeft);
    ReadInt32Attribute(roi, "Top", readTop);
    ReadInt32Attribute(roi, "Width", readWidth);
    ReadInt32Attribute(roi, "Height", readHeight);
    int64_t left = readLeft, top = readTop;
    const int64_t width = readWidth, height = readHeight;
    // Edges are inclusive and count from 1: Left 101 with Width 200 covers 101 to 300.
    int64_t right = left - 1 + width;
    int64_t bottom = top - 1 + height;
    // A position of 0 is taken as 1 with the full size kept: Left 0 with Width 200 becomes 1 to
    // 200, where the formula above would give 199.
    if (left == 0)
    {
        left = 1;
        right = width;
    }
    if (top == 0)
    {
        top = 1;
        bottom = height;
    }
    // A region reaching past the range is cut off, not moved: Left 9901 with Width 200 ends at
    // 10100, which becomes 10000.
    window.SetCoordinates(Clamp(left, kRoiHostMin, kRoiHostMax), Clamp(top, kRoiHostMin, kRoiHostMax),
                          Clamp(right, kRoiHostMin, kRoiHostMax), Clamp(bottom, kRoiHostMin, kRoiHostMax));

    // Encoded because the name contains a space and SetROI does not encode it.
    const std::string name = UrlEncode("ROI " + std::to_string(region));

    const boost::optional<float> cameraLeft = MapToCamera(window.left);
    const boost::optional<float> cameraTop = MapToCamera(window.top);
    const boost::optional<float> cameraRight = MapToCamera(window.right);
    const boost::optional<float> cameraBottom = MapToCamera(window.bottom);
    SetROI(region, true, name, m_roiPriority, cameraLeft.value_or(0.0f), cameraTop.value_or(0.0f),
           cameraRight.value_or(0.0f), cameraBottom.value_or(0.0f));
    return true;
}

void PrimaryContext::BuildROIXml(TiXmlElement* channel) const
{
    if (m_roiRegions.count < 1)
        return;
    // The region count is offered only while the current stream is H.264; otherwise the attribute
    // is -1, though enabled regions are still listed.
    channel->SetAttribute("MaxSmartRegions",
                          m_streamConfig.m_current.standard == kStandardH264 ? m_roiRegions.count : -1);
    for (const SRegionWindow& region : m_roiRegions.windows)
    {
        // Skipped regions leave no gap: if 1 and 3 are enabled, they appear as the first and
        // second ROI element.
        if (!region.enabled)
            continue;
        TiXmlElement roi("ROI");
        // An enabled region with an edge missing still gets its ROI element, but without
        // attributes.
        if (region.left.value && region.top.value && region.right.value && region.bottom.value)
        {
            const float left = *region.left.value;
            const float top = *region.top.value;
            // The 1 added undoes the inclusive edges: 101 to 300 gives 200, the reverse of
            // ApplyROIRegion.
            const float width = *region.right.value - left + 1.0f;
            const float height = *region.bottom.value - top + 1.0f;
            // Adding a half and flooring rounds to the nearest whole number: 2500.75 is sent as
            // 2501.
            roi.SetAttribute("Left", ToInt(left + 0.5, true));
            roi.SetAttribute("Top", ToInt(top + 0.5, true));
            roi.SetAttribute("Width", ToInt(width + 0.5, true));
            roi.SetAttribute("Height", ToInt(height + 0.5, true));
        }
        channel->InsertEndChild(roi);
    }
}
