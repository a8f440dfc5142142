/*
 * Carries the WDR settings and exposure mode of one video input between camera and host. An
 * explain reply fills m_state and the exposure lists, which ToXML and AddExposureProfileOptions
 * show to the host. A host choice goes through FromXML into the requested mode and level, and
 * SetWDRSettings turns these into camera text with the choices and range learned from an earlier
 * read. The reply to that write queues a new read, and only a read brings m_state up to date. The
 * exposure mode has its own write path, checked against the list from the last read.
 */
#include "control/imaging/WDRSettings.h"

#include "control/imaging/ExposureTemplate.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>

namespace kalo3
{
namespace wdr
{

namespace
{

const char* const kModeKey = "ImageSource.Exposure.Auto.WdrMode";
const char* const kLevelKey = "ImageSource.Exposure.Auto.WdrLevel";
const char* const kExposureKey = "ImageSource.Exposure.Mode";

// The leading decimal number; false when there is none or it leaves 32 bits.
bool LeadingInt(const std::string& text, int64_t& out)
{
    return ReadInteger(text, kLeadingInt32, out);
}

const std::string* Find(const KaloResponseMap& values, const std::string& key)
{
    KaloResponseMap::const_iterator it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

bool Contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

// Each band contains the number WdrNameToLevel writes for it (3, 6 and 9), so a name sent to the
// camera reads back as the same name. The exact number is not kept: a camera at 5 shows as Mid,
// and writing Mid sends 6.
bool WdrLevelToName(int64_t number, std::string& out)
{
    if (number >= 1 && number <= 3)
        out = "Low";
    else if (number >= 4 && number <= 6)
        out = "Mid";
    else if (number >= 7 && number <= 10)
        out = "High";
    else
        return false;
    return true;
}

bool WdrNameToLevel(const std::string& name, std::string& out)
{
    if (name == "Low")
        out = "3";
    else if (name == "Mid")
        out = "6";
    else if (name == "High")
        out = "9";
    else if (name == "Off")
        out = "Off";
    else
        return false;
    return true;
}

int32_t WdrLevelFromText(uint32_t levelType, const std::vector<std::string>& levels, const std::string& text)
{
    if (levelType == 1)
    {
        // find returns end() for an unknown text, so the difference is then levels.size(). With
        // three entries that is 3, which WdrLevelText turns into the first entry.
        std::vector<std::string>::const_iterator it = std::find(levels.begin(), levels.end(), text);
        return static_cast<int32_t>(it - levels.begin());
    }
    int64_t number = 0;
    return LeadingInt(text, number) ? static_cast<int32_t>(number) : 0;
}

std::string WdrLevelText(uint32_t levelType, const std::vector<std::string>& levels, uint32_t level)
{
    if (levelType == 1)
    {
        if (levels.empty())
            return std::string();
        return level < levels.size() ? levels[level] : levels.front();
    }
    return std::to_string(level);
}

// Choices are either words, offered to the host as they are, or numbers, grouped under names. One
// number from 1 to 10, or a negative one, switches the input to names. With the choices Off, 1, 2
// and 5, modeNames becomes Off, Low, Mid: 2 adds nothing because Low is already there.
void WdrState::ParseModeChoices(const std::string& text)
{
    modeKnown = true;
    modeChoices = SplitValidList(text);
    modeNames.clear();
    modesAreLevels = false;
    for (const std::string& choice : modeChoices)
    {
        if (choice == "Off")
        {
            modeNames.push_back("Off");
            continue;
        }
        int64_t value = 0;
        if (!LeadingInt(choice, value))
            continue; // no leading number (as 0, nothing) or beyond 32 bits
        if (value < 0)
            modesAreLevels = true;
        std::string name;
        if (value >= 1 && WdrLevelToName(value, name))
        {
            modesAreLevels = true;
            if (!Contains(modeNames, name))
                modeNames.push_back(name);
        }
    }
}

// Reads levelType, so the caller must set that first. The maximum of 1 stays only when the range
// is not an enum and has fewer than two pieces.
void WdrState::ParseLevelRange(const std::string& text)
{
    levelKnown = true;
    levelMax = 1;
    levels.clear();
    std::vector<std::string> pieces = SplitValidList(text);
    if (levelType == 1)
    {
        levels = pieces;
        // The level is an index here: four entries give a maximum of 3, and an empty list gives
        // -1.
        levelMax = static_cast<int32_t>(pieces.size()) - 1;
    }
    else if (pieces.size() >= 2)
    {
        int64_t number = 0;
        levelMax = LeadingInt(pieces[1], number) ? static_cast<int32_t>(number) : 0;
    }
}

WDRSettings::WDRSettings(BasicDevice* device) : m_device(device) {}

void WDRSettings::Log(LogLevel level, const std::string& text) const
{
    if (m_device != nullptr)
        m_device->Log(level, text.c_str());
}

void WDRSettings::GetWDRSettings(bool, const std::string& urlSuffix)
{
    if (m_device == nullptr)
        return;
    Log(LogRoutine, "Attempting to get WDR settings");
    m_device->SendRequest("GetWDRSettings",
                          "Kalo/element.cgi?action=explain&group=ImageSource.Exposure.Auto.WdrMode"
                          "&group=ImageSource.Exposure.Auto.WdrLevel&group=ImageSource.Exposure.Mode" +
                              urlSuffix,
                          m_alive.Guard([this](const char* data, unsigned len) {
                              return GetWDRSettingsRsp(data, len);
                          }));
}

bool WDRSettings::GetWDRSettingsRsp(const char* data, unsigned len)
{
    Log(LogRoutine, "Got response GetWDRSettings");
    // Set again only when the reply lists the mode choices, so after a reply without them ToXML
    // leaves the WDR element out.
    m_state.modeKnown = false;
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, len);

    // The type must be taken before the range and the level below, since both are read according
    // to it. A reply without a type keeps the earlier one.
    if (const std::string* type = Find(values, std::string(kLevelKey) + ".Type"))
        m_state.levelType = *type == "Enum" ? 1 : 0;
    if (const std::string* valid = Find(values, std::string(kModeKey) + ".Valid"))
    {
        Log(LogRoutine, "Valid WDR mode choices are: " + *valid);
        m_state.ParseModeChoices(*valid);
    }
    if (const std::string* valid = Find(values, std::string(kLevelKey) + ".Valid"))
    {
        Log(LogRoutine, "Valid WDR level range is : " + *valid);
        m_state.ParseLevelRange(*valid);
    }

    bool changed = false;
    if (const std::string* mode = Find(values, kModeKey))
    {
        std::string text = *mode;
        // When modes are levels the host sees names, so a mode of 5 is stored as Mid. Off has no
        // number and is kept as it is. A number without a name ends the handler and leaves the
        // stored mode alone.
        if (m_state.modesAreLevels && *mode != "Off")
        {
            int64_t number = 0;
            if (!LeadingInt(*mode, number) || number < 1 || !WdrLevelToName(number, text))
                return false;
        }
        if (text != m_state.mode)
        {
            m_state.mode = text;
            changed = true;
        }
    }
    if (const std::string* level = Find(values, kLevelKey))
    {
        const int32_t value = WdrLevelFromText(m_state.levelType, m_state.levels, *level);
        if (value != m_state.level)
        {
            m_state.level = value;
            changed = true;
        }
    }
    // Both are emptied first, so after a reply without these keys no mode is on offer and
    // SetExposureMode turns down each profile until a later read lists some.
    m_exposureMode.clear();
    if (const std::string* mode = Find(values, kExposureKey))
        m_exposureMode = *mode;
    m_exposureModes.clear();
    if (const std::string* valid = Find(values, std::string(kExposureKey) + ".Valid"))
        m_exposureModes = SplitExposureModes(*valid);
    return changed;
}

void WDRSettings::SetWDRSettings(const std::string& urlSuffix)
{
    if (m_device == nullptr)
        return;
    Log(LogRoutine, "Attempting to set WDR settings");
    std::string url = "Kalo/element.cgi?action=update&ImageSource.Exposure.Auto.WdrMode=";
    if (m_state.modesAreLevels)
    {
        std::string text;
        if (!WdrNameToLevel(m_requestedMode, text))
        {
            Log(LogWarning, "Cannot set WDR Mode");
            return;
        }
        url += text;
    }
    else
    {
        // Host text goes into the URL only when the camera offers it.
        if (m_state.modeKnown && !Contains(m_state.modeChoices, m_requestedMode))
        {
            Log(LogWarning, "Cannot set WDR Mode");
            return;
        }
        url += UrlEncode(m_requestedMode);
    }
    if (m_state.levelKnown)
    {
        // The host's level is kept within 0..levelMax.
        int64_t level = static_cast<int32_t>(m_requestedLevel);
        // The upper bound goes first, so that a maximum of -1 from an empty enum still ends at 0.
        // The signed cast above brings back negative host values: -5 is held as 4294967291,
        // becomes -5 again and is raised to 0.
        if (level > m_state.levelMax)
            level = m_state.levelMax;
        if (level < 0)
            level = 0;
        const std::string text = WdrLevelText(m_state.levelType, m_state.levels, static_cast<uint32_t>(level));
        // An enum without entries gives empty text. The whole update is dropped then, the mode
        // included, so that no blank level is sent.
        if (text.empty())
        {
            Log(LogWarning, "Received invalid WDR Level to set");
            return;
        }
        url += "&ImageSource.Exposure.Auto.WdrLevel=" + UrlEncode(text);
    }
    url += urlSuffix;
    m_device->SendRequest("SetWDRSettings", url,
                          m_alive.Guard([this, urlSuffix](const char* data, unsigned len) {
                              return SetWDRSettingsRsp(data, len, urlSuffix);
                          }));
}

bool WDRSettings::SetWDRSettingsRsp(const char* data, unsigned len, const std::string& urlSuffix)
{
    Log(LogRoutine, "Got response SetWDRSettings");
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, len);
    // Queued before the errors are looked at, so a refused write is read back too and m_state
    // follows what the camera reports. After an accepted write the handler returns false and
    // leaves it to that read to report a change.
    GetWDRSettings(false, urlSuffix);
    if (errors.empty())
        return false;
    Log(LogWarning, "SetWDRSettings refused: " + errors.front());
    return true;
}

void WDRSettings::FromXML(const TiXmlElement* input, bool fromFile, const std::string& urlSuffix)
{
    const TiXmlElement* wdr = input == nullptr ? nullptr : input->FirstChildElement("WDR");
    if (wdr == nullptr)
        return;
    if (const char* autoText = wdr->Attribute("Auto"))
    {
        // Only the text up to the first white space counts. Text that is empty or begins with
        // white space leaves the requested mode as it was.
        std::string word(autoText);
        word = word.substr(0, word.find_first_of(" \t\r\n\v\f"));
        if (!word.empty())
            m_requestedMode = word;
    }
    if (const char* value = wdr->Attribute("Value"))
    {
        int64_t number = 0;
        if (LeadingInt(value, number))
            m_requestedLevel = static_cast<uint32_t>(static_cast<int32_t>(number));
    }
    // With fromFile the values are only stored, and a later SetWDRSettings call sends them.
    if (!fromFile)
        SetWDRSettings(urlSuffix);
}

void WDRSettings::SetExposureMode(const TiXmlElement* input, bool fromFile, const std::string&)
{
    if (fromFile || m_device == nullptr)
        return;
    const std::string selected = GetSelectedExposureProfile(input);
    if (selected.empty() || selected == m_exposureMode)
        return;
    if (!Contains(m_exposureModes, selected))
    {
        Log(LogWarning, "Exposure profile '" + selected + "' is not offered by the camera");
        return;
    }
    Log(LogRoutine, "Attempting to set exposure profile mode");
    m_device->SendRequest("SetExposureMode", "Kalo/element.cgi?action=update&ImageSource.Exposure.Mode=" +
                                                 UrlEncode(selected),
                          m_alive.Guard([this](const char* data, unsigned len) {
                              return SetExposureModeRsp(data, len);
                          }));
}

bool WDRSettings::SetExposureModeRsp(const char* data, unsigned len)
{
    Log(LogRoutine, "Got response SetExposureProfile");
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, len);
    if (!errors.empty())
    {
        Log(LogWarning, "SetExposureMode refused: " + errors.front());
        return true;
    }
    // Only a mode named in the reply replaces the stored one; an accepted update that names none
    // leaves it for the next read.
    const std::string* mode = Find(values, kExposureKey);
    if (mode == nullptr || *mode == m_exposureMode)
        return false;
    m_exposureMode = *mode;
    return true;
}

void WDRSettings::ToXML(TiXmlElement* input) const
{
    if (input == nullptr || !m_state.modeKnown)
        return;
    TiXmlElement wdr("WDR");
    wdr.SetAttribute("Auto", m_state.mode);
    if (m_state.levelKnown && m_state.mode == "DigitalWDR")
    {
        wdr.SetAttribute("Min", "0");
        wdr.SetAttribute("Max", std::to_string(m_state.levelMax));
        wdr.SetAttribute("Value", std::to_string(m_state.level));
    }
    const std::vector<std::string>& options = m_state.modesAreLevels ? m_state.modeNames : m_state.modeChoices;
    for (const std::string& text : options)
    {
        TiXmlElement option("Option");
        option.SetAttribute("Value", text);
        // TinyXML inserts a copy, so the attributes have to be set before this call; the same
        // holds for wdr below.
        wdr.InsertEndChild(option);
    }
    input->InsertEndChild(wdr);
}

void WDRSettings::AddExposureProfileOptions(TiXmlElement* input) const
{
    AddExposureTemplateOptions(input, m_exposureModes, m_exposureMode);
}

} // namespace wdr
} // namespace kalo3
