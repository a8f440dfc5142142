#pragma once
// Wide dynamic range (mode and level) and the exposure mode of one video
// input: read with one explain request, shown to the host as the input's
// "WDR" element and exposure-profile options, written back on the host's
// choice and, for WDR, read back after every write.

#include "foundation/http/BasicDevice.h"
#include "foundation/util/LivenessToken.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TiXmlElement;

namespace kalo3
{
namespace wdr
{

// Camera level number to host name: 1-3 "Low", 4-6 "Mid", 7-10 "High".
bool WdrLevelToName(int64_t number, std::string& out);
// Host name to camera text: "Low" "3", "Mid" "6", "High" "9", "Off" "Off".
bool WdrNameToLevel(const std::string& name, std::string& out);
// levelType 1: position of text in levels (levels.size() when absent);
// otherwise its leading decimal number (0 when none).
int32_t WdrLevelFromText(uint32_t levelType, const std::vector<std::string>& levels, const std::string& text);
// levelType 1: the entry at level (the first entry when beyond the list, ""
// for an empty list); otherwise level in decimal.
std::string WdrLevelText(uint32_t levelType, const std::vector<std::string>& levels, uint32_t level);

struct WdrState
{
    void ParseModeChoices(const std::string& text);
    void ParseLevelRange(const std::string& text);

    bool modeKnown = false;
    bool levelKnown = false;
    bool modesAreLevels = false;
    std::string mode = "Off";
    std::vector<std::string> modeChoices;
    std::vector<std::string> modeNames;
    std::vector<std::string> levels;
    int32_t level = 0;
    int32_t levelMax = 0;
    uint32_t levelType = 0;
};

class WDRSettings
{
public:
    explicit WDRSettings(BasicDevice* device);
    // Queued reply handlers refer to this object: not copyable.
    WDRSettings(const WDRSettings&) = delete;
    WDRSettings& operator=(const WDRSettings&) = delete;

    // "GetWDRSettings": explain of the WDR mode, WDR level and exposure mode
    // groups, urlSuffix appended. verify is accepted and not used.
    void GetWDRSettings(bool verify, const std::string& urlSuffix);
    // "SetWDRSettings" with the requested mode and level.
    void SetWDRSettings(const std::string& urlSuffix);

    // Takes the host's "WDR" child ("Auto" mode, "Value" level) and, unless
    // fromFile, writes it to the camera.
    void FromXML(const TiXmlElement* input, bool fromFile, const std::string& urlSuffix);
    // Writes the host's exposure-profile choice when it differs from the
    // camera's and is one the camera offers. The exposure update carries no
    // URL suffix; the third argument is accepted for symmetry.
    void SetExposureMode(const TiXmlElement* input, bool fromFile, const std::string& unused = std::string());
    // Appends "WDR" once the camera listed its mode choices.
    void ToXML(TiXmlElement* input) const;
    // Appends the exposure-profile template of the camera's modes.
    void AddExposureProfileOptions(TiXmlElement* input) const;

    // Reply handlers; true when the host's description changed.
    bool GetWDRSettingsRsp(const char* data, unsigned len);
    bool SetWDRSettingsRsp(const char* data, unsigned len, const std::string& urlSuffix);
    bool SetExposureModeRsp(const char* data, unsigned len);

    const WdrState& GetState() const { return m_state; }
    const std::string& GetExposureMode() const { return m_exposureMode; }
    const std::vector<std::string>& GetExposureModes() const { return m_exposureModes; }
    const std::string& GetRequestedMode() const { return m_requestedMode; }
    uint32_t GetRequestedLevel() const { return m_requestedLevel; }

private:
    void Log(LogLevel level, const std::string& text) const;

    BasicDevice* m_device;
    // Handlers still queued on the device when this object is gone
    // find the token expired and do nothing.
    CLivenessToken m_alive;
    std::vector<std::string> m_exposureModes;
    std::string m_exposureMode;
    std::string m_requestedMode = "Off";
    uint32_t m_requestedLevel = 0;
    WdrState m_state;
};

} // namespace wdr
} // namespace kalo3
