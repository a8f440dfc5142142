/*
 * Turns the camera's key/value replies and event-stream states into tables of inputs and outputs,
 * reports alarms through a callback and drives relays to match the alarms that hold them. Requests
 * go out through the device, and their reply handlers feed the same read functions, so a disabled
 * input passes through enable, reread and apply. Rereads and stream reports share the input table,
 * and a running count of stream reports tells which is newer. Tick sends relay switches and a
 * later read-back confirms them, so it must be called repeatedly for retries and alarm ends to
 * take effect.
 */
#include "events/dio/DIODevice.h"

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"

#include <boost/bind/bind.hpp>

#include <chrono>
#include <ctime>
#include <vector>

namespace kalo3
{
namespace dio
{

namespace
{

std::string Num(long long n) { return std::to_string(n); }

// The count of a DIO group as atoi reads it, bounded to the triggers we walk.
int ReadCount(const std::string& text)
{
    // Blanks are space and tab; a negative count is -1, a larger one than
    // we walk is the most we walk.
    static const SIntegerRules kRules{-1, DIODevice::kMaxTriggers, " \t", true, true};
    return static_cast<int>(ReadIntegerClamped(text, kRules));
}

// Compares only name and normal state, so an input that merely opens or closes does not count as a
// changed description.
bool SameInputs(const std::map<int, SInputTrigger>& a, const std::map<int, SInputTrigger>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.m_name != j->second.m_name ||
            i->second.m_normalState != j->second.m_normalState)
            return false;
    return true;
}

// Camera and requested states are left out: a relay switch alone is not a change, while a new or
// dropped alarm entry is.
bool SameOutputs(const std::map<int, SOutputTrigger>& a, const std::map<int, SOutputTrigger>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.m_name != j->second.m_name ||
            i->second.m_idleState != j->second.m_idleState || i->second.m_alarms != j->second.m_alarms)
            return false;
    return true;
}

// An input number in a key: digits only, 1..kMaxTriggers.
constexpr SIntegerRules kInputNumberDigits{1, DIODevice::kMaxTriggers, nullptr, false, false};

// The camera input number of a single-input reply: the smallest number of a
// key of the form DIO.Input.<n>.<field>; 0 when none (or out of range).
int FindInputNumber(const KaloResponseMap& reply)
{
    // Keys of the form "DIO.Input." digits "." anything.
    static const std::string prefix = "DIO.Input.";
    int found = 0;
    for (const auto& pair : reply)
    {
        const std::string& key = pair.first;
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        // DIO.Input.12.Enabled yields 12; DIO.Input.Count has no digits after the prefix and is
        // passed over, as is a number of more than three digits.
        size_t end = prefix.size();
        while (end < key.size() && key[end] >= '0' && key[end] <= '9')
            ++end;
        const size_t digits = end - prefix.size();
        if (digits == 0 || digits > 3 || end >= key.size() || key[end] != '.')
            continue;
        int n = 0;
        // The smallest number wins, so the result does not depend on the map's order: keys for 3
        // and 2 give 2.
        if (ReadInteger(key.substr(prefix.size(), digits), kInputNumberDigits, n) && (found == 0 || n < found))
            found = n;
    }
    return found;
}

bool LookUp(const KaloResponseMap& reply, const std::string& key, std::string& value)
{
    auto it = reply.find(key);
    if (it == reply.end())
        return false;
    value = it->second;
    return true;
}

void Split(const char* body, unsigned length, KaloResponseMap& reply, std::vector<std::string>& errors)
{
    ParseKaloResponse(reply, errors, body, length);
}

} // namespace

TriggerState TriggerStateFromText(const std::string& text)
{
    if (text == "Open")
        return TriggerOpen;
    if (text == "Closed")
        return TriggerClosed;
    return TriggerUnknown;
}

const char* TriggerStateText(int state)
{
    if (state == TriggerOpen)
        return "Open";
    if (state == TriggerClosed)
        return "Closed";
    return "";
}

// An alarm whose end equals now no longer holds the output. Entries that have ended are not erased
// here, just passed over.
bool SOutputTrigger::IsHeld(pt::datetime now) const
{
    for (const auto& entry : m_alarms)
        if (!pt::isvalid(entry.second) || entry.second > now)
            return true;
    return false;
}

DIODevice::DIODevice(BasicDevice* device, uint32_t deviceNumber, DioEventCallback onEvent)
    : m_device(device), m_inputCount(0), m_outputCount(0), m_deviceNumber(deviceNumber),
      m_onEvent(std::move(onEvent)), m_clock([] { return static_cast<long long>(time(nullptr)); })
{
}

void DIODevice::LogText(LogLevel level, const std::string& text)
{
    if (m_device)
        m_device->Log(level, text.c_str());
}

// Camera number 1 goes to the host as 0. The time is the moment of the report, not one sent by the
// camera.
void DIODevice::Report(int cameraNumber, bool input, bool alarm)
{
    if (m_onEvent)
        m_onEvent(static_cast<int>(m_deviceNumber), cameraNumber - 1, input, alarm, m_clock(), 0);
}

bool DIODevice::ReadInputTriggers(const KaloResponseMap& reply) { return ReadInputs(reply, nullptr); }

// Null rereadSentAt marks the start-up read, which reports each usable input's state; a non-null
// one marks a reread, which reports changes. The two also differ when the count is missing:
// start-up drops the known inputs, a reread keeps them.
bool DIODevice::ReadInputs(const KaloResponseMap& reply, const uint64_t* rereadSentAt)
{
    std::string count;
    const bool present = LookUp(reply, "DIO.Input.Count", count);
    if (!present && rereadSentAt != nullptr)
    {
        // A refused read (an error line in place of the keys) says nothing
        // about the inputs already known.
        LogText(LogNotice, "The camera's input triggers could not be read again; they stay as they were.");
        return false;
    }
    if (present)
    {
        m_inputCount = ReadCount(count);
        m_inputCountRead = true;
    }
    if (present && m_inputCount > 0)
    {
        LogText(LogRoutine, Num(m_inputCount) + " input triggers present on the camera");
        for (int n = 1; n <= m_inputCount; ++n)
            ApplyInputConfig(reply, n, false, rereadSentAt);
        return false;
    }
    LogText(LogNotice, "Camera did not send an input trigger count. No input triggers will be available.");
    if (!m_inputs.empty())
    {
        m_inputCount = 0;
        m_inputs.clear();
        return true;
    }
    return false;
}

void DIODevice::RemoveInput(int n)
{
    if (m_inputs.erase(n) > 0)
        LogText(LogNotice, "InputTriggerConfigRsp: Removed invalid input trigger " + Num(n));
}

// Reads as at start-up: the state is reported even when unchanged, and the reply's status replaces
// whatever the stream reported.
bool DIODevice::ApplyInputTriggerConfig(const KaloResponseMap& reply, int n, bool enableTried)
{
    return ApplyInputConfig(reply, n, enableTried, nullptr);
}

// An input is kept only when Enabled is 1 and both NormalState and Status are in the reply;
// otherwise it is removed. The return value compares names and normal states before and after, so
// a changed current state alone gives false.
bool DIODevice::ApplyInputConfig(const KaloResponseMap& reply, int n, bool enableTried, const uint64_t* rereadSentAt)
{
    LogText(LogRoutine, "Got response GetInputTriggerConfiguration");
    const std::map<int, SInputTrigger> before = m_inputs;
    const std::string prefix = "DIO.Input." + Num(n);
    std::string enabled;
    if (!LookUp(reply, prefix + ".Enabled", enabled))
    {
        LogText(LogNotice, "Unable to find out if input trigger " + Num(n) + " is enabled or not. It will not be available");
        RemoveInput(n);
    }
    else if (enabled == "1")
    {
        std::string normal, status;
        if (!LookUp(reply, prefix + ".NormalState", normal))
        {
            LogText(LogNotice, "Could not get normal state for input trigger " + Num(n) + ". It will not be available");
            RemoveInput(n);
        }
        else if (!LookUp(reply, prefix + ".Status", status))
        {
            LogText(LogNotice, "Could not get current state for input trigger " + Num(n) + ". It will not be available");
            RemoveInput(n);
        }
        else
        {
            const auto known = m_inputs.find(n);
            const bool wasKnown = known != m_inputs.end();
            const SInputTrigger old = wasKnown ? known->second : SInputTrigger();
            SInputTrigger& input = m_inputs[n];
            input.m_normalState = TriggerStateFromText(normal);
            // A state the event stream reported after the read was sent is
            // newer than the read's.
            const auto reported = m_streamReportAt.find(n);
            // With the count at 5 when the read was sent, a stream report stamped 6 is newer and
            // keeps its state, while one stamped 5 came before the read and gives way to its
            // Status.
            const bool streamNewer = rereadSentAt != nullptr && reported != m_streamReportAt.end() &&
                                     reported->second > *rereadSentAt;
            if (!streamNewer)
                input.m_currentState = TriggerStateFromText(status);
            if (input.m_name.empty())
                input.m_name = "Input Trigger " + Num(n);
            const bool alarm = input.m_normalState != input.m_currentState;
            LogText(LogRoutine, "Input trigger " + Num(n) + " is in state: " + (alarm ? "ALARMED" : "NORMAL"));
            // Read again, only a change goes to the host.
            const bool changed = !wasKnown || input.m_currentState != old.m_currentState ||
                                 input.m_normalState != old.m_normalState;
            if (rereadSentAt == nullptr || changed)
                Report(n, true, alarm);
            if (rereadSentAt != nullptr && wasKnown && input.m_currentState != old.m_currentState)
                LogText(LogRoutine, "Input trigger " + Num(n) + " changed state from " + Num(old.m_currentState) +
                                        " to " + Num(input.m_currentState));
        }
    }
    else if (enableTried)
    {
        // The input was already asked to be enabled and still is not, so giving up here ends the
        // enable and reread cycle.
        LogText(LogNotice, "Input trigger " + Num(n) + " is not enabled. It will not be available");
        RemoveInput(n);
    }
    else
    {
        LogText(LogNotice, "Input trigger " + Num(n) + " is not enabled. Will now try to enable it");
        // Its reply leads through SetInputTriggerRsp and ExplainInputTrigger back to here with
        // enableTried true. The input is absent from the table until that read shows it enabled.
        UpdateInputTrigger(n, TriggerUnknown);
        RemoveInput(n);
    }
    return !SameInputs(before, m_inputs);
}

// Accepts absolute states (0 to 2) or alarm on and off (3 and 4), which are resolved through the
// input's normal state. Only a change is reported.
void DIODevice::OnInputStates(const std::map<int, int>& inputStates)
{
    for (const auto& pair : inputStates)
    {
        const int n = pair.first;
        // Numbers and values come from the camera's event stream.
        if (n < 1 || n > kMaxTriggers)
            continue;
        int value = pair.second;
        if (value != MetadataInputAlarmOn && value != MetadataInputAlarmOff &&
            (value < TriggerUnknown || value > TriggerClosed))
            continue;
        // Only inputs the camera's DIO explain listed.
        auto listed = m_inputs.find(n);
        if (listed == m_inputs.end())
            continue;
        SInputTrigger& input = listed->second;
        // Stamped before the state is compared, so that even an unchanged state counts as newer
        // than a reread already in flight.
        m_streamReportAt[n] = ++m_streamReports;
        // Alarm on for a normally open input means Closed, for a normally closed one Open; alarm
        // off means the normal state itself.
        if (value == MetadataInputAlarmOn)
            value = input.m_normalState == TriggerOpen ? TriggerClosed : TriggerOpen;
        else if (value == MetadataInputAlarmOff)
            value = input.m_normalState;
        const int old = input.m_currentState;
        input.m_currentState = value;
        if (value != old)
        {
            Report(n, true, value != input.m_normalState);
            LogText(LogRoutine, "Input trigger " + Num(n) + " changed state from " + Num(old) + " to " + Num(value));
        }
    }
}

// Known outputs keep their idle state and alarm entries and get a new camera state. Each output
// with a Status is reported on every read, changed or not, which includes the read-back after a
// switch.
bool DIODevice::ReadOutputTriggers(const KaloResponseMap& reply)
{
    const std::map<int, SOutputTrigger> before = m_outputs;
    std::string count;
    const bool present = LookUp(reply, "DIO.Output.Count", count);
    if (present)
        m_outputCount = ReadCount(count);
    if (!present || m_outputCount < 1)
    {
        LogText(LogNotice, "Camera did not send a valid output trigger count. No output triggers will be available.");
        if (!m_outputs.empty())
        {
            m_outputCount = 0;
            m_outputs.clear();
        }
    }
    else
    {
        LogText(LogRoutine, Num(m_outputCount) + " output triggers present on the camera");
        for (int n = 1; n <= m_outputCount; ++n)
        {
            std::string status;
            if (!LookUp(reply, "DIO.Output." + Num(n) + ".Status", status))
                continue;
            auto it = m_outputs.find(n);
            if (it == m_outputs.end())
            {
                it = m_outputs.emplace(n, SOutputTrigger()).first;
                // A new output is taken as normally open until another idle state is set, so Tick
                // has a known state to return the relay to.
                it->second.m_idleState = TriggerOpen;
            }
            SOutputTrigger& output = it->second;
            output.m_cameraState = TriggerStateFromText(status);
            LogText(LogRoutine, "Output trigger " + Num(n) + ": Idle state is " + TriggerStateText(output.m_idleState) +
                                    ", Current state is " + TriggerStateText(output.m_cameraState));
            Report(n, false, output.m_idleState != output.m_cameraState);
        }
    }
    return !SameOutputs(before, m_outputs);
}

void DIODevice::ClearOutputTriggers()
{
    m_outputCount = 0;
    m_outputs.clear();
}

// With both states unknown Tick neither retries nor switches, so each output waits for the next
// read of its Status. Idle state and alarm entries stay, and the relay is then brought into line
// with them.
void DIODevice::ResetOutputStates()
{
    for (auto& pair : m_outputs)
    {
        pair.second.m_cameraState = TriggerUnknown;
        pair.second.m_requestedState = TriggerUnknown;
    }
}

int64_t DIODevice::MonotonicNowMs() const
{
    if (m_monotonicMs)
        return m_monotonicMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts a fresh switch with attempt count 1. The camera state becomes unknown so that the switch
// stays pending until a read-back shows the requested state.
void DIODevice::SwitchOutput(int n, SOutputTrigger& output, int state, int64_t nowMs)
{
    SetOutputTrigger(n, state);
    output.m_requestedState = state;
    output.m_cameraState = TriggerUnknown;
    output.m_requestedAtMs = nowMs;
    output.m_attempts = 1;
}

// Works out for each output the state its alarms call for and sends at most one switch per output
// and call. Alarm ends are compared with the time passed in, the retry waits with the monotonic
// clock.
void DIODevice::Tick(long long seconds, unsigned short milliseconds)
{
    // Only outputs have anything to do here (reading no clock without one).
    if (m_outputs.empty())
        return;
    if (milliseconds > 999)
        milliseconds = 999;
    const pt::datetime now = pt::utodatetime(seconds) + pt::encodetime(0, 0, 0, milliseconds);
    const int64_t nowMs = MonotonicNowMs();
    for (auto& pair : m_outputs)
    {
        SOutputTrigger& output = pair.second;
        const bool held = output.IsHeld(now);
        int wanted = output.m_idleState;
        if (held)
            wanted = output.m_idleState == TriggerOpen ? TriggerClosed : TriggerOpen;
        // Also true when a later read shows the relay has left the state last requested, so that
        // case takes the retry path too.
        const bool pending =
            output.m_requestedState != TriggerUnknown && output.m_cameraState != output.m_requestedState;
        if (pending)
        {
            // The alarm changed while the switch was in flight.
            if (wanted != output.m_requestedState)
            {
                SwitchOutput(pair.first, output, wanted, nowMs);
                continue;
            }
            // Not confirmed (reply or explain lost, or the old state read
            // back): sent again a bounded number of times, so an ended alarm
            // never leaves the relay held.
            const bool answered = output.m_repliedAtMs >= output.m_requestedAtMs;
            const int64_t waited = nowMs - (answered ? output.m_repliedAtMs : output.m_requestedAtMs);
            if (waited < (answered ? kSwitchConfirmMs : kSwitchReplyMs) || output.m_attempts > kMaxSwitchAttempts)
                continue;
            // The first send counts as 1, so three repeats bring it to 4. After one more wait the
            // warning is logged and the count goes to 5, which keeps later calls silent until
            // SwitchOutput starts again from 1.
            if (output.m_attempts == kMaxSwitchAttempts)
            {
                LogText(LogWarning, "Output trigger " + Num(pair.first) + " was not confirmed by the camera after " +
                                        Num(kMaxSwitchAttempts) + " attempts; it is left until the next change");
                ++output.m_attempts;
                continue;
            }
            ++output.m_attempts;
            // Moving the send time past the last reply makes the output unanswered again, so the
            // longer wait applies until the new reply.
            output.m_requestedAtMs = nowMs;
            LogText(LogNotice, "Output trigger " + Num(pair.first) + " was not confirmed by the camera; switching it to " +
                                   TriggerStateText(wanted) + " again (attempt " + Num(output.m_attempts) + " of " +
                                   Num(kMaxSwitchAttempts) + ")");
            SetOutputTrigger(pair.first, wanted);
            continue;
        }
        if (output.m_cameraState == TriggerUnknown)
            continue;
        if (wanted != output.m_cameraState)
            SwitchOutput(pair.first, output, wanted, nowMs);
    }
}

// The bind copies m_streamReports now, at sending, which lets the reply handler recognise reports
// that came in meanwhile. The handlers here hold a plain pointer to this object, so it must
// outlive its queued requests.
void DIODevice::ExplainInputTriggers()
{
    LogText(LogRoutine, "Attempting to get all input trigger configurations");
    if (m_device)
        m_device->SendRequest("ExplainDioInputs", "Kalo/element.cgi?action=explain&group=DIO.Input",
                              boost::bind(&DIODevice::AllInputTriggerConfigRsp, this, boost::placeholders::_1,
                                          boost::placeholders::_2, m_streamReports));
}

void DIODevice::ExplainOutputTriggers()
{
    LogText(LogRoutine, "Attempting to get all output trigger configurations");
    if (m_device)
        m_device->SendRequest("ExplainDioInputs", "Kalo/element.cgi?action=explain&group=DIO.Output",
                              boost::bind(&DIODevice::OutputTriggerConfigRsp, this, boost::placeholders::_1,
                                          boost::placeholders::_2));
}

void DIODevice::ExplainInputTrigger(int n, bool enableTried)
{
    if (m_device)
        m_device->SendRequest("ExplainDioInputNumber", "Kalo/element.cgi?action=explain&group=DIO.Input." + Num(n),
                              boost::bind(&DIODevice::InputTriggerConfigRsp, this, boost::placeholders::_1,
                                          boost::placeholders::_2, enableTried));
}

// Unknown leaves NormalState out, as its text would be empty. For input 2 and TriggerClosed the
// query ends in DIO.Input.2.Enabled=1&DIO.Input.2.NormalState=Closed.
void DIODevice::UpdateInputTrigger(int n, int normalState)
{
    std::string url = "Kalo/element.cgi?action=update&DIO.Input." + Num(n) + ".Enabled=1";
    if (normalState != TriggerUnknown)
        url += "&DIO.Input." + Num(n) + ".NormalState=" + TriggerStateText(normalState);
    if (m_device)
        m_device->SendRequest("UpdateInputTrigger", url,
                              boost::bind(&DIODevice::SetInputTriggerRsp, this, boost::placeholders::_1,
                                          boost::placeholders::_2));
}

void DIODevice::SetOutputTrigger(int n, int state)
{
    if (m_device)
        m_device->SendRequest("SetOutputTriggers",
                              "Kalo/element.cgi?action=update&DIO.Output." + Num(n) + ".Status=" +
                                  TriggerStateText(state),
                              [this, n](const char* body, unsigned length) {
                                  // The output is looked up again because it may have been removed
                                  // while the request waited. The time is stored whatever the body
                                  // says, and before the read-back is requested, so it starts the
                                  // shorter confirmation wait.
                                  auto it = m_outputs.find(n);
                                  if (it != m_outputs.end())
                                      it->second.m_repliedAtMs = MonotonicNowMs();
                                  return SetOutputTriggersRsp(body, length);
                              });
}

bool DIODevice::AllInputTriggerConfigRsp(const char* body, unsigned length, uint64_t sentAt)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    Split(body, length, reply, errors);
    for (const auto& line : errors)
        LogText(LogNotice, "AllInputTriggerConfigRsp response error: " + line);
    return ReadInputs(reply, &sentAt);
}

bool DIODevice::OutputTriggerConfigRsp(const char* body, unsigned length)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    Split(body, length, reply, errors);
    return ReadOutputTriggers(reply);
}

bool DIODevice::InputTriggerConfigRsp(const char* body, unsigned length, bool enableTried)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    Split(body, length, reply, errors);
    for (const auto& line : errors)
        LogText(LogNotice, "InputTriggerConfigRsp response error: " + line);
    const int n = FindInputNumber(reply);
    if (n == 0)
    {
        LogText(LogNotice, "Unable to parse GetInputTriggerConfiguration response.");
        return false;
    }
    return ApplyInputTriggerConfig(reply, n, enableTried);
}

// Does not take the state from this reply: it just finds the input number and reads the input
// again. Without a number in the reply no reread is sent.
bool DIODevice::SetInputTriggerRsp(const char* body, unsigned length)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    Split(body, length, reply, errors);
    for (const auto& line : errors)
        LogText(LogNotice, "SetInputTriggerRsp response error: " + line);
    if (reply.empty())
    {
        LogText(LogNotice, "Got empty response to SetInputTriggerConfiguration");
        return false;
    }
    const int n = FindInputNumber(reply);
    if (n == 0)
        LogText(LogNotice, "Could not parse SetInputTriggerConfiguration response");
    else
        ExplainInputTrigger(n, true);
    return false;
}

// The body is not looked at; the read-back alone decides whether the relay has switched, and its
// handler updates the camera state that Tick compares.
bool DIODevice::SetOutputTriggersRsp(const char* body, unsigned length)
{
    (void)body;
    (void)length;
    ExplainOutputTriggers();
    return false;
}

} // namespace dio
} // namespace kalo3
