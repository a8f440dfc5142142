#pragma once
// The pan-tilt-zoom controller of one image source of a camera video input:
// the camera's PTZ capabilities and value ranges, their host XML, the host's
// PTZ configuration with the preset tour, the host's PTZ commands, and the
// pacing of movement requests from the input's tick (one camera request per
// tick at most, none while the device has requests outstanding).

#include "control/ptz/PtzAuxCommands.h"
#include "control/ptz/IPtzEventSink.h"
#include "control/ptz/PtzDevice.h"
#include "control/ptz/PtzPatterns.h"
#include "control/ptz/PtzPresets.h"
#include "control/ptz/PtzRange.h"
#include "foundation/util/LivenessToken.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class TiXmlElement;

struct SAlarmPreset
{
    int64_t endTime; // Unix seconds; 0: held until replaced
    int preset;
};

// What the host set on a controller and the camera does not tell again: the
// PTZ enable flag, the preset tour and the alarm presets. A controller made
// anew for a known image source (the input reads its sources again after a
// restart of the device) takes them over from the one it replaces.
struct SPtzHostSettings
{
    bool enabled = true;
    bool tourEnabled = false;
    int tourDwell = 0;
    int tourIdle = 10;
    std::vector<int> tourPositions; // position p at index p - 1
    std::map<int, SAlarmPreset> alarmPresets;
};

class CPTZControl
{
public:
    static constexpr int kTourPositions = 100;
    // Times a failed stop of a continuous move is sent again before it is
    // given up.
    static constexpr int kStopRetries = 3;

    typedef std::function<int64_t()> Clock;

    // Queues the presets read, the patterns read and "GetPTZConfig", in that
    // order. An empty id means no "&ImageSourceId=" in the URLs.
    CPTZControl(const std::string& imageSourceId, int inputNumber, kalo3::IPtzDevice* device);
    ~CPTZControl();
    CPTZControl(const CPTZControl&) = delete;
    CPTZControl& operator=(const CPTZControl&) = delete;

    void ClearConfigured() { m_configured = false; }
    bool IsConfigured() const { return m_configured; }

    // The host's settings, and taking them over from a replaced controller.
    SPtzHostSettings GetHostSettings() const;
    void TakeHostSettings(const SPtzHostSettings& settings);

    // Capabilities.
    bool HandlePTZConfiguration(const char* reply, unsigned length);
    void BuildPTZXml(TiXmlElement* element, int contextNumber);
    void BuildAuxCommandsXml(TiXmlElement* element);
    bool ApplyPTZXml(const TiXmlElement* element);

    // Commands.
    void ExecuteCommandXml(const TiXmlElement* element);
    void ExecuteAuxCommand(const TiXmlElement* element);
    void ExecuteOpcode(int opcode, int parm);
    void ZfiMove(const std::string& key, float value, const char* action);
    bool HandlePTZStatus(const char* reply, unsigned length);

    // Pacing.
    void Tick(long long now);
    bool ContinuousMove();
    bool AlarmPresetStep(long long now);
    bool ReportAuxCommands();
    bool TourStep(long long now);
    void ExpireAlarmPresets(long long now);

    // Seam: the system clock (Unix seconds).
    void SetClock(const Clock& clock) { m_clock = clock; }
    // Where the controller's events go (the aux command event); null, the
    // start: nowhere. The sink outlives the controller.
    void SetEventSink(kalo3::IPtzEventSink* sink) { m_eventSink = sink; }

    // Read access for the owner and tests.
    bool IsPanAvailable() const { return m_panAvailable; }
    bool IsTiltAvailable() const { return m_tiltAvailable; }
    bool IsZoomSpeedAvailable() const { return m_zoomSpeedAvailable; }
    bool IsZoomRangeAvailable() const { return m_zoomRangeAvailable; }
    bool IsFovUnits() const { return m_fovUnits; }
    bool IsFocusAvailable() const { return m_focusAvailable; }
    bool IsIrisAvailable() const { return m_irisAvailable; }
    bool IsAutofocusAvailable() const { return m_autofocusAvailable; }
    int GetZoomMode() const { return m_zoomMode; }
    uint32_t GetSupportMask() const { return m_supportMask; }
    uint32_t GetZfiMask() const { return m_zfiMask; }
    bool IsEnabled() const { return m_enabled; }
    bool IsMoving() const { return m_moving; }
    bool IsAlarmActive() const { return m_alarmActive; }
    int GetCurrentPreset() const { return m_currentPreset; }
    int64_t GetLastMoveTime() const { return m_lastMoveTime; }
    bool IsTourEnabled() const { return m_tourEnabled; }
    int GetTourDwell() const { return m_tourDwell; }
    int GetTourIdle() const { return m_tourIdle; }
    int GetTourPosition(int position) const;
    const int* GetHostSpeeds() const { return m_hostSpeeds; }
    const std::map<int, SAlarmPreset>& GetAlarmPresets() const { return m_alarmPresets; }
    const AuxCommandMap& GetAuxCommands() const { return m_auxCommands; }
    const std::unordered_set<std::string>& GetStatusKeys() const { return m_statusKeys; }
    const CPTZPresets& GetPresets() const { return m_presets; }
    CPTZPresets& GetPresets() { return m_presets; }
    const CPTZPatterns& GetPatterns() const { return m_patterns; }
    CPTZPatterns& GetPatterns() { return m_patterns; }
    const SPtzRange& GetZoomPositionRange() const { return m_zoomPosition; }

private:
    enum ESpeed
    {
        SpeedPan = 0,
        SpeedTilt,
        SpeedZoom,
        SpeedFocus,
        SpeedIris,
        SpeedCount
    };

    const char* DeviceName() const { return m_device->GetName().c_str(); }
    std::string Suffix() const;
    void QueueChecked(const char* name, const std::string& url, const char* label);
    bool HasInputBit(uint32_t mask) const;
    uint32_t InputBit() const;
    void AreaZoom(int left, int top, int width, int height);
    void SetHostSpeed(ESpeed speed, int value);
    void SendStop(const std::string& url);

    bool m_panAvailable;
    bool m_tiltAvailable;
    bool m_zoomSpeedAvailable;
    bool m_zoomRangeAvailable;
    bool m_fovUnits;
    bool m_configured;
    SPtzRange m_panSpeed;
    SPtzRange m_tiltSpeed;
    SPtzRange m_zoomSpeed;
    SPtzRange m_zoomPosition;
    SPtzRange m_focus;
    SPtzRange m_irisSpeed;
    int m_zoomMode;
    bool m_focusAvailable;
    bool m_irisAvailable;
    int m_pendingZoomStep;
    std::string m_imageSourceId;
    CPTZPresets m_presets;
    CPTZPatterns m_patterns;
    int64_t m_lastMoveTime;
    int m_currentPreset;
    std::map<int, SAlarmPreset> m_alarmPresets;
    uint32_t m_supportMask;
    uint32_t m_zfiMask;
    bool m_enabled;
    bool m_autofocusAvailable;
    AuxCommandMap m_auxCommands;
    bool m_tourEnabled;
    int m_tourDwell;
    int m_tourIdle;
    int m_tourPositions[kTourPositions];
    int m_tourIndex;
    int64_t m_tourLastStepTime;
    int m_inputNumber;
    kalo3::IPtzDevice* m_device;
    int m_hostSpeeds[SpeedCount];
    int m_lastSentSpeeds[SpeedCount];
    bool m_moving;
    bool m_alarmActive;
    bool m_lastMoveWasPtz;
    std::unordered_set<std::string> m_statusKeys;
    Clock m_clock;
    kalo3::IPtzEventSink* m_eventSink;
    // Cuts replies off from a destroyed controller.
    CLivenessToken m_alive;
};

// The area-zoom URL up to its zoom factor: "Kalo/ptzfi.cgi?action=RelativeMove
// &units=fov&pan=..&tilt=.." for a rectangle on the host's 1..10000 grid.
std::string MakeAreaZoomUrl(int left, int top, int width, int height, bool keepTiltSign);
