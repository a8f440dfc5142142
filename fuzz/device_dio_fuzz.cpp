// Camera DIO explain replies and metadata-style input states into the
// digital I/O object: counts and numbers stay bounded, every request it
// sends is one of its own forms, the valid-transport reader yields only the
// two names, and the description's Trigger element read back from the
// stored form describes the same triggers.

#include "device/CDevice.h"
#include "events/dio/DIODevice.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

class CountingDevice : public kalo3::BasicDevice
{
public:
    void SendRequest(const char*, const std::string& url, const ipcam::ReplyHandler&) override
    {
        if (url.compare(0, 17, "Kalo/element.cgi?") != 0)
            abort();
        ++requests;
    }
    void Log(LogLevel, const char*) override {}
    int requests = 0;
};

std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, text, size);

    for (const std::string& name : GetValidTransports(reply, "Stream.Metadata.1"))
        if (name != "HTTP" && name != "HTTPS")
            abort();

    CountingDevice device;
    kalo3::dio::DIODevice dio(&device, 1, nullptr);
    dio.ReadInputTriggers(reply);
    dio.ReadOutputTriggers(reply);
    std::map<int, int> states;
    for (size_t i = 0; i + 1 < size && i < 64; i += 2)
        states[static_cast<int8_t>(data[i])] = data[i + 1] % 8;
    dio.OnInputStates(states);
    dio.Tick(1700000000, 0);

    const int limit = kalo3::dio::DIODevice::kMaxTriggers;
    if (dio.InputCount() > limit || dio.OutputCount() > limit || dio.Inputs().size() > size_t(limit) ||
        dio.Outputs().size() > size_t(limit) || device.requests > 3 * limit)
        abort();
    for (const auto& pair : dio.Inputs())
        if (pair.first < 1 || pair.first > limit)
            abort();

    TiXmlElement first("Device");
    dio.ToXML(&first);
    kalo3::dio::DIODevice copy(nullptr, 1, nullptr);
    bool changed = false;
    copy.FromXML(&first, true, changed);
    // Read back from the stored form, the written triggers are the same
    // (inputs without a normal state are counted but not written).
    TiXmlElement second("Device");
    copy.ToXML(&second);
    const TiXmlElement* a = first.FirstChildElement("Trigger");
    const TiXmlElement* b = second.FirstChildElement("Trigger");
    if (!a || !b)
        abort();
    // The counts written are the numbers of entries, so an entry numbered
    // beyond them is not read back (the camera reports it again).
    for (const char* child : {"Input", "Output"})
    {
        int count = 0;
        a->QueryIntAttribute(std::string(child) == "Input" ? "Inputs" : "Outputs", &count);
        std::vector<std::string> written, reread;
        for (const TiXmlElement* x = a->FirstChildElement(child); x; x = x->NextSiblingElement(child))
        {
            int number = -1;
            x->QueryIntAttribute("Number", &number);
            if (number < count)
                written.push_back(Print(*x));
        }
        for (const TiXmlElement* y = b->FirstChildElement(child); y; y = y->NextSiblingElement(child))
            reread.push_back(Print(*y));
        if (written != reread)
            abort();
    }
    return 0;
}
