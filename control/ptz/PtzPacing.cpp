// The tick of a PTZ controller: turns the host speeds, the alarm presets, the
// aux command states and the preset tour into camera requests, at most one
// per tick and only while the device has nothing outstanding.

#include "control/ptz/PTZControl.h"

#include "foundation/util/Log.h"

#include <memory>
#include <utility>
#include <vector>

namespace
{
// Pairs of URL parameter name and speed, kept in the order in which they are appended to the
// request.
typedef std::vector<std::pair<const char*, float>> SpeedList;
}

// Expiry stands outside the busy test, so alarm presets run out on time even while a request is
// outstanding. It comes last, so a preset whose end time is reached in this tick may still be sent
// first.
void CPTZControl::Tick(long long now)
{
    if (!m_device->HasActiveRequests())
    {
        // The chain ends at the first step that returns true, so its order is the priority: host
        // movement, alarm preset, aux report, tour.
        if (!ContinuousMove() && !AlarmPresetStep(now) && !ReportAuxCommands())
            TourStep(now);
    }
    ExpireAlarmPresets(now);
}

// Returns true only when a request was queued. Speeds equal to the last recorded ones end the call
// early, so a steady movement is not sent again on each tick.
bool CPTZControl::ContinuousMove()
{
    bool same = true;
    bool allZero = true;
    for (int i = 0; i < SpeedCount; ++i)
    {
        same = same && m_hostSpeeds[i] == m_lastSentSpeeds[i];
        allZero = allZero && m_hostSpeeds[i] == 0;
    }
    if (same)
        return false;

    SpeedList list;
    bool stop = false;
    if (allZero)
    {
        // With nothing moving there is nothing to stop, and the tick stays free for the later
        // steps.
        if (!m_moving)
            return false;
        for (int& speed : m_lastSentSpeeds)
            speed = 0;
        // The stop zeroes the parameters that the last move used, as m_lastMoveWasPtz recorded
        // them.
        if (m_lastMoveWasPtz)
            list = {{"pansp", 0.0f}, {"tiltsp", 0.0f}, {"zoomsp", 0.0f}};
        else
            list = {{"focussp", 0.0f}, {"irisevsp", 0.0f}};
        m_moving = false;
        stop = true;
    }
    else
    {
        for (int i = 0; i < SpeedCount; ++i)
            m_lastSentSpeeds[i] = m_hostSpeeds[i];
        const SPtzRange* ranges[3] = {&m_panSpeed, &m_tiltSpeed, &m_zoomSpeed};
        float mapped[3] = {0.0f, 0.0f, 0.0f};
        bool anyRange = false;
        for (int i = 0; i < 3; ++i)
        {
            // An axis without a range keeps the speed 0 and does not hold back the other axes.
            if (!ranges[i]->IsPresent())
                continue;
            anyRange = true;
            mapped[i] = ranges[i]->MapHostToCamera(static_cast<float>(m_hostSpeeds[i]));
        }
        if (!anyRange)
            return false;
        // Focus and iris get their turn only when pan, tilt and zoom all map to exactly 0. With
        // camera bounds -1..1 and host bounds -100..100, host speed 0 gives 2 * 100 / 200 - 1 = 0.
        if (mapped[0] == 0.0f && mapped[1] == 0.0f && mapped[2] == 0.0f)
        {
            list = {{"focussp", static_cast<float>(m_hostSpeeds[SpeedFocus])},
                    {"irisevsp", static_cast<float>(m_hostSpeeds[SpeedIris])}};
            m_lastMoveWasPtz = false;
        }
        else
        {
            list = {{"pansp", mapped[0]}, {"tiltsp", mapped[1]}, {"zoomsp", mapped[2]}};
            m_lastMoveWasPtz = true;
        }
        m_moving = true;
    }

    // Half pan speed, for example, adds "&pansp=0.5&tiltsp=0&zoomsp=0" before the image source
    // suffix.
    std::string url = "Kalo/ptzfi.cgi?action=ContinuousMove";
    for (const auto& entry : list)
        url += std::string("&") + entry.first + "=" + FormatPtzFloat(entry.second);
    url += Suffix();
    if (stop)
        SendStop(url);
    else
        m_device->QueueRequest("PTZContinousMove", url, ipcam::ReplyHandler(), 1);
    m_lastMoveTime = m_clock();
    return true;
}

// A lost stop leaves the camera moving: a failed stop is sent again on the
// queue's retry schedule, kStopRetries times, then given up with a log line.
void CPTZControl::SendStop(const std::string& url)
{
    kalo3::IPtzDevice* device = m_device;
    // The count is shared because a by-value capture is constant inside this lambda, and copies of
    // the hook must go on counting together.
    std::shared_ptr<int> failures = std::make_shared<int>(0);
    ipcam::RequestErrorHook hook = [device, failures](bool& retry, unsigned short code, const char*,
                                                      unsigned) -> ipcam::OverrideResult {
        ++*failures;
        // If kStopRetries were 3, failures 1 to 3 would ask for another send and failure 4 would
        // give up and log 4 attempts.
        retry = *failures <= kStopRetries;
        if (!retry)
            LogMessage(LogWarning, "%s: PTZ stop request failed (%u) after %d attempts; the camera may still move.",
                       device->GetName().c_str(), static_cast<unsigned>(code), *failures);
        return 0;
    };
    m_device->QueueNamedCommand("PTZContinousMove", url, ipcam::ReplyHandler(), hook);
}

// Serves the entry with the lowest key. The first alarm move needs no idle time; once
// m_alarmActive is set, a change to another preset waits until m_tourIdle has passed since the
// last move.
bool CPTZControl::AlarmPresetStep(long long now)
{
    if (m_moving || m_alarmPresets.empty())
        return false;
    if (m_alarmActive && now - m_lastMoveTime < m_tourIdle)
        return false;
    const SAlarmPreset& first = m_alarmPresets.begin()->second;
    if (first.preset == m_currentPreset)
        return false;
    m_currentPreset = first.preset;
    m_presets.Goto(m_currentPreset);
    m_alarmActive = true;
    m_lastMoveTime = now;
    return true;
}

// Counts as the work of this tick when at least one value was collected, so the tour does not step
// in the same tick.
bool CPTZControl::ReportAuxCommands()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& entry : m_auxCommands)
    {
        if (!entry.second.inStatus || entry.second.currentValue.empty())
            continue;
        pairs.emplace_back(entry.first, entry.second.currentValue);
        // Each value the camera reports reaches the host once.
        entry.second.currentValue.clear();
    }
    if (pairs.empty())
        return false;
    if (m_eventSink != nullptr)
        m_eventSink->OnAuxCommands(m_device->GetDeviceId(), static_cast<uint32_t>(m_inputNumber), pairs);
    return true;
}

bool CPTZControl::TourStep(long long now)
{
    // Restarting the dwell time while an alarm is active keeps the tour from jumping on as soon as
    // the alarm ends.
    if (m_alarmActive)
        m_tourLastStepTime = now;
    if (m_moving || !m_tourEnabled)
        return false;
    if (now - m_tourLastStepTime < m_tourDwell || now - m_lastMoveTime < m_tourIdle)
        return false;
    // Looks for the next filled position; 0 marks an empty one. Running off the end wraps to
    // position 0. If that is empty too, the call returns false with the index at 0, and the next
    // tick searches on from position 1.
    int index = m_tourIndex + 1;
    while (index < kTourPositions && m_tourPositions[index] == 0)
        ++index;
    m_tourIndex = index % kTourPositions;
    if (m_tourPositions[m_tourIndex] == 0)
        return false;
    m_currentPreset = m_tourPositions[m_tourIndex];
    m_presets.Goto(m_currentPreset);
    m_tourLastStepTime = now;
    return true;
}

// An end time of 0 means that the preset does not expire here.
void CPTZControl::ExpireAlarmPresets(long long now)
{
    for (auto it = m_alarmPresets.begin(); it != m_alarmPresets.end();)
    {
        if (it->second.endTime != 0 && it->second.endTime <= now)
        {
            // Forgetting the current preset lets a later alarm with the same number send the
            // camera there again.
            if (m_currentPreset == it->second.preset)
                m_currentPreset = -1;
            it = m_alarmPresets.erase(it);
            // Clearing the flag lets a remaining alarm preset move the camera without the idle
            // wait.
            m_alarmActive = false;
        }
        else
            ++it;
    }
}
