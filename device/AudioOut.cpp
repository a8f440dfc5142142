// The camera's speaker: its state from the camera's "Audio.Out" group, the
// host's name, schedule and switch of it, and the streamed upload of host
// audio to the camera's speaker endpoint.

#include "device/AudioOut.h"

#include "device/CDevice.h"
#include "device/DeviceEnvironment.h"
#include "foundation/http/AudioToDeviceChannel.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"

#include <tinyxml.h>

#include <exception>

namespace
{

// The speaker endpoint of the camera: plain HTTP on its own port, whatever
// the device's configured port and scheme.
const char kSpeakerPath[] = "Kalo/audio.cgi?codec=g711u";
// The quotes are part of the camera's value.
const char kSwitchOptions[] = "\"0|1\"";

} // namespace

std::unique_ptr<TiXmlElement> MakeWholeWeekSchedule()
{
    std::unique_ptr<TiXmlElement> schedule(new TiXmlElement("Schedule"));
    TiXmlElement entry("Entry");
    entry.SetAttribute("FirstHour", 0);
    entry.SetAttribute("LastHour", 167);
    entry.SetAttribute("Record", 0);
    schedule->InsertEndChild(entry);
    return schedule;
}

bool ApplyAudioInputNaming(const TiXmlElement* element, std::string& name, std::unique_ptr<TiXmlElement>& schedule)
{
    bool changed = false;
    if (const char* text = element->Attribute("Name"))
    {
        if (name != text)
        {
            name = text;
            changed = true;
        }
    }
    if (const TiXmlElement* child = element->FirstChildElement("Schedule"))
    {
        schedule.reset(static_cast<TiXmlElement*>(child->Clone()));
        changed = true;
    }
    return changed;
}

AudioOut::AudioOut(CDevice* device)
    : m_device(device),
      m_schedule(MakeWholeWeekSchedule()),
      m_headers{"Content-Type: audio/basic", "Transfer-Encoding: chunked", "Expect:"}
{
}

AudioOut::~AudioOut() = default;

bool AudioOut::ReadSettings(const KaloResponseMap& values)
{
    const bool oldSupported = m_supported;
    const bool oldEnabled = m_enabled;
    // Both wanted values are non-empty: a missing key never matches.
    m_supported = GetResponseString(values, "Audio.Out.Enabled.Valid", "") == kSwitchOptions;
    m_enabled = m_supported && GetResponseString(values, "Audio.Out.Enabled", "") == "1";
    return m_supported != oldSupported || m_enabled != oldEnabled;
}

bool AudioOut::ApplyXml(const TiXmlElement* element)
{
    if (element == nullptr)
        return false;
    if (element->ValueStr() == "Input")
        return ApplyAudioInputNaming(element, m_name, m_schedule);
    if (element->ValueStr() == "AudioChannel")
    {
        int value = 0;
        if (element->QueryIntAttribute("Enabled", &value) != TIXML_SUCCESS)
            return false;
        const bool enable = value != 0;
        if (enable == m_enabled || m_device == nullptr)
            return false;
        m_device->LogFormat(LogInfo, "Audio-Out enabled state changed to %d.",
                   enable ? 1 : 0);
        // The camera's new state is read back by the reply handler; nothing
        // changes here until then.
        std::string url = "Kalo/element.cgi?action=update&Audio.Out.Enabled=";
        url += enable ? "1" : "0";
        std::function<bool(const char*, unsigned)> reply = m_updateReply;
        m_device->QueueStreamRequest("UpdateAudioOut", url,
                                     [reply](const char* data, unsigned length) {
                                         return reply ? reply(data, length) : false;
                                     },
                                     1);
        return false;
    }
    return false;
}

TiXmlElement* AudioOut::BuildXml(bool asChannel, uint32_t address) const
{
    if (!m_supported)
        return nullptr;
    if (asChannel)
    {
        TiXmlElement* channel = new TiXmlElement("AudioChannel");
        channel->SetAttribute("Enabled", m_enabled ? 1 : 0);
        channel->SetAttribute("Standard", 0);
        channel->SetAttribute("SampleRate", 8000);
        channel->SetAttribute("BufSizeSamples", 512);
        channel->SetAttribute("ID", std::to_string(address));
        return channel;
    }
    TiXmlElement* input = new TiXmlElement("Input");
    input->SetAttribute("Number", "1");
    input->SetAttribute("Name", m_name);
    input->SetAttribute("Output", "1");
    if (m_schedule)
        input->InsertEndChild(*m_schedule);
    return input;
}

void AudioOut::Open(const uint8_t* data, uint32_t length)
{
    // An empty write would end the upload's body: there is nothing to send.
    if (data == nullptr || length == 0 || m_device == nullptr)
        return;
    // An upload that failed or went idle has asked to be closed: the audio
    // goes to a new one instead of being dropped with it.
    if (m_channel && m_channel->IsClosing())
        Reset(false);
    if (!m_channel)
    {
        const SHttpCredentials& credentials = m_device->GetCredentials();
        const SHttpEndpoint endpoint(m_device->GetAddress().host, 0, m_port);
        if (!m_plainHttpWarned)
        {
            // The speaker endpoint speaks nothing else; say so once.
            m_plainHttpWarned = true;
            m_device->LogFormat(LogWarning,
                       "Speaker audio goes to the camera over plain HTTP (port %u) with Basic authentication: "
                       "the camera credentials cross the network unencrypted.", m_port);
        }
        try
        {
            m_channel.reset(new ipcam::CAudioToDeviceChannel(kSpeakerPath, endpoint, credentials, 1, m_headers,
                                                             [this]() { Reset(true); }, kIdlePeriodMs, 0,
                                                             &GetDeviceExecutor()));
        }
        catch (const std::exception& e)
        {
            m_device->LogFormat(LogWarning, "Speaker audio upload could not be opened: %s",
                       e.what());
            return;
        }
    }
    try
    {
        m_channel->Send(data, length);
    }
    catch (const std::exception& e)
    {
        m_device->LogFormat(LogWarning, "Speaker audio dropped: %s", e.what());
    }
}

void AudioOut::Reset(bool fromChannelTask)
{
    if (!m_channel)
        return;
    // Called from the channel's own close task: destroying the channel must
    // not cancel the task that is running.
    if (fromChannelTask)
        m_channel->ClearScheduledTask();
    m_channel.reset();
}
