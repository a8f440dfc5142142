// The primary context's audio: camera audio frames to the host, the choice
// of the camera's audio codec, the stream's audio switch, the audio input's
// name and schedule, and the camera's speaker (AudioOut) in the host XML and
// for host audio.

#include "device/PrimaryContext.h"

#include "device/CDevice.h"
#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"
#include "plugin/host/HostBoundary.h"

#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Passes camera audio to the host and host audio to the camera's speaker, and settles the codec
// that the first direction depends on. GetAudioSettings reads the codec; if G711u is merely on
// offer it is requested, and a second read decides whether audio counts as available. That result
// goes into the XML built for the host, while XML from the host is routed by its Number attribute
// to the speaker or to the audio input. Requests are queued and answered through callbacks, so the
// codec state changes when a reply is handled, not when the request is made.
const char kAudioCodecKey[] = "Stream.Audio.1.Codec";
const char kWantedCodec[] = "G711u";

// The camera's option list of codecs ("\"G711a|G711u\"", "G711a,G711u"):
// split at every double quote, vertical bar and comma.
bool OffersCodec(const std::string& options, const std::string& codec)
{
    // The quotes are separators as well, so the first and last names come out without them. Whole
    // entries are compared, case included: "G711" or "g711u" in the list does not count as G711u.
    const std::vector<std::string> codecs = SplitOnAny(options, "\"|,");
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

} // namespace

// ---------------------------------------------------------------------------
// Camera audio to the host.

void PrimaryContext::OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal timestamp)
{
    QVRTSP::IMediaBuffer& buffer = GetAudioBuffer();
    const uint8_t* data = buffer.GetData();
    // An empty frame is dropped before anything is sent or recorded.
    if (data == nullptr || length == 0)
        return;
    // The length comes from the caller, so it is cut to the buffer's capacity; otherwise the send
    // could read past the end of the data.
    if (length > buffer.GetCapacity())
        length = buffer.GetCapacity();
    // Microseconds below 1,000,000 give 0 to 999, which fits 16 bits: 250,000 becomes 250.
    const uint16_t milliseconds = static_cast<uint16_t>(timestamp.tv_usec / 1000);
    SendAudioFrame(data, length, GetAudioInAddress(), timestamp.tv_sec, milliseconds, HostCodecBits(codecId));
    // The recorded length is the one after the cut, the same that was sent.
    SetAudioFrameLength(length);
}

// ---------------------------------------------------------------------------
// Host XML.

void PrimaryContext::BuildContextXml(TiXmlElement* encoder)
{
    Context::BuildContextXml(encoder);
    // OnAudioSettings sets this flag when the camera reports G711u as its codec; without it the
    // host may still get the speaker's element, but no input channel.
    if (m_audioAvailable)
    {
        TiXmlElement channel("AudioChannel");
        channel.SetAttribute("Number", 0);
        channel.SetAttribute("Enabled", m_streamAudioEnabled ? 1 : 0);
        channel.SetAttribute("Standard", 0);
        channel.SetAttribute("SampleRate", 8000);
        channel.SetAttribute("BufSizeSamples", std::to_string(m_audioFrameLength));
        channel.SetAttribute("ID", std::to_string(GetAudioInAddress()));
        // InsertEndChild stores a copy, so the local element may go out of scope.
        encoder->InsertEndChild(channel);
    }
    if (TiXmlElement* speaker = m_audioOut.BuildXml(true, GetAudioOutAddress()))
    {
        // Number 1 marks the speaker and 0 the input; both Apply methods below use it to route the
        // host's XML.
        speaker->SetAttribute("Number", 1);
        // LinkEndChild takes over the element itself, so it must not be deleted here.
        encoder->LinkEndChild(speaker);
    }
}

bool PrimaryContext::ApplySpeakerXml(const TiXmlElement* element)
{
    // The handler is set first, so that it is in place for an update that applying the XML may
    // start.
    m_audioOut.SetUpdateReplyHandler(
        Bind([this](const char* data, unsigned length) { return OnUpdateAudioOutReply(data, length); }));
    return m_audioOut.ApplyXml(element);
}

bool PrimaryContext::ApplyAudioChannelXml(const TiXmlElement* element, bool fromFile)
{
    // The stored configuration does not switch audio.
    if (fromFile || element == nullptr)
        return false;
    int number = 0;
    // A missing or unreadable Number is treated as the input's channel, not as the speaker.
    if (ReadInt32Attribute(element, "Number", number) && number == 1)
        return ApplySpeakerXml(element);
    int enabled = 0;
    if (ReadInt32Attribute(element, "Enabled", enabled))
    {
        const bool enable = enabled != 0;
        // Only a real change goes on, because the switch closes the stream; a host that repeats
        // the current value does not interrupt it.
        if (enable != m_streamAudioEnabled)
        {
            SetAudioEnabled(enable);
            // The stream reconnects with or without audio.
            Close(true);
        }
    }
    return false;
}

// Returns a new element that the caller must take over, or null when there is neither an audio
// input nor a speaker.
TiXmlElement* PrimaryContext::BuildAudioXml(bool hasAudioInput)
{
    TiXmlElement* speaker = m_audioOut.BuildXml(false, GetAudioOutAddress());
    if (!hasAudioInput && speaker == nullptr)
        return nullptr;
    TiXmlElement* audio = new TiXmlElement("Audio");
    // The speaker counts among the inputs too.
    int inputs = 0;
    if (hasAudioInput)
    {
        // The default name is stored in the member, so later builds repeat it: input number 3
        // becomes "Audio Input 3".
        if (m_audioInputName.empty())
            m_audioInputName = "Audio Input " + std::to_string(GetInputNumber());
        TiXmlElement input("Input");
        input.SetAttribute("Name", m_audioInputName);
        input.SetAttribute("Number", 0);
        if (m_audioSchedule)
            input.InsertEndChild(*m_audioSchedule);
        audio->InsertEndChild(input);
        ++inputs;
    }
    if (speaker != nullptr)
    {
        audio->LinkEndChild(speaker);
        audio->SetAttribute("Outputs", 1);
        ++inputs;
    }
    // An input with a speaker gives Inputs 2 and Outputs 1, a speaker alone gives 1 and 1, and an
    // input alone gives Inputs 1 with no Outputs attribute.
    audio->SetAttribute("Inputs", inputs);
    return audio;
}

bool PrimaryContext::ApplyAudioXml(const TiXmlElement* element)
{
    if (element == nullptr)
        return false;
    int number = 0;
    if (ReadInt32Attribute(element, "Number", number) && number == 1)
        return ApplySpeakerXml(element);
    return ApplyAudioInputNaming(element, m_audioInputName, m_audioSchedule);
}

// ---------------------------------------------------------------------------
// Host audio to the camera's speaker.

bool PrimaryContext::OnHostAudio(const uint8_t* data, uint32_t length, uint8_t subAddress)
{
    // The host passes eight bits, so only the low byte of the speaker's address is compared:
    // address 0x0102 answers to sub-address 2. False tells the caller that the audio was not for
    // this speaker.
    if (subAddress != static_cast<uint8_t>(GetAudioOutAddress() & 0xFFu))
        return false;
    m_audioOut.Open(data, length);
    return true;
}

// ---------------------------------------------------------------------------
// Camera requests.

void PrimaryContext::GetAudioSettings(bool afterSet)
{
    QueueBack("GetAudioSettings", "Kalo/element.cgi?action=explain&group=Stream.Audio",
              [this, afterSet](const char* data, unsigned length) { return OnAudioSettings(data, length, afterSet); });
}

bool PrimaryContext::OnAudioSettings(const char* data, unsigned length, bool afterSet)
{
    // Reset first, so that audio stays unavailable on every path but an exact match, and also
    // while a codec change is under way.
    m_audioAvailable = false;
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    const auto it = values.find(kAudioCodecKey);
    if (it == values.end())
    {
        LogLine(LogNotice, "No audio codec entry found. Audio will not be supported");
        return false;
    }
    // The value is either the codec in use or a list of options. The afterSet test comes before
    // the list test so that the codec is requested once at most: a camera that kept answering with
    // its list would otherwise cause an endless round of set and read.
    const std::string& codec = it->second;
    if (codec == kWantedCodec)
        m_audioAvailable = true;
    else if (afterSet)
        LogLine(LogNotice, "Unable to set audio codec to G711u. Audio will not be available.");
    else if (OffersCodec(codec, kWantedCodec))
        SetAudioSettings();
    else
        LogLine(LogNotice, "G711u not found in the list of available codecs. Audio will not be available.");
    return false;
}

void PrimaryContext::SetAudioSettings()
{
    // The parameter handed to the URL builder is "Stream.Audio.1.Codec=G711u".
    QueueBack("SetAudioSettings", BuildElementUrl(std::string(kAudioCodecKey) + "=" + kWantedCodec, true),
              [this](const char* data, unsigned length) { return OnSetAudioSettingsReply(data, length); });
}

bool PrimaryContext::OnSetAudioSettingsReply(const char* data, unsigned length)
{
    const bool refused = LogRefusal(data, length, "The camera refused the audio codec G711u");
    // The re-read decides whether audio is available; a refusal is reported
    // so that the host sees the camera's state again.
    GetAudioSettings(true);
    return refused;
}

void PrimaryContext::GetAudioOutSettings()
{
    QueueBack("GetAudioOutSettings", "Kalo/element.cgi?action=explain&group=Audio.Out",
              [this](const char* data, unsigned length) { return OnAudioOutSettings(data, length); });
}

bool PrimaryContext::OnAudioOutSettings(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    return m_audioOut.ReadSettings(values);
}

bool PrimaryContext::OnUpdateAudioOutReply(const char* data, unsigned length)
{
    const bool refused = LogRefusal(data, length, "The camera refused the speaker switch");
    // The camera's state, whatever it took, comes with the re-read; a
    // refusal is reported so that the host drops the switch it asked for.
    GetAudioOutSettings();
    return refused;
}

void PrimaryContext::SetAudioEnabled(bool enable)
{
    // One request carries both the stream's switch and the audio input's switch with the same
    // value, so they do not go out as two separate steps.
    const std::string value = enable ? "1" : "0";
    const std::string url = BuildElementUrl(m_token + ".Audio.Enabled=" + value + "&Audio.In.Enabled=" + value, true);
    CDevice* device = m_device;
    QueueNext("SetAudioEnabled", url, [device](const char* data, unsigned length) {
        return device != nullptr && device->CheckResponse(data, length, "SetAudioEnable");
    });
    if (m_input != nullptr)
        m_input->GetAudioInfo();
}
