// The digital I/O object between the camera and the host: the camera's
// replies to its DIO requests (the explain of the inputs and outputs, one
// input's explain, the replies to input and output updates), the host's
// Trigger element (stored and live), the output alarms of write documents,
// metadata input states and ticks that expire the alarms.
//
// Input: records, each starting with '@' and an operation letter at the
// start of the input or of a line; the payload runs to the next "\n@":
//   I  the device-information reply (inputs and outputs read from it)
//   Q  answers the oldest request the object sent (its own handler)
//   D d  a host Device element (XML) with a Trigger: live / from the file
//   W  a write document's Device element (output alarms)
//   S  input states: "number=value" lines     K  a tick, the payload's seconds later
//   O  the host turns the device off (output states forgotten)
//   R  the inputs read once more (as when the event stream opens); a later
//      Q answers it
//
// Invariants: input and output counts and numbers stay within kMaxTriggers;
// every request is one of the object's element.cgi forms without spaces or
// control characters, and fewer than a bound wait at any time; host numbers
// of alarm events are camera numbers minus one, within the bound; the
// Trigger element prints and parses back, and read into a fresh object
// gives the same entries (those numbered below the counts written: the
// counts are the numbers of entries).

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "events/dio/DIODevice.h"

namespace
{

using fuzzsupport::Check;
using fuzzsupport::SRecord;
using fuzzsupport::SplitRecords;

constexpr int kMaxRecords = 64;
constexpr std::size_t kMaxWaiting = 8 * kalo3::dio::DIODevice::kMaxTriggers;

struct SRequest
{
    std::string url;
    ipcam::ReplyHandler handler;
};

class FuzzDevice : public kalo3::BasicDevice
{
public:
    void SendRequest(const char*, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        Check(url.compare(0, 24, "Kalo/element.cgi?action=") == 0, "request form", url);
        for (char c : url)
            Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, "space or control character in a request",
                  url);
        waiting.push_back(SRequest{url, handler});
        Check(waiting.size() <= kMaxWaiting, "requests pile up");
    }
    void Log(LogLevel, const char*) override {}
    std::deque<SRequest> waiting;
};


std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

void CheckModel(const kalo3::dio::DIODevice& dio)
{
    const int limit = kalo3::dio::DIODevice::kMaxTriggers;
    // A camera count below one stands as given while no entries exist: it
    // means none (the host is shown the entries).
    Check(dio.InputCount() <= limit && dio.OutputCount() <= limit, "trigger counts");
    Check(dio.Inputs().size() <= static_cast<std::size_t>(limit) &&
              dio.Outputs().size() <= static_cast<std::size_t>(limit),
          "trigger entries");
    for (const auto& pair : dio.Inputs())
        Check(pair.first >= 1 && pair.first <= limit, "input number", std::to_string(pair.first));
    for (const auto& pair : dio.Outputs())
        Check(pair.first >= 1 && pair.first <= limit, "output number", std::to_string(pair.first));
}

// The Input and Output children of a written Trigger element that a read
// takes back: the counts written are the numbers of entries, so an entry
// numbered at or beyond its count is not read back (the camera reports it
// again).
std::vector<std::string> ReadableEntries(const TiXmlElement& device)
{
    std::vector<std::string> out;
    const TiXmlElement* trigger = device.FirstChildElement("Trigger");
    if (trigger == nullptr)
        return out;
    for (const char* kind : {"Input", "Output"})
    {
        int count = 0;
        trigger->QueryIntAttribute(std::string(kind) == "Input" ? "Inputs" : "Outputs", &count);
        for (const TiXmlElement* e = trigger->FirstChildElement(kind); e; e = e->NextSiblingElement(kind))
        {
            int number = -1;
            e->QueryIntAttribute("Number", &number);
            if (number >= 0 && number < count)
                out.push_back(Print(*e));
        }
    }
    return out;
}

// The Trigger element written prints and parses back; read into a fresh
// object and written again, every entry a read takes back is the same.
void CheckRoundTrip(const kalo3::dio::DIODevice& dio)
{
    TiXmlElement first("Device");
    dio.ToXML(&first);
    const std::string text = Print(first);
    TiXmlDocument parsed;
    parsed.Parse(text.c_str());
    Check(!parsed.Error() && parsed.RootElement() != nullptr, "Trigger XML does not parse back", text);
    Check(Print(*parsed.RootElement()) == text, "Trigger XML changes when parsed", text);
    kalo3::dio::DIODevice copy(nullptr, 1, nullptr);
    bool changed = false;
    copy.FromXML(parsed.RootElement(), true, changed);
    TiXmlElement second("Device");
    copy.ToXML(&second);
    std::vector<std::string> written = ReadableEntries(first);
    std::vector<std::string> reread;
    const TiXmlElement* trigger = second.FirstChildElement("Trigger");
    for (const char* kind : {"Input", "Output"})
        for (const TiXmlElement* e = trigger ? trigger->FirstChildElement(kind) : nullptr; e;
             e = e->NextSiblingElement(kind))
            reread.push_back(Print(*e));
    Check(written == reread, "stored Trigger element does not read back the same", text + " / " + Print(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size, kMaxRecords);
    if (records.empty())
        return 0;
    FuzzDevice device;
    kalo3::dio::DIODevice dio(&device, 1,
                              [](int deviceNumber, int hostNumber, bool, bool, long long, unsigned short) {
                                  Check(deviceNumber == 1, "event of another device");
                                  Check(hostNumber >= 0 && hostNumber < kalo3::dio::DIODevice::kMaxTriggers,
                                        "event host number",
                                        std::to_string(hostNumber));
                              });
    dio.SetClock([]() { return 1700000000LL; });
    long long now = 1700000000;
    for (const SRecord& record : records)
    {
        switch (record.op)
        {
        case 'I':
        {
            KaloResponseMap reply;
            std::vector<std::string> errors;
            ParseKaloResponse(reply, errors, record.payload.c_str(), static_cast<unsigned>(record.payload.size()));
            dio.ReadInputTriggers(reply);
            dio.ReadOutputTriggers(reply);
            break;
        }
        case 'Q':
            if (!device.waiting.empty())
            {
                SRequest request = device.waiting.front();
                device.waiting.pop_front();
                // A zero-terminated copy, the length counting the zero, as
                // the device hands replies over.
                std::string body = record.payload;
                body.push_back('\0');
                request.handler(body.data(), static_cast<unsigned>(body.size()));
            }
            break;
        case 'D':
        case 'd':
        case 'W':
        {
            TiXmlDocument document;
            document.Parse(record.payload.c_str());
            const TiXmlElement* root = document.RootElement();
            if (root == nullptr)
                break;
            if (record.op == 'W')
                dio.ApplyOutputAlarms(root);
            else
            {
                bool changed = false;
                dio.FromXML(root, record.op == 'd', changed);
            }
            break;
        }
        case 'S':
        {
            std::map<int, int> states;
            std::size_t from = 0;
            while (from < record.payload.size() && states.size() < 128)
            {
                std::size_t end = record.payload.find('\n', from);
                if (end == std::string::npos)
                    end = record.payload.size();
                const std::string line = record.payload.substr(from, end - from);
                states[std::atoi(line.c_str())] = std::atoi(line.c_str() + std::min(line.find('='), line.size()) +
                                                            (line.find('=') == std::string::npos ? 0 : 1));
                from = end + 1;
            }
            dio.OnInputStates(states);
            break;
        }
        case 'K':
        {
            const long long step = std::strtoll(record.payload.c_str(), nullptr, 10);
            if (step > 0 && step < 100000000)
                now += step;
            dio.Tick(now, static_cast<unsigned short>(record.payload.size() % 1000));
            break;
        }
        case 'O': dio.ResetOutputStates(); break;
        case 'R': dio.ExplainInputTriggers(); break;
        default: break;
        }
        CheckModel(dio);
    }
    CheckRoundTrip(dio);
    return 0;
}
