/*
 * Builds small TinyXML trees for device and analytics events and passes each one to the host as a
 * single event document. Device senders fill a "Device" element held on the stack, which
 * SendDeviceEvent copies under a new root. Rule senders instead build a "Rule" on the heap and
 * link it into the tree without copying. Both paths end in SendDocument, which owns the root and
 * frees the whole tree once the send returns. Nothing is kept between calls, and several senders
 * just forward to a more general one with fixed arguments.
 */
#include "plugin/host/EventDocuments.h"

#include "foundation/util/EventTypes.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"

#include <tinyxml.h>

#include <charconv>
#include <chrono>

namespace
{
// Every number of an event document is a signed 32-bit decimal integer.
void SetNumber(TiXmlElement& element, const char* name, int64_t value)
{
    // Keeps the low 32 bits and reads them as signed, so unsigned arguments are accepted but large
    // ones come out negative: device 4294967295 is written as -1.
    element.SetAttribute(name, static_cast<int>(static_cast<int32_t>(value)));
}

// "Time" is the low 32 bits of the seconds, written as a signed integer.
void SetTime(TiXmlElement& element, int64_t seconds, uint16_t milliseconds)
{
    // A time past the signed range wraps instead of being clamped: 2147483648 seconds is written
    // as -2147483648, and reading that value as unsigned gives the original back until 4294967295.
    SetNumber(element, "Time", static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds))));
    SetNumber(element, "Milliseconds", milliseconds);
}

// The parent takes ownership of the new element. The returned pointer is borrowed: it stays valid
// while the parent lives and must not be deleted.
TiXmlElement* Append(TiXmlElement& parent, const char* name)
{
    // LinkEndChild keeps this very node, where InsertEndChild would store a copy. Attributes set
    // later through the returned pointer therefore land in the tree.
    return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}

TiXmlElement* AppendNumbered(TiXmlElement& parent, const char* name, int64_t number)
{
    TiXmlElement* element = Append(parent, name);
    SetNumber(*element, "Number", number);
    return element;
}

// Returned by value for use as a local variable. Such an element must never go to LinkEndChild,
// because the tree would later delete it; SendDeviceEvent copies it instead.
TiXmlElement MakeDevice(uint32_t device)
{
    TiXmlElement element("Device");
    SetNumber(element, "Number", device);
    return element;
}

// Device > Codec > Encoder Number=0 > leaf Number=number.
TiXmlElement* AppendEncoderLeaf(TiXmlElement& parent, const char* leaf, uint32_t number)
{
    TiXmlElement* encoder = AppendNumbered(*Append(parent, "Codec"), "Encoder", 0);
    return AppendNumbered(*encoder, leaf, number);
}

void SetConnected(TiXmlElement& element, int connected, int64_t seconds, uint16_t milliseconds)
{
    SetNumber(element, "Connected", connected);
    SetTime(element, seconds, milliseconds);
}

// Takes ownership of root, which must come from new and have no other owner. The local document
// deletes it on return, so the caller must not use root or pointers into it afterwards.
void SendDocument(TiXmlElement* root)
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    document.LinkEndChild(root);
    SendXmlDocument(document, HostCommandEventDocument);
}

// "Orvedo" > "Analytics" ID > "Device" Number > "Input" Number > rule.
void SendRuleDocument(uint32_t device, uint32_t input, TiXmlElement* rule)
{
    TiXmlElement* root = new TiXmlElement("Orvedo");
    TiXmlElement* analytics = Append(*root, "Analytics");
    SetNumber(*analytics, "ID", kHostPluginId);
    TiXmlElement* input_ = AppendNumbered(*AppendNumbered(*analytics, "Device", device), "Input", input);
    // Ownership of rule passes to the tree here, and SendDocument frees it together with the root.
    input_->LinkEndChild(rule);
    SendDocument(root);
}

// The returned element has no owner yet. The caller must link it into a tree, as SendRuleDocument
// does, or delete it.
TiXmlElement* MakeRule(uint32_t rule, int alarm, int64_t seconds, uint16_t milliseconds)
{
    TiXmlElement* element = new TiXmlElement("Rule");
    SetNumber(*element, "ID", rule);
    SetNumber(*element, "Alarm", alarm);
    SetTime(*element, seconds, milliseconds);
    return element;
}

// The text of one metadata value; false for a type events do not carry.
bool FormatAttributeValue(const boost::any& value, std::string& out)
{
    // The pointer form of any_cast gives null on a mismatch instead of throwing, which lets the
    // types be tried in turn. The match is exact: an unsigned int, a float or a const char* fits
    // none of the branches and ends in false, with out left unchanged.
    if (const std::string* text = boost::any_cast<std::string>(&value))
        out = *text;
    else if (const int* number = boost::any_cast<int>(&value))
        out = std::to_string(*number);
    else if (const double* real = boost::any_cast<double>(&value))
        out = FormatEventDouble(*real);
    else if (const auto* rect = boost::any_cast<ipcam::SGenericRectangle<int>>(&value))
        out = RectangleToWkt(*rect);
    else if (const auto* point = boost::any_cast<ipcam::SPointBase<int>>(&value))
        out = PointToWkt(*point);
    else
        return false;
    return true;
}

void NowUtc(int64_t& seconds)
{
    using namespace std::chrono;
    // The cast drops the fraction of a second, which is why the callers pass 0 as milliseconds.
    seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

std::string FormatEventDouble(double value)
{
    // The "%f" form (six decimals) without the locale's decimal separator.
    char text[400];
    // The buffer fits every finite double: the largest has 309 digits before the point, and a
    // sign, the point and six decimals bring that to 317 characters. 0.5 becomes "0.500000".
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return std::string();
    // to_chars writes no terminating NUL, so the end of the text has to come from result.ptr.
    return std::string(text, result.ptr);
}

void SendDeviceEvent(const TiXmlElement& device)
{
    TiXmlElement* root = new TiXmlElement("Orvedo");
    TiXmlElement* devices = Append(*root, "Devices");
    SetNumber(*devices, "ID", kHostPluginId);
    // InsertEndChild stores a deep copy, so the caller's element may live on the stack and remains
    // the caller's.
    devices->InsertEndChild(device);
    SendDocument(root);
}

// The context changes the shape of the document. Context 3 gives Device > Context Number=3 > Video
// > Input, while context 0 gives Device > Video > Input with an extra attribute Context=0 on the
// leaf.
void SendContextMotionEvent(uint32_t device, uint32_t input, uint32_t context, int motion, int64_t seconds,
                            uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* parent = &element;
    if (context != 0)
        parent = AppendNumbered(element, "Context", context);
    TiXmlElement* leaf = AppendNumbered(*Append(*parent, "Video"), "Input", input);
    SetNumber(*leaf, "Motion", motion);
    SetTime(*leaf, seconds, milliseconds);
    if (context == 0)
        SetNumber(*leaf, "Context", 0);
    SendDeviceEvent(element);
}

// Context 0 selects the form without a "Context" element, so the leaf carries Context=0.
void SendMotionEvent(uint32_t device, uint32_t input, int motion, int64_t seconds, uint16_t milliseconds)
{
    SendContextMotionEvent(device, input, 0, motion, seconds, milliseconds);
}

void SendVideoLossEvent(uint32_t device, uint32_t input, int loss, int64_t seconds, uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* leaf = AppendNumbered(*Append(element, "Video"), "Input", input);
    SetNumber(*leaf, "Loss", loss);
    SetTime(*leaf, seconds, milliseconds);
    SendDeviceEvent(element);
}

// The path is Device > Codec > Encoder 0 > AudioChannel, the same as for a video channel apart
// from the leaf name.
void SendAudioChannelEvent(uint32_t device, uint32_t number, int connected, int64_t seconds,
                           uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    SetConnected(*AppendEncoderLeaf(element, "AudioChannel", number), connected, seconds, milliseconds);
    SendDeviceEvent(element);
}

void SendChannelEvent(uint32_t device, uint32_t channel, int connected, int64_t seconds, uint16_t milliseconds)
{
    SendContextChannelEvent(device, channel, 0, connected, seconds, milliseconds);
}

// A nonzero context puts a "Context" element between "Device" and "Codec". For context 0 nothing
// is added, not even the Context=0 attribute that motion events carry.
void SendContextChannelEvent(uint32_t device, uint32_t channel, uint32_t context, int connected,
                             int64_t seconds, uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* parent = &element;
    if (context != 0)
        parent = AppendNumbered(element, "Context", context);
    SetConnected(*AppendEncoderLeaf(*parent, "Channel", channel), connected, seconds, milliseconds);
    SendDeviceEvent(element);
}

// The status sits on the "Device" element itself, with Status fixed at 0 and no time.
void SendHttpStatusEvent(uint32_t device, int status)
{
    TiXmlElement element = MakeDevice(device);
    SetNumber(element, "HttpStatus", status);
    SetNumber(element, "Status", 0);
    SendDeviceEvent(element);
}

void SendTransportStatusEvent(uint32_t device, int status)
{
    TiXmlElement element = MakeDevice(device);
    SetNumber(element, "TransportStatus", status);
    SetNumber(element, "Status", 0);
    SendDeviceEvent(element);
}

void SendConnectionStateEvent(uint32_t kind, int mode, uint32_t device, uint32_t channel, uint32_t context,
                              int connected, int status, int64_t seconds, uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* target = &element;
    // For a device source the attributes go on "Device" itself, and channel and context are
    // ignored.
    if (kind != SEventSource::KindDevice)
    {
        TiXmlElement* parent = &element;
        // A KindChannel source never gets a "Context" element, even when context is set. A
        // KindContextChannel source with context 0 gives the same path as a plain channel.
        if (context != 0 && kind != SEventSource::KindChannel)
            parent = AppendNumbered(element, "Context", context);
        target = AppendEncoderLeaf(*parent, "Channel", channel);
    }
    // Mode 1: Status only; mode 2: no Status; any other mode: everything.
    if (mode != ConnectionStateStatusOnly)
        SetConnected(*target, connected, seconds, milliseconds);
    if (mode != ConnectionStateNoStatus)
        SetNumber(*target, "Status", status);
    SendDeviceEvent(element);
}

void SendConnectionEvent(const SEventSource& source, int status, int connected)
{
    int64_t seconds = 0;
    NowUtc(seconds);
    // The source's fields choose the element that receives the attributes; the full mode then
    // writes Connected, Time, Milliseconds and Status in that order.
    SendConnectionStateEvent(source.kind, ConnectionStateFull, source.device, source.channel, source.context,
                             connected, status, seconds, 0);
}

void SendStatusEvent(const SEventSource& source, int status)
{
    int64_t seconds = 0;
    NowUtc(seconds);
    // This mode writes Status alone, so the 0 passed as connected does not report a disconnect.
    SendConnectionStateEvent(source.kind, ConnectionStateStatusOnly, source.device, source.channel,
                             source.context, 0, status, seconds, 0);
}

void SendAlarmEvent(uint32_t device, uint32_t number, bool input, int alarm, int64_t seconds,
                    uint16_t milliseconds)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* leaf = AppendNumbered(*Append(element, "Trigger"), input ? "Input" : "Output", number);
    SetNumber(*leaf, "Alarm", alarm);
    SetTime(*leaf, seconds, milliseconds);
    SendDeviceEvent(element);
}

void SendRuleAlarmEvent(uint32_t device, uint32_t input, uint32_t rule, int alarm, int64_t seconds,
                        uint16_t milliseconds)
{
    // MakeRule's element is handed straight over, so no cleanup is needed here.
    SendRuleDocument(device, input, MakeRule(rule, alarm, seconds, milliseconds));
}

void SendRuleMetadataEvent(uint32_t device, uint32_t input, uint32_t rule, int alarm,
                           const std::vector<SEventAttribute>& fields, int64_t seconds, uint16_t milliseconds)
{
    if (fields.empty())
    {
        SendRuleAlarmEvent(device, input, rule, alarm, seconds, milliseconds);
        return;
    }
    TiXmlElement* element = MakeRule(rule, alarm, seconds, milliseconds);
    for (const auto& field : fields)
    {
        std::string value;
        // A value of another type ends the list; the fields so far are sent.
        if (!FormatAttributeValue(field.value, value))
            break;
        // Created only after the value has been formatted, so a rejected field leaves no empty
        // "EventMetadata" behind. Field order matters, since fields after a rejected one are not
        // sent.
        TiXmlElement* meta = Append(*element, "EventMetadata");
        meta->SetAttribute("Key", field.name);
        meta->SetAttribute("Value", value);
    }
    SendRuleDocument(device, input, element);
}

void SendRuleEventRecord(const SRuleEventRecord& record, int alarm, const std::vector<SEventAttribute>& fields)
{
    // Unpacks the key: 0x20000305 gives input 5, device 3 and rule 2. Bits 16 to 27 are ignored,
    // and the masks limit input and device to 255 and rule to 15.
    const uint32_t input = record.key & 0xFFu;
    const uint32_t device = (record.key >> 8) & 0xFFu;
    const uint32_t rule = (record.key >> 28) & 0xFu;
    SendRuleMetadataEvent(device, input, rule, alarm, fields, record.seconds, record.milliseconds);
}

void SendAuxCommandsEvent(uint32_t device, uint32_t input,
                          const std::vector<std::pair<std::string, std::string>>& commands)
{
    TiXmlElement element = MakeDevice(device);
    TiXmlElement* aux = Append(*Append(element, "PTZ"), "AuxCommands");
    SetNumber(*aux, "Input", input);
    // Pairs keep their order and duplicates are kept. An empty list still sends "AuxCommands",
    // just without children.
    for (const auto& command : commands)
    {
        TiXmlElement* entry = Append(*aux, "AuxCommand");
        entry->SetAttribute("Name", command.first);
        entry->SetAttribute("Value", command.second);
    }
    SendDeviceEvent(element);
}
