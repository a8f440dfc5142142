#pragma once
// The digital inputs (alarm contacts) and relay outputs of one camera: read
// from the camera's DIO explain, enabled when the camera reports them off,
// turned into host alarm events, written to and read from the host's Trigger
// element, and switched while host output alarms hold them. Camera numbers
// run from 1, host numbers from 0 (camera number minus 1).

#include "foundation/http/BasicDevice.h"
#include "foundation/pt/PtTime.h"
#include "foundation/util/KaloResponse.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class TiXmlElement;

namespace kalo3
{
namespace dio
{

enum TriggerState
{
    TriggerUnknown = 0,
    TriggerOpen = 1,
    TriggerClosed = 2
};

// "Open" 1, "Closed" 2, anything else 0.
TriggerState TriggerStateFromText(const std::string& text);
// 1 "Open", 2 "Closed", otherwise "".
const char* TriggerStateText(int state);

// Input states of the metadata stream (camera input number to value).
enum MetadataInputState
{
    MetadataInputAlarmOn = 3,
    MetadataInputAlarmOff = 4
};

struct SInputTrigger
{
    std::string m_name;
    int m_normalState = TriggerUnknown;
    int m_currentState = TriggerUnknown;
};

struct SOutputTrigger
{
    std::string m_name = "Output Alarm";
    int m_idleState = TriggerUnknown;
    int m_cameraState = TriggerUnknown;
    int m_requestedState = TriggerUnknown;
    // The switch in flight: when it was sent and when the camera answered
    // it (monotonic ms; the answer is older than the send while none came),
    // and how often it was sent.
    int64_t m_requestedAtMs = 0;
    int64_t m_repliedAtMs = -1;
    int m_attempts = 0;
    // Host action number to end time; pt::invaliddatetime: no end.
    std::map<int, pt::datetime> m_alarms;

    // Name and NormallyLow of a host Output element; true on change.
    bool ApplyXml(const TiXmlElement* element);
    // Time, Milliseconds, Action and Alarm of a write document's Output.
    void ApplyAlarmXml(const TiXmlElement* element);
    // Held at now: some entry has no end or ends after now.
    bool IsHeld(pt::datetime now) const;
};

// (device number, host number, input (true) or output, alarm, seconds, ms).
typedef std::function<void(int deviceNumber, int hostNumber, bool inputFlag, bool alarm, long long seconds,
                           unsigned short milliseconds)>
    DioEventCallback;

class DIODevice
{
public:
    // Largest input or output count taken from the camera or the host; the
    // camera's numbers are walked one by one, so a count is never trusted
    // beyond this.
    static constexpr int kMaxTriggers = 64;
    // A relay switch the camera has not confirmed is sent again, at most
    // kMaxSwitchAttempts times in all: kSwitchConfirmMs after the camera
    // answered the switch without the read-back showing the new state, or
    // kSwitchReplyMs after the send when no answer came (the request waits
    // in the device's queue meanwhile).
    static constexpr int64_t kSwitchConfirmMs = 10000;
    static constexpr int64_t kSwitchReplyMs = 60000;
    static constexpr int kMaxSwitchAttempts = 4;

    DIODevice(BasicDevice* device, uint32_t deviceNumber, DioEventCallback onEvent);

    DIODevice(const DIODevice&) = delete;
    DIODevice& operator=(const DIODevice&) = delete;

    // From the device-information reply (its explain covers the DIO group).
    bool ReadInputTriggers(const KaloResponseMap& reply);
    bool ReadOutputTriggers(const KaloResponseMap& reply);
    void ClearOutputTriggers();
    void ResetOutputStates();
    // Input states of one metadata chunk (camera input number to value).
    void OnInputStates(const std::map<int, int>& inputStates);
    void Tick(long long seconds, unsigned short milliseconds);

    // Camera requests.
    // Reads the inputs' configuration and states again (when the event
    // stream opens, a change it missed). Its reply is read as the start-up
    // read is, except that only changes are reported, that an input whose
    // state the event stream reported after the read was sent keeps that
    // state, and that a reply without an input count keeps the inputs.
    void ExplainInputTriggers();
    void ExplainOutputTriggers();
    void ExplainInputTrigger(int n, bool enableTried);
    void UpdateInputTrigger(int n, int normalState);
    void SetOutputTrigger(int n, int state);

    // Reply handlers.
    // sentAt: the count of stream reports when the read was sent.
    bool AllInputTriggerConfigRsp(const char* body, unsigned length, uint64_t sentAt);
    bool OutputTriggerConfigRsp(const char* body, unsigned length);
    bool InputTriggerConfigRsp(const char* body, unsigned length, bool enableTried);
    bool SetInputTriggerRsp(const char* body, unsigned length);
    bool SetOutputTriggersRsp(const char* body, unsigned length);

    bool ApplyInputTriggerConfig(const KaloResponseMap& reply, int n, bool enableTried);

    // Host Trigger XML.
    void ToXML(TiXmlElement* deviceElement) const;
    void FromXML(const TiXmlElement* deviceElement, bool fromFile, bool& changed);
    void ApplyOutputAlarms(const TiXmlElement* deviceElement);

    const std::map<int, SInputTrigger>& Inputs() const { return m_inputs; }
    const std::map<int, SOutputTrigger>& Outputs() const { return m_outputs; }
    int InputCount() const { return m_inputCount; }
    // A camera reply said how many inputs the camera has, and it has none.
    bool HasNoInputs() const { return m_inputCountRead && m_inputCount <= 0; }
    int OutputCount() const { return m_outputCount; }

    // Test seam: the seconds handed to the event callback (time(NULL)).
    void SetClock(std::function<long long()> clock) { m_clock = std::move(clock); }
    // Test seam: monotonic milliseconds of the switch confirmation wait.
    void SetMonotonicClock(std::function<int64_t()> clock) { m_monotonicMs = std::move(clock); }

private:
    // The start-up read (rereadSentAt null) or a read once more, sent when
    // *rereadSentAt stream reports had been taken.
    bool ReadInputs(const KaloResponseMap& reply, const uint64_t* rereadSentAt);
    bool ApplyInputConfig(const KaloResponseMap& reply, int n, bool enableTried, const uint64_t* rereadSentAt);
    void ReadTriggerCounts(const TiXmlElement* trigger);
    int ReadSensorOffset(const TiXmlElement* trigger) const;
    // Keeps a host or stored input trigger's name (and, from the file, its
    // idle state); true when the camera's idle state is to be updated.
    bool StoreInputTriggerName(int camera, const char* name, int normal, bool fromFile, bool& changed);
    void ApplyTriggerElements(const TiXmlElement* trigger, bool fromFile, bool& changed);
    void ApplyShiftedTriggerElements(const TiXmlElement* trigger, int offset, bool fromFile, bool& changed);
    void RemoveInput(int n);
    void Report(int cameraNumber, bool input, bool alarm);
    void LogText(LogLevel level, const std::string& text);
    void SwitchOutput(int n, SOutputTrigger& output, int state, int64_t nowMs);
    int64_t MonotonicNowMs() const;

    BasicDevice* m_device;
    std::map<int, SInputTrigger> m_inputs;
    int m_inputCount;
    bool m_inputCountRead = false;  // a reply held DIO.Input.Count
    std::map<int, SOutputTrigger> m_outputs;
    int m_outputCount;
    uint32_t m_deviceNumber;
    DioEventCallback m_onEvent;
    std::function<long long()> m_clock;
    std::function<int64_t()> m_monotonicMs;
    // Input states taken from the event stream so far, and per input the
    // count at its latest report.
    uint64_t m_streamReports = 0;
    std::map<int, uint64_t> m_streamReportAt;
};

// A host Output element for one output entry (Number only when the idle
// state is unknown).
TiXmlElement BuildOutputElement(int cameraNumber, const SOutputTrigger& output);

} // namespace dio
} // namespace kalo3
