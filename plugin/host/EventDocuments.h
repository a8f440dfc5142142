#pragma once
// Event documents for the host (command 4): connection, stream and transport
// status, motion, alarms, analytic rule events and PTZ auxiliary commands.
// Each is a small TinyXML document with root "Orvedo", printed without
// indentation and sent through SendXmlDocument. Called on the loop thread.

#include "plugin/host/EventSource.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;
struct SEventAttribute; // foundation/util/EventTypes.h

// Attribute sets of SendConnectionStateEvent.
enum EConnectionStateMode : int
{
    ConnectionStateFull = 0,       // Connected, Time, Milliseconds, Status
    ConnectionStateStatusOnly = 1, // Status
    ConnectionStateNoStatus = 2    // Connected, Time, Milliseconds
};

// "Orvedo" > "Devices" ID=plug-in id > a copy of device.
void SendDeviceEvent(const TiXmlElement& device);

void SendContextMotionEvent(uint32_t device, uint32_t input, uint32_t context, int motion,
                            int64_t seconds, uint16_t milliseconds);
void SendMotionEvent(uint32_t device, uint32_t input, int motion, int64_t seconds, uint16_t milliseconds);
void SendVideoLossEvent(uint32_t device, uint32_t input, int loss, int64_t seconds, uint16_t milliseconds);
void SendAudioChannelEvent(uint32_t device, uint32_t number, int connected, int64_t seconds,
                           uint16_t milliseconds);
void SendChannelEvent(uint32_t device, uint32_t channel, int connected, int64_t seconds,
                      uint16_t milliseconds);
void SendContextChannelEvent(uint32_t device, uint32_t channel, uint32_t context, int connected,
                             int64_t seconds, uint16_t milliseconds);
void SendHttpStatusEvent(uint32_t device, int status);
void SendTransportStatusEvent(uint32_t device, int status);
void SendConnectionStateEvent(uint32_t kind, int mode, uint32_t device, uint32_t channel, uint32_t context,
                              int connected, int status, int64_t seconds, uint16_t milliseconds);
// Mode 0 / mode 1 with the current wall-clock time (milliseconds 0).
void SendConnectionEvent(const SEventSource& source, int status, int connected);
void SendStatusEvent(const SEventSource& source, int status);

// "Trigger" > "Input" (input true) or "Output".
void SendAlarmEvent(uint32_t device, uint32_t number, bool input, int alarm, int64_t seconds,
                    uint16_t milliseconds);

// Analytics envelope: "Orvedo" > "Analytics" ID > "Device" > "Input" > "Rule".
void SendRuleAlarmEvent(uint32_t device, uint32_t input, uint32_t rule, int alarm, int64_t seconds,
                        uint16_t milliseconds);
// One "EventMetadata" Key/Value child per field; an empty list is SendRuleAlarmEvent.
void SendRuleMetadataEvent(uint32_t device, uint32_t input, uint32_t rule, int alarm,
                           const std::vector<SEventAttribute>& fields, int64_t seconds,
                           uint16_t milliseconds);

// A rule event given by its packed rule key (input byte, device byte, rule
// number in bits 28-31) and time.
struct SRuleEventRecord
{
    uint32_t key = 0;
    int64_t seconds = 0;
    uint16_t milliseconds = 0;
};
void SendRuleEventRecord(const SRuleEventRecord& record, int alarm, const std::vector<SEventAttribute>& fields);

// "Device" > "PTZ" > "AuxCommands" Input > one "AuxCommand" Name/Value per pair.
void SendAuxCommandsEvent(uint32_t device, uint32_t input,
                          const std::vector<std::pair<std::string, std::string>>& commands);

// Text of a double in the events' "%f" form (six decimals), independent of
// the process locale.
std::string FormatEventDouble(double value);
