/*
 * Learns from the camera's explain reply how one video input can move, and exchanges that,
 * together with presets, tour and patterns, with the host as XML. The constructor queues the
 * explain request, and until HandlePTZConfiguration has run the capability flags are false. That
 * handler sets the flags and this input's bit in two masks, and queues the preset and pattern
 * requests if the input can move. BuildPTZXml writes this state out, while ApplyPTZXml and
 * TakeHostSettings overwrite the part the host decides.
 */
#include "control/ptz/PTZControl.h"

#include "control/ptz/PtzReply.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace
{

int64_t SystemSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Contains(const KaloResponseMap& reply, const char* key, const char* word)
{
    const auto found = reply.find(key);
    return found != reply.end() && found->second.find(word) != std::string::npos;
}

const std::string* Find(const KaloResponseMap& reply, const char* key)
{
    const auto found = reply.find(key);
    return found != reply.end() ? &found->second : nullptr;
}

} // namespace

// device must not be null, because the body queues a request on it at once. The reply arrives
// later through the guarded handler, so the object is usable but knows no capabilities when the
// constructor returns.
CPTZControl::CPTZControl(const std::string& imageSourceId, int inputNumber, kalo3::IPtzDevice* device)
    : m_panAvailable(false), m_tiltAvailable(false), m_zoomSpeedAvailable(false), m_zoomRangeAvailable(false),
      m_fovUnits(false), m_configured(false), m_zoomMode(0), m_focusAvailable(false), m_irisAvailable(false),
      m_pendingZoomStep(0), m_imageSourceId(imageSourceId), m_presets(imageSourceId, device),
      m_patterns(imageSourceId, device), m_lastMoveTime(0), m_currentPreset(0), m_supportMask(0), m_zfiMask(0),
      m_enabled(true), m_autofocusAvailable(false), m_tourEnabled(false), m_tourDwell(0), m_tourIdle(10),
      m_tourIndex(0), m_tourLastStepTime(0), m_inputNumber(inputNumber), m_device(device), m_moving(false),
      m_alarmActive(false), m_lastMoveWasPtz(false), m_clock(&SystemSeconds), m_eventSink(nullptr)
{
    for (int& position : m_tourPositions)
        position = 0;
    for (int i = 0; i < SpeedCount; ++i)
    {
        m_hostSpeeds[i] = 0;
        m_lastSentSpeeds[i] = 0;
    }
    m_device->QueueRequest("GetPTZConfig", "Kalo/ptzfi.cgi?action=explain" + Suffix(),
                           m_alive.Guard([this](const char* data, unsigned len) { return HandlePTZConfiguration(data, len); }),
                           1);
}

CPTZControl::~CPTZControl() { LogMessage(LogInfo, "%s: Deleting PTZControl class", DeviceName()); }

std::string CPTZControl::Suffix() const { return ptz::ImageSourceSuffix(m_imageSourceId); }

// The handler captures the device and not this object, so it does not depend on the controller
// still being there, only on the device. label is kept as a bare pointer and must outlive the
// request, as a string literal does.
void CPTZControl::QueueChecked(const char* name, const std::string& url, const char* label)
{
    kalo3::IPtzDevice* device = m_device;
    m_device->QueueRequest(
        name, url, [device, label](const char* data, unsigned len) { return device->CheckResponse(data, len, label); },
        1);
}

// Input 3 gives 8. An input outside 0..31 gives 0, which avoids an undefined shift and makes the
// mask updates in HandlePTZConfiguration leave both masks as they are.
uint32_t CPTZControl::InputBit() const
{
    if (m_inputNumber < 0 || m_inputNumber > 31)
        return 0;
    return 1u << m_inputNumber;
}

bool CPTZControl::HasInputBit(uint32_t mask) const { return (mask & InputBit()) != 0; }

// Holds only what the host decides, in the form TakeHostSettings accepts. Learned capabilities,
// masks and the preset marks are not part of it.
SPtzHostSettings CPTZControl::GetHostSettings() const
{
    SPtzHostSettings settings;
    settings.enabled = m_enabled;
    settings.tourEnabled = m_tourEnabled;
    settings.tourDwell = m_tourDwell;
    settings.tourIdle = m_tourIdle;
    settings.tourPositions.assign(m_tourPositions, m_tourPositions + kTourPositions);
    settings.alarmPresets = m_alarmPresets;
    return settings;
}

// The list may be shorter or longer than the fixed tour: missing positions become 0 and extra ones
// are dropped.
void CPTZControl::TakeHostSettings(const SPtzHostSettings& settings)
{
    m_enabled = settings.enabled;
    m_tourEnabled = settings.tourEnabled;
    m_tourDwell = settings.tourDwell;
    m_tourIdle = settings.tourIdle;
    for (int p = 0; p < kTourPositions; ++p)
        m_tourPositions[p] = p < static_cast<int>(settings.tourPositions.size()) ? settings.tourPositions[p] : 0;
    m_alarmPresets = settings.alarmPresets;
}

int CPTZControl::GetTourPosition(int position) const
{
    if (position < 1 || position > kTourPositions)
        return 0;
    return m_tourPositions[position - 1];
}

// ---------------------------------------------------------------------------
// Capabilities.

bool CPTZControl::HandlePTZConfiguration(const char* reply, unsigned length)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), "GetPTZConfiguration");
    KaloResponseMap map;
    // The reply length counts the terminating NUL: a reply without it is not
    // text we can trust and counts as one without keys.
    if (reply != nullptr && length >= 1 && reply[length - 1] == '\0')
    {
        std::vector<std::string> errors;
        ParseKaloResponse(map, errors, reply, length);
    }

    // These flags are decided anew by each reply, so a capability the camera no longer lists
    // disappears, and a reply without keys leaves them all false.
    m_panAvailable = false;
    m_tiltAvailable = false;
    m_zoomSpeedAvailable = false;
    m_zoomRangeAvailable = false;
    m_fovUnits = false;

    // The status keys come first because ParseAuxCommands takes them as input.
    m_statusKeys = ParseStatusKeys(map);
    m_auxCommands = ParseAuxCommands(map, m_statusKeys);
    const bool auxFound = !m_auxCommands.empty();

    if (Contains(map, "RelativeMove", "zoom"))
        m_zoomMode = 1;
    // Absolute zoom is tested after relative zoom so that it wins when the camera lists both.
    if (Contains(map, "AbsoluteMove", "zoom"))
        m_zoomMode = 2;

    const std::string* value = Find(map, "pansp.Valid");
    if (value && ParseSpeedRange(m_panSpeed, *value, -64.0f, 64.0f))
        m_panAvailable = true;
    else
        LogMessage(LogNotice, "%s: No Pan speed information from camera. Pan will not be available", DeviceName());

    value = Find(map, "tiltsp.Valid");
    if (value && ParseSpeedRange(m_tiltSpeed, *value, -64.0f, 64.0f))
        m_tiltAvailable = true;
    else
        LogMessage(LogNotice, "%s: No Tilt speed information from camera. Tilt will not be available", DeviceName());

    value = Find(map, "RelativeMove.units");
    if (value)
        m_fovUnits = value->find("fov") != std::string::npos;
    else
        LogMessage(LogNotice, "%s: No Relative Move information from camera", DeviceName());

    value = Find(map, "zoom.Valid");
    if (value)
    {
        if (ParseZoomRange(m_zoomPosition, *value, *value))
            m_zoomRangeAvailable = true;
        else
            LogMessage(LogNotice, "%s: Bad Zoom range information from camera", DeviceName());
    }
    else
        LogMessage(LogNotice, "%s: No Zoom range information from camera", DeviceName());

    value = Find(map, "zoomsp.Valid");
    if (value && ParseSpeedRange(m_zoomSpeed, *value, -4.0f, 4.0f))
        m_zoomSpeedAvailable = true;
    else
        LogMessage(LogNotice, "%s: No Zoom speed information from camera. Zoom will not be available", DeviceName());

    value = Find(map, "irisevsp.Valid");
    if (value && ParseSpeedRange(m_irisSpeed, *value, -5.0f, 5.0f))
        m_irisAvailable = true;
    else
        LogMessage(LogRoutine, "%s: No Iris speed information from camera. Config Iris will not be available",
                   DeviceName());

    // For focus the reply is only asked whether relative moves include it; the range is the fixed
    // text given here, not one read from the camera.
    if (Contains(map, "RelativeMove", "focus") && ParseScaledRange(m_focus, "[-100.0..100.0]", -5.0f, 5.0f, 20.0f))
        m_focusAvailable = true;
    else
        LogMessage(LogRoutine, "%s: No Focus information from camera. Config Focus will not be available",
                   DeviceName());

    m_configured = true;

    // The old bits are kept so that the end of the method can tell whether this input's entry
    // changed. The bits of other inputs stay as they are: for input 2 the bit is 4, and a support
    // mask of 1 becomes 5.
    const uint32_t bit = InputBit();
    const uint32_t oldSupport = m_supportMask & bit;
    const uint32_t oldZfi = m_zfiMask & bit;
    bool explainMarks = false;
    // There are three outcomes. An input that pans or tilts, or has zoom speed on a device that
    // reports zoom operation, gets the support bit without the ZFI bit. One with zoom speed alone
    // gets both. Otherwise both bits are cleared.
    if (m_panAvailable || m_tiltAvailable || (m_zoomSpeedAvailable && m_device->IsZoomOperation()))
    {
        m_zoomMode = 0;
        m_supportMask |= bit;
        m_zfiMask &= ~bit;
        explainMarks = true;
    }
    else if (m_zoomSpeedAvailable)
    {
        // Relative zoom counts only if the camera also gave a usable zoom range; absolute zoom
        // stays 2 without one.
        if (m_zoomMode == 1 && !m_zoomRangeAvailable)
            m_zoomMode = 0;
        m_supportMask |= bit;
        m_zfiMask |= bit;
        explainMarks = true;
    }
    else
    {
        m_zoomMode = 0;
        m_supportMask &= ~bit;
        m_zfiMask &= ~bit;
    }
    const bool masksChanged = (m_supportMask & bit) != oldSupport || (m_zfiMask & bit) != oldZfi;
    if (explainMarks)
    {
        // Both are members of this object, so the plain pointers are good for as long as it lives,
        // and the guard covers the time after that.
        CPTZPresets* presets = &m_presets;
        CPTZPatterns* patterns = &m_patterns;
        m_device->QueueRequest("ExplainPresets", "Kalo/presets.cgi?action=explain",
                               m_alive.Guard([presets](const char* data, unsigned len) {
                                   return presets->HandleExplain(data, len);
                               }),
                               1);
        m_device->QueueRequest("ExplainPatterns", "Kalo/patterns.cgi?action=explain",
                               m_alive.Guard([patterns](const char* data, unsigned len) {
                                   return patterns->HandleExplain(data, len);
                               }),
                               1);
    }

    const bool autofocus = map.count("Autofocus") != 0 || map.count("autofocus.Valid") != 0;
    const bool autofocusChanged = autofocus != m_autofocusAvailable;
    m_autofocusAvailable = autofocus;

    // A reply that lists auxiliary commands counts as a change even if they are the same as
    // before.
    return auxFound || masksChanged || autofocusChanged;
}

// The element's name selects the content, and an element with another name is left alone.
// TinyXML's InsertEndChild stores a copy, so each child must be filled completely before it is
// inserted.
void CPTZControl::BuildPTZXml(TiXmlElement* element, int contextNumber)
{
    const std::string name = element->ValueStr();
    if (name == "PTZ")
    {
        // Unsigned: the bit of input 31 is no sign.
        element->SetAttribute("Supported", std::to_string(m_supportMask));
        element->SetAttribute("Enabled", m_enabled ? 1 : 0);
        if (contextNumber == 0 && m_panAvailable && m_tiltAvailable && m_zoomSpeedAvailable && m_zoomRangeAvailable &&
            m_fovUnits)
            element->SetAttribute("AreaZoomEnabled", 1);
        // Pan, Tilt and Zoom are written only as 0, when missing, while Iris and Focus are written
        // only as 1, and only for an input that both pans and tilts.
        if (!m_panAvailable)
            element->SetAttribute("Pan", 0);
        if (!m_tiltAvailable)
            element->SetAttribute("Tilt", 0);
        if (!m_zoomSpeedAvailable)
            element->SetAttribute("Zoom", 0);
        if (m_panAvailable && m_tiltAvailable)
        {
            if (m_irisAvailable)
                element->SetAttribute("Iris", 1);
            if (m_focusAvailable)
                element->SetAttribute("Focus", 1);
        }

        TiXmlElement presets("Presets");
        for (const auto& mark : m_presets.GetMarks())
        {
            TiXmlElement preset("Preset");
            preset.SetAttribute("Number", mark.first);
            // Mark names are held URL-encoded; ApplyPTZXml encodes them on the way in.
            preset.SetAttribute("Name", UrlDecode(mark.second));
            // A preset may stand at several tour positions: with preset 5 at positions 1 and 3 it
            // gets two Tour children. The host counts positions from 1, the array from 0.
            for (int p = 1; p <= kTourPositions; ++p)
            {
                if (m_tourPositions[p - 1] != mark.first)
                    continue;
                TiXmlElement tour("Tour");
                tour.SetAttribute("Position", p);
                preset.InsertEndChild(tour);
            }
            presets.InsertEndChild(preset);
        }
        presets.SetAttribute("Input", m_inputNumber);
        presets.SetAttribute("TourEnabled", m_tourEnabled ? 1 : 0);
        presets.SetAttribute("TourDwell", m_tourDwell);
        presets.SetAttribute("TourIdle", m_tourIdle);
        presets.SetAttribute("TourMax", kTourPositions);
        presets.SetAttribute("MaxPresets", m_presets.GetMaxCount());
        element->InsertEndChild(presets);

        if (m_device->GetValidImageSourceCount(m_inputNumber) <= 1)
        {
            TiXmlElement patterns("Patterns");
            patterns.SetAttribute("Input", m_inputNumber);
            m_patterns.WriteXml(&patterns);
            element->InsertEndChild(patterns);
        }
        BuildAuxCommandsXml(element);
    }
    else if (name == "Input")
    {
        // Focus and ZFI are for inputs that neither pan nor tilt; others are described through the
        // PTZ element.
        if (m_panAvailable || m_tiltAvailable)
            return;
        if (m_autofocusAvailable)
        {
            TiXmlElement focus("Focus");
            element->InsertEndChild(focus);
        }
        // Zoom follows m_zoomMode here, not the zoom speed: an input with a zoom speed but no
        // relative or absolute zoom has mode 0 and is written with Zoom 0.
        if (m_focusAvailable || m_irisAvailable || m_zoomMode != 0)
        {
            TiXmlElement zfi("ZFI");
            zfi.SetAttribute("Zoom", m_zoomMode != 0 ? 1 : 0);
            zfi.SetAttribute("Focus", m_focusAvailable ? 1 : 0);
            zfi.SetAttribute("Iris", m_irisAvailable ? 1 : 0);
            element->InsertEndChild(zfi);
        }
    }
}

void CPTZControl::BuildAuxCommandsXml(TiXmlElement* element)
{
    if (m_supportMask == 0 || m_auxCommands.empty())
        return;
    TiXmlElement commands("AuxCommands");
    commands.SetAttribute("Input", m_inputNumber);
    for (const auto& entry : m_auxCommands)
    {
        TiXmlElement command("AuxCommand");
        command.SetAttribute("Name", entry.first);
        if (!entry.second.optionText.empty())
        {
            TiXmlElement option("Option");
            option.SetAttribute("Value", entry.second.optionText);
            command.InsertEndChild(option);
        }
        commands.InsertEndChild(command);
    }
    element->InsertEndChild(commands);
}

bool CPTZControl::ApplyPTZXml(const TiXmlElement* element)
{
    bool changed = false;
    int value = 0;
    if (element->QueryIntAttribute("Enabled", &value) == TIXML_SUCCESS)
    {
        const bool enabled = value != 0;
        changed = changed || enabled != m_enabled;
        m_enabled = enabled;
    }
    long long supported = 0;
    // The mask as we write it (unsigned) or as a signed 32-bit number.
    if (ReadIntegerAttribute(element, "Supported", LeadingIntegerRules(INT32_MIN, UINT32_MAX), supported))
    {
        // A negative number keeps its bit pattern: -1 becomes 4294967295, the mask with all 32
        // bits set.
        const uint32_t mask = static_cast<uint32_t>(supported);
        changed = changed || mask != m_supportMask;
        m_supportMask = mask;
    }
    if (const TiXmlElement* presets = element->FirstChildElement("Presets"))
    {
        // The Tour children describe the whole tour, so the old positions go first; otherwise a
        // preset taken out of the tour would keep its place. Without a Presets element the tour
        // stays.
        for (int& position : m_tourPositions)
            position = 0;
        for (const TiXmlElement* preset = presets->FirstChildElement("Preset"); preset != nullptr;
             preset = preset->NextSiblingElement("Preset"))
        {
            int number = 0;
            const bool hasNumber = preset->QueryIntAttribute("Number", &number) == TIXML_SUCCESS;
            const char* name = preset->Attribute("Name");
            // A preset needs both number and name to be stored, but the number alone is enough for
            // its Tour children below.
            if (hasNumber && name != nullptr)
                m_presets.Set(number, UrlEncode(name));
            for (const TiXmlElement* tour = preset->FirstChildElement("Tour"); tour != nullptr;
                 tour = tour->NextSiblingElement("Tour"))
            {
                int position = 0;
                if (tour->QueryIntAttribute("Position", &position) != TIXML_SUCCESS)
                    continue;
                changed = true;
                // The range test keeps the write inside the array. If two presets claim one
                // position, the later one in the document wins.
                if (hasNumber && position >= 1 && position <= kTourPositions)
                    m_tourPositions[position - 1] = number;
            }
        }
        // Dwell and idle are read only together with a valid TourEnabled; without it both keep
        // their values.
        if (presets->QueryIntAttribute("TourEnabled", &value) == TIXML_SUCCESS)
        {
            m_tourEnabled = value != 0;
            if (presets->QueryIntAttribute("TourDwell", &value) == TIXML_SUCCESS)
                m_tourDwell = value;
            if (presets->QueryIntAttribute("TourIdle", &value) == TIXML_SUCCESS)
                m_tourIdle = value;
            changed = true;
        }
    }
    if (const TiXmlElement* patterns = element->FirstChildElement("Patterns"))
    {
        m_patterns.ApplyXml(patterns);
        changed = true;
    }
    return changed;
}
