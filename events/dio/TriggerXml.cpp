// The host's Trigger element: written into the device description, read from
// configuration documents and the stored file, and the output alarms of
// write documents.

#include "events/dio/DIODevice.h"

#include "foundation/util/IntegerText.h"

#include <tinyxml.h>

#include <string>

namespace kalo3
{
namespace dio
{

namespace
{

std::string Num(long long n) { return std::to_string(n); }

// A missing attribute, or one without a leading number, gives false and leaves value as it was, so
// the caller's preset survives.
bool QueryInt(const TiXmlElement* element, const char* name, int& value)
{
    return element->QueryIntAttribute(name, &value) == TIXML_SUCCESS;
}

// A 64-bit integer attribute (times beyond 2038 must not be cut).
bool QueryInt64(const TiXmlElement* element, const char* name, long long& value)
{
    return ReadIntegerAttribute(element, name, kLeadingInt64, value);
}

// Caps a count at kMaxTriggers but sets no lower bound; ReadTriggerCounts tests for a positive
// value before it calls.
int BoundCount(int count) { return count > DIODevice::kMaxTriggers ? DIODevice::kMaxTriggers : count; }

} // namespace

// A missing attribute leaves its field untouched, so a partial element changes just what it names.
// The result tells whether a stored value really differed: applying the same element twice gives
// false the second time.
bool SOutputTrigger::ApplyXml(const TiXmlElement* element)
{
    bool changed = false;
    if (const char* name = element->Attribute("Name"))
    {
        if (m_name != name)
        {
            m_name = name;
            changed = true;
        }
    }
    int normallyLow = 0;
    if (QueryInt(element, "NormallyLow", normallyLow))
    {
        // Mirrors BuildOutputElement, which writes 1 for TriggerOpen, so an idle state survives
        // being written and read back.
        const int idle = normallyLow != 0 ? TriggerOpen : TriggerClosed;
        if (idle != m_idleState)
        {
            m_idleState = idle;
            changed = true;
        }
    }
    return changed;
}

// Sets one entry of m_alarms, keyed by Action; a later element with the same action overwrites it.
// Alarm 0 stores an end time: Time 100 with Milliseconds 250 ends 100.25 seconds after the Unix
// epoch. A nonzero Alarm stores invaliddatetime, an entry without an end.
void SOutputTrigger::ApplyAlarmXml(const TiXmlElement* element)
{
    long long seconds = 0;
    int milliseconds = 0, action = 0, alarm = 0;
    // The four attributes are required together, even where a nonzero Alarm makes no use of the
    // time. A partial element must not touch the map.
    if (!QueryInt64(element, "Time", seconds) || !QueryInt(element, "Milliseconds", milliseconds) ||
        !QueryInt(element, "Action", action) || !QueryInt(element, "Alarm", alarm))
        return;
    // An end time outside the calendar or a millisecond count beyond the
    // second would give no valid end at all; such an alarm is ignored.
    if (alarm == 0)
    {
        const pt::datetime span = pt::encodetime(0, 0, 0, milliseconds);
        if (span == pt::invaliddatetime)
            return;
        const pt::datetime end = pt::utodatetime(seconds) + span;
        if (!pt::isvalid(end))
            return;
        m_alarms[action] = end;
    }
    else
        m_alarms[action] = pt::invaliddatetime;
}

// Numbers are zero-based in XML and one-based as map keys, so camera number 3 is written as Number
// 2. An output whose idle state is still unknown gets its Number alone; ApplyXml then finds no
// name or level to apply when the element is read back.
TiXmlElement BuildOutputElement(int cameraNumber, const SOutputTrigger& output)
{
    TiXmlElement element("Output");
    if (output.m_idleState != TriggerUnknown)
    {
        element.SetAttribute("Relay", 0);
        element.SetAttribute("Name", output.m_name);
        element.SetAttribute("NormallyLow", output.m_idleState == TriggerOpen ? 1 : 0);
    }
    element.SetAttribute("Number", cameraNumber - 1);
    return element;
}

void DIODevice::ToXML(TiXmlElement* deviceElement) const
{
    if (!deviceElement)
        return;
    // InsertEndChild stores a copy and returns it, so the attributes and children below have to go
    // to the returned element.
    TiXmlElement* trigger = static_cast<TiXmlElement*>(deviceElement->InsertEndChild(TiXmlElement("Trigger")));
    if (!trigger)
        return;
    trigger->SetAttribute("Outputs", static_cast<int>(m_outputs.size()));
    for (const auto& pair : m_outputs)
        trigger->InsertEndChild(BuildOutputElement(pair.first, pair.second));
    // This counts the map entries, including the inputs skipped below for an unknown normal state,
    // so Inputs can be larger than the number of Input elements.
    trigger->SetAttribute("Inputs", static_cast<int>(m_inputs.size()));
    for (const auto& pair : m_inputs)
    {
        if (pair.second.m_normalState == TriggerUnknown)
            continue;
        TiXmlElement input("Input");
        input.SetAttribute("Number", pair.first - 1);
        input.SetAttribute("Name", pair.second.m_name);
        input.SetAttribute("NormallyClosed", pair.second.m_normalState == TriggerClosed ? 1 : 0);
        trigger->InsertEndChild(input);
    }
}

// A missing, zero or negative count keeps the former one. FromXML calls this before it applies
// elements, because their numbers are checked against these two counts.
void DIODevice::ReadTriggerCounts(const TiXmlElement* trigger)
{
    int value = 0;
    if (QueryInt(trigger, "Inputs", value) && value > 0)
        m_inputCount = BoundCount(value);
    if (QueryInt(trigger, "Outputs", value) && value > 0)
        m_outputCount = BoundCount(value);
}

// Gives 0 for a missing Sensor or one below 1, which FromXML takes as "numbers are not shifted".
int DIODevice::ReadSensorOffset(const TiXmlElement* trigger) const
{
    int sensor = 0;
    if (QueryInt(trigger, "Sensor", sensor) && sensor >= 1)
        return sensor;
    return 0;
}

// The changed flag is raised but not lowered here, so the caller has to initialise it and can
// gather several results in it.
void DIODevice::FromXML(const TiXmlElement* deviceElement, bool fromFile, bool& changed)
{
    if (!deviceElement)
        return;
    const TiXmlElement* trigger = deviceElement->FirstChildElement("Trigger");
    if (!trigger)
        return;
    ReadTriggerCounts(trigger);
    const int offset = ReadSensorOffset(trigger);
    if (offset >= 1)
    {
        // With an offset, the maps are rebuilt from the document alone: entries it doesn't mention
        // are gone, and the change is reported even if the outcome equals the former content.
        m_inputs.clear();
        m_outputs.clear();
        changed = true;
        ApplyShiftedTriggerElements(trigger, offset, fromFile, changed);
    }
    else
        ApplyTriggerElements(trigger, fromFile, changed);
}

// Creates the map entry if the camera number is new. A true result asks the caller to pass the
// idle state to UpdateInputTrigger; on that path the state is not stored here. On the file path
// both values are stored, and changed stays as it is.
bool DIODevice::StoreInputTriggerName(int camera, const char* name, int normal, bool fromFile, bool& changed)
{
    SInputTrigger& input = m_inputs[camera];
    if (fromFile)
    {
        // The stored file sets name and idle state; the camera is not asked.
        input.m_name = name;
        input.m_normalState = normal;
        return false;
    }
    if (input.m_name != name)
    {
        input.m_name = name;
        changed = true;
    }
    return true;
}

// Applies elements whose numbers need no shift. An Input must have all three attributes, while an
// Output needs just its Number, since ApplyXml copes with the rest missing.
void DIODevice::ApplyTriggerElements(const TiXmlElement* trigger, bool fromFile, bool& changed)
{
    for (const TiXmlElement* e = trigger->FirstChildElement("Input"); e; e = e->NextSiblingElement("Input"))
    {
        const char* name = e->Attribute("Name");
        int number = 0, normallyClosed = 0;
        if (!name || !QueryInt(e, "Number", number) || !QueryInt(e, "NormallyClosed", normallyClosed))
            continue;
        // With an input count of 4, numbers 0 to 3 pass and become the keys 1 to 4.
        if (number < 0 || number >= m_inputCount)
        {
            LogText(LogNotice, "Input Trigger number " + Num(number) +
                                   " skippped due to exceeding the amount of device inputs " + Num(m_inputCount));
            continue;
        }
        const int camera = number + 1;
        const int normal = normallyClosed != 0 ? TriggerClosed : TriggerOpen;
        if (StoreInputTriggerName(camera, name, normal, fromFile, changed))
            UpdateInputTrigger(camera, normal);
    }
    for (const TiXmlElement* e = trigger->FirstChildElement("Output"); e; e = e->NextSiblingElement("Output"))
    {
        int number = 0;
        if (!QueryInt(e, "Number", number))
            continue;
        if (number < 0 || number >= m_outputCount)
        {
            LogText(LogNotice, "Output Trigger number " + Num(number) +
                                   " skippped due to exceeding the amount of device outputs " + Num(m_outputCount));
            continue;
        }
        if (m_outputs[number + 1].ApplyXml(e))
            changed = true;
    }
}

// Numbers at or above the offset are moved down by it, smaller ones stay. With offset 5, Number 6
// becomes 1 and is stored under key 2; Number 1 lands on the same key, and the later element wins.
void DIODevice::ApplyShiftedTriggerElements(const TiXmlElement* trigger, int offset, bool fromFile, bool& changed)
{
    for (const TiXmlElement* e = trigger->FirstChildElement("Input"); e; e = e->NextSiblingElement("Input"))
    {
        const char* name = e->Attribute("Name");
        int number = 0, normallyClosed = 0;
        if (!name || !QueryInt(e, "Number", number) || !QueryInt(e, "NormallyClosed", normallyClosed))
            continue;
        int reduced = number;
        const bool shifted = number >= offset;
        const std::string fixing = "Fixing Input Trigger number from  " + Num(number) + " to " + Num(number - offset + 1);
        if (shifted)
        {
            reduced = number - offset;
            LogText(LogNotice, fixing);
        }
        // A negative number is never shifted, as the offset is at least 1, so it arrives here
        // unchanged and is refused.
        if (reduced < 0 || reduced >= m_inputCount)
        {
            LogText(LogNotice, "Cannot fix Input Trigger number " + Num(number) + " of " + Num(m_inputCount) + " inputs");
            continue;
        }
        const int camera = reduced + 1;
        const int normal = normallyClosed != 0 ? TriggerClosed : TriggerOpen;
        if (!StoreInputTriggerName(camera, name, normal, fromFile, changed))
            continue;
        if (shifted)
        {
            // With offset 1 the old number equals the new key (Number 3 becomes 2, key 3), and
            // erasing would delete the entry stored just above.
            if (number != camera)
                m_inputs.erase(number);
            LogText(LogNotice, fixing);
        }
        UpdateInputTrigger(camera, normal);
    }
    for (const TiXmlElement* e = trigger->FirstChildElement("Output"); e; e = e->NextSiblingElement("Output"))
    {
        int number = 0;
        // Negative numbers end here, and a shifted one cannot fall below 0, so the test of reduced
        // needs just the upper bound.
        if (!QueryInt(e, "Number", number) || number < 0)
            continue;
        const bool shifted = number >= offset;
        const int reduced = shifted ? number - offset : number;
        if (reduced >= m_outputCount)
        {
            LogText(LogNotice, "Output Trigger number " + Num(number) +
                                   " skippped due to exceeding the amount of device outputs " + Num(m_outputCount));
            continue;
        }
        const int camera = reduced + 1;
        if (shifted)
        {
            LogText(LogNotice, "Fixing Output Trigger number from " + Num(number) + " to " + Num(camera));
            if (!fromFile)
            {
                // Must come before ApplyXml: with offset 1, number and camera are the same key,
                // and a later erase would remove the new data.
                m_outputs.erase(number);
                LogText(LogNotice, "FromXML: Removed output trigger " + Num(number));
            }
        }
        if (m_outputs[camera].ApplyXml(e))
            changed = true;
    }
}

// Hands alarm elements to their outputs. Numbers are used as they stand, without the Sensor
// offset, and no change is reported.
void DIODevice::ApplyOutputAlarms(const TiXmlElement* deviceElement)
{
    if (!deviceElement)
        return;
    const TiXmlElement* trigger = deviceElement->FirstChildElement("Trigger");
    if (!trigger)
        return;
    for (const TiXmlElement* e = trigger->FirstChildElement("Output"); e; e = e->NextSiblingElement("Output"))
    {
        int number = 0;
        // Numbers at or beyond the size of the output map are passed over silently; those within
        // it but beyond the configured count are logged below.
        if (!QueryInt(e, "Number", number) || number < 0 || number >= static_cast<int>(m_outputs.size()))
            continue;
        if (number >= m_outputCount)
        {
            LogText(LogNotice, "An alarm for Output Trigger number " + Num(number) +
                                   " skippped due to exceeding the amount of device outputs " + Num(m_outputCount));
            continue;
        }
        m_outputs[number + 1].ApplyAlarmXml(e);
    }
}

} // namespace dio
} // namespace kalo3
