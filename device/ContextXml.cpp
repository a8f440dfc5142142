// Stream context: its part of the device description and of the host's
// configuration ("Input" under "Video", "Codec" under "Device"/"Context").

#include "device/CDevice.h"
#include "device/Context.h"
#include "device/interceptors/Interceptor.h"
#include "foundation/util/IntegerText.h"

#include <tinyxml.h>

namespace
{

// The result tells whether an integer was read, so callers test it before using out; that keeps an
// absent attribute apart from a stored 0.
bool ReadXmlInt(const TiXmlElement* element, const char* name, int& out)
{
    return ReadIntegerAttribute(element, name, kLeadingInt32, out);
}

// A "Schedule" whose first "Entry" has an integer "Record".
bool IsUsableSchedule(const TiXmlElement* schedule)
{
    if (schedule == nullptr)
        return false;
    int record = 0;
    // Only the presence of an integer counts and its value is dropped, so a first entry with
    // Record 0 still makes the schedule usable.
    return ReadXmlInt(schedule->FirstChildElement("Entry"), "Record", record);
}

} // namespace

// Stores a deep copy, so the slot owns its element independently of the host's document. A null
// element returns false and leaves the slot as it was, which lets callers pass a FirstChildElement
// result directly without losing earlier configuration.
bool Context::ReplaceElement(std::unique_ptr<TiXmlElement>& slot, const TiXmlElement* element)
{
    if (element == nullptr)
        return false;
    slot.reset(static_cast<TiXmlElement*>(element->Clone()));
    return true;
}

// Holds one element at a time: a second one stored before TakePendingPtz replaces the first.
void Context::StorePtzElement(const TiXmlElement* ptz)
{
    if (ptz != nullptr)
        ReplaceElement(m_pendingPtz, ptz);
}

// Ownership passes to the caller, who must delete the element; further calls give null until
// StorePtzElement stores another.
TiXmlElement* Context::TakePendingPtz() { return m_pendingPtz.release(); }

void Context::BuildXml(TiXmlElement* parent)
{
    if (parent == nullptr)
        return;
    const std::string& name = parent->ValueStr();
    if (name == "Video")
    {
        // A stream that was never added, or that ApplyXml deleted, leaves no Input in the
        // description.
        if (!m_added)
            return;
        TiXmlElement input("Input");
        BuildInputXml(&input);
        input.SetAttribute("Number", GetInputNumber());
        parent->InsertEndChild(input);
    }
    else if (name == "Device" || name == "Context")
    {
        TiXmlElement codec("Codec");
        m_streamConfig.WriteCapabilitiesXml(&codec, false);
        TiXmlElement encoder("Encoder");
        BuildContextXml(&encoder);
        codec.InsertEndChild(encoder);
        // TinyXML inserts a copy, so the encoder must be complete before this call, and the
        // interceptor has to work on the returned node: changes to the local codec would no longer
        // reach the document.
        TiXmlNode* added = parent->InsertEndChild(codec);
        if (added != nullptr && m_device != nullptr)
            if (Interceptor* interceptor = m_device->GetInterceptor())
                interceptor->AdjustCodecXml(added->ToElement(), this);
    }
}

void Context::BuildContextXml(TiXmlElement* encoder)
{
    encoder->SetAttribute("Number", 0);
    TiXmlElement channel("Channel");
    BuildChannelXml(&channel);
    encoder->InsertEndChild(channel);
    encoder->SetAttribute("Running", m_connected ? 1 : 0);
}

void Context::BuildChannelXml(TiXmlElement* channel)
{
    channel->SetAttribute("Number", GetInputNumber());
    channel->SetAttribute("Enabled", m_enabled ? 1 : 0);
    // Written as text because TinyXML's integer overload takes an int, which cannot hold values
    // above 2147483647.
    channel->SetAttribute("ID", std::to_string(GetHostAddress()));
    m_streamConfig.WriteXml(channel);
}

// Fits the mode of the stored DigPTZ element to the image source the stream shows now. Without an
// element it returns before touching the pending mark, so the mark waits until one is stored.
void Context::AdjustDigPtz()
{
    if (!m_digPtz)
        return;
    // An element that carries Enabled is adjusted once after the host adds the stream and then
    // kept as configured; one without Enabled is adjusted on each build.
    if (!m_digPtzPending && m_digPtz->Attribute("Enabled") != nullptr)
        return;
    m_digPtzPending = false;
    if (m_input == nullptr || m_input->GetValidSourceCount() <= 1)
        return;
    if (m_input->IsCurrentImageSource(m_streamNumber, "5"))
    {
        const int mount = m_input->GetFisheyeMount();
        if (mount != 0)
        {
            m_digPtz->SetAttribute("Mode", "Corvane");
            // Mount 2 gives Position 1 and other non-zero mounts give 0; mount 0 leaves the
            // element untouched.
            m_digPtz->SetAttribute("Position", mount == 2 ? 1 : 0);
        }
    }
    else
    {
        m_digPtz->SetAttribute("Mode", "Normal");
        // An earlier pass may have set Position while source 5 was shown, and the element persists
        // between builds.
        m_digPtz->RemoveAttribute("Position");
    }
}

void Context::BuildInputXml(TiXmlElement* input)
{
    input->SetAttribute("Name", m_name);
    if (IsUsableSchedule(m_schedule.get()))
        input->InsertEndChild(*m_schedule);
    if (m_osd)
        input->InsertEndChild(*m_osd);
    // Has to run before the insertion below, which copies the element as it stands.
    AdjustDigPtz();
    if (m_digPtz)
        input->InsertEndChild(*m_digPtz);
    TiXmlElement motion("Motion");
    motion.SetAttribute("PreMotion", m_preMotion);
    motion.SetAttribute("PostMotion", m_postMotion);
    input->InsertEndChild(motion);
    if (m_input != nullptr)
        m_input->BuildPtzXml(input, m_streamNumber, GetStreamNumber());
}

// Merges the host's Input into the stored settings: parts missing from the element keep their
// values. The result tells whether anything counts as changed.
bool Context::ApplyInputXml(const TiXmlElement* input, bool fromFile, bool firstTime)
{
    (void)fromFile;
    bool changed = false;
    const char* name = input->Attribute("Name");
    if (name != nullptr && m_name != name)
    {
        m_name = name;
        changed = true;
    }
    const TiXmlElement* schedule = input->FirstChildElement("Schedule");
    const TiXmlElement* osd = input->FirstChildElement("OSD");
    const TiXmlElement* digPtz = input->FirstChildElement("DigPTZ");
    // These three count as a change by being present; they are not compared with the stored
    // copies, unlike the name and the motion times.
    if (schedule != nullptr || osd != nullptr || digPtz != nullptr)
        changed = true;
    if (IsUsableSchedule(schedule))
        ReplaceElement(m_schedule, schedule);
    ReplaceElement(m_osd, osd);
    // Arms the single pass of AdjustDigPtz even when the element carries Enabled.
    if (firstTime)
        m_digPtzPending = true;
    ReplaceElement(m_digPtz, digPtz);
    if (const TiXmlElement* motion = input->FirstChildElement("Motion"))
    {
        int value = 0;
        // With 5 stored, an incoming 5 reports no change, and an unreadable attribute leaves the 5
        // in place.
        if (ReadXmlInt(motion, "PreMotion", value) && value != m_preMotion)
        {
            m_preMotion = value;
            changed = true;
        }
        if (ReadXmlInt(motion, "PostMotion", value) && value != m_postMotion)
        {
            m_postMotion = value;
            changed = true;
        }
    }
    return changed;
}

// Handles Input and Codec elements; other names, a null element and a Codec without Encoder return
// false.
bool Context::ApplyXml(const TiXmlElement* element, bool fromFile)
{
    if (element == nullptr)
        return false;
    const std::string& name = element->ValueStr();
    Interceptor* interceptor = m_device != nullptr ? m_device->GetInterceptor() : nullptr;
    if (name == "Input")
    {
        int deleteValue = 0;
        // Only a non-zero "Delete" deletes the stream.
        if (ReadXmlInt(element, "Delete", deleteValue) && deleteValue != 0)
        {
            Close(true);
            m_added = false;
            // Back to enabled, so a stream added again later does not inherit a disabled state.
            m_enabled = true;
            if (interceptor != nullptr)
                interceptor->OnContextConfigured(this, false);
            return true;
        }
        if (m_added)
            return ApplyInputXml(element, fromFile, false);
        m_added = true;
        // A stream restored from file neither arms the DigPTZ adjustment nor notifies the
        // interceptor; both belong to an addition by the host.
        if (fromFile)
            return ApplyInputXml(element, true, false);
        // Applied before the interceptor is told, so it finds the new settings in place.
        const bool changed = ApplyInputXml(element, false, true);
        if (interceptor != nullptr)
            interceptor->OnContextConfigured(this, true);
        return changed;
    }
    if (name == "Codec")
    {
        const TiXmlElement* encoder = element->FirstChildElement("Encoder");
        if (encoder == nullptr)
            return false;
        bool changed = false;
        // In both loops the call stands left of the "or", so each element is applied; the other
        // way round, the first change would skip the remaining ones.
        for (const TiXmlElement* audio = encoder->FirstChildElement("AudioChannel"); audio != nullptr;
             audio = audio->NextSiblingElement("AudioChannel"))
            changed = ApplyAudioChannelXml(audio, fromFile) || changed;
        for (const TiXmlElement* channel = encoder->FirstChildElement("Channel"); channel != nullptr;
             channel = channel->NextSiblingElement("Channel"))
            changed = ApplyChannelXml(channel, fromFile) || changed;
        return changed;
    }
    return false;
}
