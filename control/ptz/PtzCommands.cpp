// The host's PTZ command elements: aux commands, autofocus, lens steps, area
// zoom and the opcodes (speeds, presets, patterns).

#include "control/ptz/PTZControl.h"

#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{

// Relative zoom step sizes 1 to 4.
const float kZoomSteps[4] = {0.1f, 0.2f, 0.5f, 1.0f};
// Most alarm presets kept at once.
const std::size_t kMaxAlarmPresets = 256;

// The step of a host zoom value; magnitudes above 4 take the largest step.
float ZoomStep(int zoom)
{
    // zoom must not be 0, which would index before the table; both callers test for it. Widening
    // first keeps the magnitude of INT_MIN representable. For example, -3 gives -0.5 and 9 gives
    // 1.0.
    const long long magnitude = std::llabs(static_cast<long long>(zoom));
    const float step = kZoomSteps[(magnitude > 4 ? 4 : magnitude) - 1];
    return zoom < 0 ? -step : step;
}

// Grid 1..10000 onto -0.5..0.5 in single precision.
float GridOffset(int start, int size)
{
    // The centre of the span is mapped: start 1 with size 9999 has centre 5000.5, which gives
    // 4999.5 / 9999 - 0.5 = 0. The factor 0.5 makes the sum a double, so it can't overflow int.
    const float centre = static_cast<float>(start + size * 0.5);
    return ((centre - 1.0f) * (0.5f - (-0.5f))) / (10000.0f - 1.0f) + (-0.5f);
}

int ClampSpeed(long long value, int limit)
{
    if (value > limit)
        return limit;
    if (value < -limit)
        return -limit;
    return static_cast<int>(value);
}

} // namespace

std::string MakeAreaZoomUrl(int left, int top, int width, int height, bool keepTiltSign)
{
    const float pan = GridOffset(left, width);
    float tilt = GridOffset(top, height);
    if (!keepTiltSign)
        tilt = -tilt;
    return "Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=" + FormatPtzFloat(pan) + "&tilt=" +
           FormatPtzFloat(tilt);
}

// Handles the parts of one host element in a fixed order. Aux command, autofocus and lens steps
// come first and depend neither on the support mask nor on m_enabled; area zoom and opcodes do.
// The parts are not exclusive, so one element can queue several requests.
void CPTZControl::ExecuteCommandXml(const TiXmlElement* element)
{
    ExecuteAuxCommand(element);

    if (element->FirstChildElement("Focus") != nullptr)
        QueueChecked("AutoFocus", "Kalo/ptzfi.cgi?action=AutoFocus" + Suffix(), "AutoFocus");

    if (const TiXmlElement* zfi = element->FirstChildElement("ZFI"))
    {
        int zoom = 0;
        int focus = 0;
        int iris = 0;
        zfi->QueryIntAttribute("Zoom", &zoom);
        zfi->QueryIntAttribute("Focus", &focus);
        zfi->QueryIntAttribute("Iris", &iris);
        // At most one lens step is taken per element, with zoom before focus before iris. Mode 2
        // sends absolute targets, so it first asks for the current position; the step waits in
        // m_pendingZoomStep until HandlePTZStatus applies it.
        if (m_zoomMode == 2 && zoom != 0)
        {
            m_pendingZoomStep = zoom;
            m_device->QueueRequest(
                "PTZStatus", "Kalo/ptzfi.cgi?action=Status",
                m_alive.Guard([this](const char* data, unsigned len) { return HandlePTZStatus(data, len); }), 1);
        }
        else if (m_zoomMode == 1 && zoom != 0)
            ZfiMove("zoom", ZoomStep(zoom), "RelativeMove&");
        else if (m_focusAvailable && focus != 0)
            ZfiMove("focus", m_focus.IsPresent() ? m_focus.MapHostToCamera(static_cast<float>(focus)) : 0.0f,
                    "RelativeMove&");
        else if (m_irisAvailable && iris != 0)
            ZfiMove("irisev", m_irisSpeed.IsPresent() ? m_irisSpeed.MapHostToCamera(static_cast<float>(iris)) : 0.0f,
                    "RelativeMove&");
    }

    if (!HasInputBit(m_supportMask) || !m_enabled)
        return;

    if (const TiXmlElement* area = element->FirstChildElement("AreaZoom"))
    {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
        if (area->QueryIntAttribute("Left", &left) == TIXML_SUCCESS &&
            area->QueryIntAttribute("Top", &top) == TIXML_SUCCESS &&
            area->QueryIntAttribute("Width", &width) == TIXML_SUCCESS &&
            area->QueryIntAttribute("Height", &height) == TIXML_SUCCESS)
            AreaZoom(left, top, width, height);
    }

    int opcode = 0;
    double parmValue = 0.0;
    if (element->QueryIntAttribute("Opcode", &opcode) != TIXML_SUCCESS ||
        element->QueryDoubleAttribute("Parm", &parmValue) != TIXML_SUCCESS)
        return;
    // Only a parameter that is a number of the int range is taken.
    if (!std::isfinite(parmValue) || parmValue <= static_cast<double>(INT_MIN) - 1.0 ||
        parmValue >= static_cast<double>(INT_MAX) + 1.0)
    {
        LogMessage(LogNotice, "%s unsupported PTZ opcode %d parameter", DeviceName(), opcode);
        return;
    }
    // The cast drops the fraction, so 5.9 becomes 5. The bounds above lie one past the int range
    // because a value such as 2147483647.5 still truncates to a valid int.
    const int parm = static_cast<int>(parmValue);
    int time = 0;
    int action = 0;
    int alarm = 0;
    // Opcode 60 with Time, Action and Alarm together only stores an alarm preset; no request is
    // queued here. With one of them missing it goes on to ExecuteOpcode, which goes to the preset
    // at once.
    if (opcode == 60 && element->QueryIntAttribute("Time", &time) == TIXML_SUCCESS &&
        element->QueryIntAttribute("Action", &action) == TIXML_SUCCESS &&
        element->QueryIntAttribute("Alarm", &alarm) == TIXML_SUCCESS)
    {
        // At the limit a known action can still be replaced, since that doesn't grow the map.
        if (m_alarmPresets.size() >= kMaxAlarmPresets && m_alarmPresets.count(action) == 0)
        {
            LogMessage(LogNotice, "%s: Too many alarm presets; alarm action %d is ignored.", DeviceName(), action);
            return;
        }
        // A nonzero Alarm stores end time 0, which holds the preset; otherwise Time is its end.
        m_alarmPresets[action] = SAlarmPreset{alarm != 0 ? 0 : static_cast<int64_t>(time), parm};
        return;
    }
    ExecuteOpcode(opcode, parm);
    // Opcodes other than 60, even unsupported ones, leave no preset current.
    m_currentPreset = opcode == 60 ? parm : 0;
}

// Derives the zoom factor from the longer side of the rectangle on the 10000 grid: 2500 by 2000
// gives 1 / 0.25 = 4. The factor is then held within the host's zoom range when one is present.
void CPTZControl::AreaZoom(int left, int top, int width, int height)
{
    int largest = width >= height ? width : height;
    if (largest <= 0)
        largest = 1;
    float factor = 1.0f / (static_cast<float>(largest) / 10000.0f);
    if (m_zoomPosition.IsPresent())
    {
        if (factor > m_zoomPosition.hostMax.value)
            factor = m_zoomPosition.hostMax.value;
        if (factor < m_zoomPosition.hostMin.value)
            factor = m_zoomPosition.hostMin.value;
    }
    const std::string url =
        MakeAreaZoomUrl(left, top, width, height, m_device->IsAreaZoomTiltKept()) + "&zoom=" + FormatPtzFloat(factor);
    LogMessage(LogRoutine, "%s (left=%d,top=%d,width=%d,height=%d) adding zoom cmd %s", DeviceName(), left, top,
               width, height, url.c_str());
    m_device->QueueRequest("PTZRelativeMove", url, ipcam::ReplyHandler(), 1);
    m_currentPreset = 0;
    m_lastMoveTime = m_clock();
}

void CPTZControl::SetHostSpeed(ESpeed speed, int value) { m_hostSpeeds[speed] = value; }

// Speed opcodes only store a value in m_hostSpeeds and queue nothing; preset, pattern and auto
// opcodes are passed on at once. Focus and iris use a fixed 5 or -5 whatever parm is.
void CPTZControl::ExecuteOpcode(int opcode, int parm)
{
    // Speeds count from 0 in parm, so parm 0 gives 1 and -1, and parm 63 gives 64 and -64. The
    // wider type keeps parm + 1 from overflowing at INT_MAX.
    const long long up = static_cast<long long>(parm) + 1;
    const long long down = ~static_cast<long long>(parm);
    switch (opcode)
    {
    case 9:
        if (parm != 0)
            m_device->QueueRequest("PTZAutoIris", "Kalo/ptzfi.cgi?action=AutoIris", ipcam::ReplyHandler(), 1);
        break;
    case 10: SetHostSpeed(SpeedIris, 5); break;
    case 11: SetHostSpeed(SpeedIris, -5); break;
    case 12: SetHostSpeed(SpeedFocus, -5); break;
    case 13: SetHostSpeed(SpeedFocus, 5); break;
    case 14:
        if (parm != 0)
            m_device->QueueRequest("PTZAutoFocus", "Kalo/ptzfi.cgi?action=AutoFocus", ipcam::ReplyHandler(), 1);
        break;
    // Accepted without effect, which keeps them out of the unsupported-opcode log.
    case 15:
    case 16:
    case 30:
    case 39:
    case 46: break;
    case 17: SetHostSpeed(SpeedZoom, ClampSpeed(up, 4)); break;
    case 18: SetHostSpeed(SpeedZoom, ClampSpeed(down, 4)); break;
    case 31: SetHostSpeed(SpeedZoom, 0); break;
    case 32: SetHostSpeed(SpeedPan, 0); break;
    case 33: SetHostSpeed(SpeedPan, ClampSpeed(down, 64)); break;
    case 34: SetHostSpeed(SpeedPan, ClampSpeed(up, 64)); break;
    case 52: SetHostSpeed(SpeedTilt, ClampSpeed(down, 64)); break;
    case 53: SetHostSpeed(SpeedTilt, ClampSpeed(up, 64)); break;
    case 54: SetHostSpeed(SpeedTilt, 0); break;
    case 58: m_presets.Set(parm, std::string()); break;
    case 59: m_presets.Remove(parm); break;
    case 60:
        m_lastMoveTime = m_clock();
        m_presets.Goto(parm);
        break;
    case 62: SetHostSpeed(SpeedIris, 0); break;
    case 63: SetHostSpeed(SpeedFocus, 0); break;
    case 68:
        if (m_patterns.IsApplePeel())
            m_patterns.Play(0);
        break;
    case 69: m_patterns.Play(parm); break;
    case 70: m_patterns.BeginRecord(parm); break;
    case 71: m_patterns.EndRecord(); break;
    default:
        LogMessage(LogNotice, "%s unsupported PTZ opcode %d parm %d", DeviceName(), opcode, parm);
        break;
    }
}

// action has to end with its own "&", since key and value are appended directly: "RelativeMove&"
// with key "zoom" yields "action=RelativeMove&zoom=" and the number.
void CPTZControl::ZfiMove(const std::string& key, float value, const char* action)
{
    m_device->QueueRequest("ZfiMove",
                           std::string("Kalo/ptzfi.cgi?action=") + action + key + "=" + FormatPtzFloat(value) + Suffix(),
                           ipcam::ReplyHandler(), 1);
}

// Stores reported aux values, then finishes a zoom step that ExecuteCommandXml left waiting. A
// null reply works as an empty map: no value changes and the waiting step is dropped.
bool CPTZControl::HandlePTZStatus(const char* reply, unsigned length)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), "GetPTZFIStatus");
    KaloResponseMap map;
    std::vector<std::string> errors;
    if (reply != nullptr)
        ParseKaloResponse(map, errors, reply, length);

    // The status reply carries the state of the aux commands in the camera's
    // status list, under their lower-cased names.
    for (auto& entry : m_auxCommands)
    {
        if (!entry.second.inStatus)
            continue;
        std::string key = entry.first;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        const auto found = map.find(key);
        if (found != map.end())
            entry.second.currentValue = found->second;
    }

    if (m_pendingZoomStep == 0)
        return false;
    const int step = m_pendingZoomStep;
    // Cleared before the checks below, so a reply without a zoom entry can't leave the step for a
    // later reply.
    m_pendingZoomStep = 0;
    const auto zoom = map.find("zoom");
    if (zoom == map.end())
        return false;
    if (!m_zoomPosition.IsPresent())
    {
        // Without the camera's zoom range there is no bound for the target.
        LogMessage(LogNotice, "%s: No Zoom range information from camera; zoom step ignored", DeviceName());
        return false;
    }
    double position = 0.0;
    StringToNumber(position, zoom->second);
    const float current = static_cast<float>(position);
    const float delta = ZoomStep(step);
    float target = current + delta;
    // The target is limited only in the direction of travel. At 9.5 with a maximum of 10, step 4
    // aims for 10.5 and sends 10; at 10 already, target equals current and nothing is sent.
    if (step > 0)
    {
        if (m_zoomPosition.cameraMax.value < target)
            target = m_zoomPosition.cameraMax.value;
        if (target > current)
            ZfiMove("zoom", target, "AbsoluteMove&");
    }
    else
    {
        if (m_zoomPosition.cameraMin.value > target)
            target = m_zoomPosition.cameraMin.value;
        if (target < current)
            ZfiMove("zoom", target, "AbsoluteMove&");
    }
    return false;
}

// Acts only when the element itself is an AuxCommand; children are not searched. A name that the
// camera did not report or the fixed table lacks is dropped without a log line.
void CPTZControl::ExecuteAuxCommand(const TiXmlElement* element)
{
    if (element->ValueStr() != "AuxCommand")
        return;
    const char* nameText = element->Attribute("Name");
    const char* valueText = element->Attribute("Value");
    const std::string name = nameText ? nameText : "";
    const std::string value = valueText ? valueText : "";
    const auto found = m_auxCommands.find(name);
    const char* tableName = FindAuxCommandName(name);
    if (found == m_auxCommands.end() || tableName == nullptr)
        return;
    std::string url = "Kalo/ptzfi.cgi?action=";
    // A value equal to the name sends the bare action; another value has to occur in the camera's
    // option text and is URL-encoded after it.
    if (value == name)
        url += name;
    else if (found->second.optionText.find(value) != std::string::npos)
        url += name + "&" + UrlEncode(value);
    else
        return;
    // tableName is static text, so the pointer stays valid after the element is gone.
    QueueChecked(tableName, url + Suffix(), tableName);
}
