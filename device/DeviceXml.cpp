// The host's Device element: applied from configuration documents and the
// stored file, written into the device description, and the device part of
// write documents.

#include "device/CDevice.h"

#include "device/TlsPinStore.h"
#include "foundation/util/XmlAttributes.h"

#include <tinyxml.h>

namespace
{

const char* const kOemOwnName = "Corvane3";
const char* const kFrameDocumentOem = "Merid";

// False for a missing attribute and for one that is not a number, so callers treat both as not
// given.
bool QueryInt(const TiXmlElement* element, const char* name, int& value)
{
    return element->QueryIntAttribute(name, &value) == TIXML_SUCCESS;
}

// Replaces member with the attribute when present and different.
bool TakeText(const TiXmlElement* element, const char* name, std::string& member)
{
    // Attribute returns null when the attribute is absent, which keeps the member. An attribute
    // that is present but empty clears it.
    const char* text = element->Attribute(name);
    if (!text || member == text)
        return false;
    member = text;
    return true;
}

} // namespace

// Applies one Device element in a fixed order: enabled state, address and credentials, restart,
// identity, children. Returns true when something was applied that the caller should treat as a
// change. A null element still marks the description and the mode before false is returned.
bool CDevice::ApplyDeviceXml(const TiXmlElement* device, bool full)
{
    MarkDescriptionChanged();
    if ((ConfigMode & kConfigModeHostCreated) != 0)
        ConfigMode |= kConfigModeHostApplied;
    bool changed = false;
    if (!device)
        return false;

    // A full document restarts the device even when nothing in it differs; otherwise enabling it
    // or a change found by ApplyAddressXml is needed.
    bool restart = full;
    if (ApplyEnabledXml(device, restart))
        changed = true;
    if (ApplyAddressXml(device))
        restart = true;
    // The restart waits until the enabled flag, address and credentials are stored, so that it
    // works with the new values, and it precedes the children, which are applied afterwards.
    if (restart)
    {
        Restart();
        changed = true;
    }
    if (ApplyIdentityXml(device, full))
        changed = true;
    if (ApplyChildrenXml(device, full))
        changed = true;
    return changed;
}

// "Enabled": true when present; restart is set when it enables the device.
bool CDevice::ApplyEnabledXml(const TiXmlElement* device, bool& restart)
{
    int enabled = 0;
    if (!QueryInt(device, "Enabled", enabled))
        return false;
    // Only a real transition acts. Enabled="1" on an enabled device, or a value other than 0 and
    // 1, changes nothing but still returns true.
    if (!m_enabled && enabled == 1)
    {
        m_enabled = true;
        restart = true;
    }
    else if (m_enabled && enabled == 0)
    {
        // The flag is cleared before Close. Both connection kinds go back to HTTPS first, so a
        // kind settled on earlier does not outlive the disabled state; ApplyAddressXml runs next
        // and may set them again from httpConfig.
        m_enabled = false;
        Close(true);
        m_requestedConnection = kConnectionHttpsFirst;
        m_effectiveConnection = kConnectionHttpsFirst;
        m_dio.ResetOutputStates();
    }
    return true;
}

// The camera address with its options, and the credentials; the requested
// connection kind follows. True when a restart is due.
bool CDevice::ApplyAddressXml(const TiXmlElement* device)
{
    // The element is read into a copy. Fields that fail a check are put back from oldAddress, so
    // m_address only receives the result after the checks.
    const SDeviceAddress oldAddress = m_address;
    SDeviceAddress address = m_address;
    ReadAddressWithOptionsXml(address, device);
    if (address.httpConfig < kHttpConfigHttpOnly || address.httpConfig > kHttpConfigHttpsOnly)
    {
        // Never fall open to another scheme on a value we do not know.
        LogFormat(LogWarning, "HttpConfig %d is not 1, 2 or 3; keeping %d.",
                   static_cast<int>(address.httpConfig), static_cast<int>(oldAddress.httpConfig));
        address.httpConfig = oldAddress.httpConfig;
    }
    if (address.host != oldAddress.host && !IsHostText(address.host))
    {
        // A '/', '?' or '@' in it would send every request to another host
        // or path than the one the host named.
        LogFormat(LogWarning, "ipAddress \"%s\" is not a host name or address; keeping \"%s\".", address.host.c_str(), oldAddress.host.c_str());
        address.host = oldAddress.host;
    }
    // Taken after the two corrections above, so a refused HttpConfig or host does not count as a
    // change.
    const unsigned mask = SDeviceAddress::ChangeMask(oldAddress, address);
    if (mask & kAddressChangeOptions)
    {
        std::string oldTransport, newTransport;
        // Only the transport option is restored, and only when the old list had one and the new
        // value is invalid. The other options keep their new values.
        if (FindOptionValue(oldAddress.options.values, "transport", oldTransport) == kOptionFound &&
            FindOptionValue(address.options.values, "transport", newTransport) == kOptionInvalid)
            SetOptionValue(address.options.values, "transport", oldTransport);
    }
    if (address != m_address)
        m_address = address;

    // Starting from the current credentials means that whatever ReadCredentialsXml leaves alone
    // compares as equal.
    SHttpCredentials credentials = m_credentials;
    ReadCredentialsXml(credentials, device);
    bool credentialsChanged = false;
    if (credentials != m_credentials)
    {
        m_credentials = credentials;
        credentialsChanged = true;
    }
    // A pin belongs to the address, port and credentials it was recorded
    // with; the first configuration of a device (from the stored file) is
    // no change of them.
    if (!oldAddress.host.empty() && ((mask & (kAddressChangeHost | kAddressChangePort)) || credentialsChanged))
        ForgetPin();

    // httpConfig is used directly as a connection kind here, so the numbers of the two sets of
    // constants have to agree.
    int requested = m_address.httpConfig;
    // A camera on the local host is spoken to over plain HTTP, for requests and metadata alike,
    // whatever the document asked for.
    if (IsLocalhost())
    {
        m_address.httpConfig = kHttpConfigHttpOnly;
        m_metadataMode = kMetadataModeHttp;
        requested = kConnectionHttp;
    }
    m_metadataPort = m_address.port;
    bool restart = mask != 0 || credentialsChanged;
    // 0 means that no kind is set and leaves the current one. A new kind resets the effective one
    // too, dropping the result of any earlier fallback. While m_requestStreamFailed is set, the
    // new kind is stored without asking for a restart by itself; a changed address or changed
    // credentials still ask for one.
    if (requested != 0 && requested != m_requestedConnection)
    {
        m_requestedConnection = requested;
        m_effectiveConnection = requested;
        if (!m_requestStreamFailed)
            restart = true;
    }
    return restart;
}

// What the host holds of the camera's identity: Name (the model), Serial,
// Firmware, OEM and RimvaultSupported.
bool CDevice::ApplyIdentityXml(const TiXmlElement* device, bool full)
{
    bool changed = false;
    if (TakeText(device, "Name", m_model))
        changed = true;
    if (TakeText(device, "Serial", m_serial))
        changed = true;
    if (TakeText(device, "Firmware", m_firmware))
        changed = true;
    if (const char* oem = device->Attribute("OEM"))
    {
        // The name in kOemOwnName is not taken over: m_oem keeps its value and no change is
        // reported.
        if (m_oem != oem && std::string(oem) != kOemOwnName)
        {
            m_oem = oem;
            changed = true;
        }
    }
    else if (full && !m_model.empty() && IsFrameDocumentModel(m_model))
    {
        m_oem = kFrameDocumentOem;
        m_frameDocumentModel = true;
        changed = true;
    }
    int rimvault = 0;
    // A present value other than 1 clears the flag, and an absent attribute keeps it. Neither
    // counts as a change in the return value.
    if (QueryInt(device, "RimvaultSupported", rimvault))
        m_rimvaultSupported = rimvault == 1;
    return changed;
}

// The children: the inputs' Video, Audio, Codec and Context elements, the
// triggers and the PTZ element.
bool CDevice::ApplyChildrenXml(const TiXmlElement* device, bool full)
{
    bool changed = false;
    if (const TiXmlElement* video = device->FirstChildElement("Video"))
    {
        int inputs = 0;
        // The count is set before the Input elements are visited, because their numbers are looked
        // up with GetInput.
        if (QueryInt(video, "Inputs", inputs))
            SetInputCount(inputs);
        for (const TiXmlElement* e = video->FirstChildElement("Input"); e; e = e->NextSiblingElement("Input"))
        {
            int number = 0;
            // An Input without a readable Number is skipped rather than taken as input 0.
            if (!QueryInt(e, "Number", number))
                continue;
            IDeviceInput* input = GetInput(number);
            if (input && input->ApplyContextXml(e, full, 0))
                changed = true;
        }
    }
    // Fetched after SetInputCount, which may have altered the inputs. Audio, Codec, Context and
    // PTZ elements at device level belong to input 0 and are ignored when it does not exist.
    IDeviceInput* first = GetInput(0);
    if (const TiXmlElement* audio = device->FirstChildElement("Audio"))
        if (first && first->ApplyAudioXml(audio))
            changed = true;
    if (const TiXmlElement* codec = device->FirstChildElement("Codec"))
        if (first && first->ApplyContextXml(codec, full, 0))
            changed = true;
    for (const TiXmlElement* e = device->FirstChildElement("Context"); e; e = e->NextSiblingElement("Context"))
    {
        int number = 0;
        // The Number attribute selects the context within input 0; Codec and PTZ use context 0.
        if (first && QueryInt(e, "Number", number) && first->ApplyContextXml(e, full, number))
            changed = true;
    }
    m_dio.FromXML(device, full, changed);
    if (const TiXmlElement* ptz = device->FirstChildElement("PTZ"))
        if (first && first->ApplyContextXml(ptz, full, 0))
            changed = true;
    return changed;
}

// Adds one Device element to the given parent. Several devices can be written under the same
// parent, so Templates is inserted only when it is not there yet.
void CDevice::BuildDeviceXml(TiXmlElement* devices)
{
    if (!devices)
        return;
    if (!devices->FirstChildElement("Templates"))
    {
        // The exposure template joins here once the imaging settings
        // provide it.
        devices->InsertEndChild(TiXmlElement("Templates"));
    }
    // InsertEndChild stores a copy of the temporary and returns a pointer to that copy, which the
    // tree owns. Attributes must be set through the returned pointer.
    TiXmlElement* device = static_cast<TiXmlElement*>(devices->InsertEndChild(TiXmlElement("Device")));
    if (!device)
        return;
    device->SetAttribute("Number", static_cast<int>(m_deviceNumber));
    device->SetAttribute("Enabled", m_enabled ? 1 : 0);
    WriteAddressWithOptionsXml(m_address, device);
    WriteCredentialsXml(m_credentials, device);
    device->SetAttribute("Name", m_model);
    device->SetAttribute("Serial", m_serial);
    device->SetAttribute("Firmware", m_firmware);
    if (!m_oem.empty())
        device->SetAttribute("OEM", m_oem);
    // Refreshed from the sink just before it is written. Without a storage protocol or a sink, the
    // last known value is written, for example the one ApplyIdentityXml read.
    if (m_storageProtocol && m_rimvaultSink)
        m_rimvaultSupported = m_rimvaultSink->IsDeviceRegistered(m_deviceNumber);
    device->SetAttribute("RimvaultSupported", m_rimvaultSupported ? "1" : "0");
    // LinkEndChild, unlike InsertEndChild, takes over the element itself, so the result of
    // BuildAudioXml must not be deleted here.
    for (auto& input : m_inputs)
        if (input)
            if (TiXmlElement* audio = input->BuildAudioXml())
                device->LinkEndChild(audio);
    TiXmlElement* video = static_cast<TiXmlElement*>(device->InsertEndChild(TiXmlElement("Video")));
    video->SetAttribute("Inputs", static_cast<int>(m_inputs.size()));
    // Context 0 of each input is written twice: here inside Video, and in the next loop directly
    // under Device.
    for (auto& input : m_inputs)
        if (input)
            input->BuildContextXml(video, 0);
    for (auto& input : m_inputs)
        if (input)
            input->BuildContextXml(device, 0);
    const int highest = GetHighestContextIndex();
    // k is a position, not a context number; the Number attribute carries the latter. With inputs
    // of one and three contexts, the first is skipped from k = 1 on and the second gives Context
    // elements for k = 1 and 2. Position 0 was written above.
    for (int k = 1; k <= highest; ++k)
        for (auto& input : m_inputs)
        {
            if (!input || input->GetContextCount() <= k)
                continue;
            TiXmlElement* context = static_cast<TiXmlElement*>(device->InsertEndChild(TiXmlElement("Context")));
            context->SetAttribute("Number", input->GetContextNumberAt(k));
            input->BuildContextXml(context, k);
        }
    m_dio.ToXML(device);
}

// Passes the device part of a write document on: Video inputs by their number, outputs to m_dio,
// and the Context and AuxCommand elements to input 0.
void CDevice::ApplyCommandXml(const TiXmlElement* device)
{
    if (!device)
        return;
    MarkDescriptionChanged();
    if (const TiXmlElement* video = device->FirstChildElement("Video"))
        for (const TiXmlElement* e = video->FirstChildElement("Input"); e; e = e->NextSiblingElement("Input"))
        {
            int number = 0;
            if (!QueryInt(e, "Number", number))
                continue;
            if (IDeviceInput* input = GetInput(number))
                input->ApplyCommandXml(e);
        }
    IDeviceInput* first = GetInput(0);
    // The whole Context element is handed over. Its Number is not read here, in contrast to
    // ApplyChildrenXml.
    for (const TiXmlElement* e = device->FirstChildElement("Context"); e; e = e->NextSiblingElement("Context"))
        if (first)
            first->ApplyCommandXml(e);
    m_dio.ApplyOutputAlarms(device);
    if (const TiXmlElement* aux = device->FirstChildElement("AuxCommands"))
        for (const TiXmlElement* e = aux->FirstChildElement("AuxCommand"); e; e = e->NextSiblingElement("AuxCommand"))
            if (first)
                first->ApplyCommandXml(e);
}

// Returns 0 for a null element, a missing attribute or text that is not a number. A number is
// returned without a range check, so callers have to test it.
int ReadHttpConfigAttribute(const TiXmlElement* element)
{
    int value = 0;
    if (!element || element->QueryIntAttribute("HttpConfig", &value) != TIXML_SUCCESS)
        return 0;
    return value;
}
