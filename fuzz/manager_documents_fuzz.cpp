// The host's documents into the manager, and the cameras' replies to what
// the devices then ask: configuration documents (devices with their inputs,
// streams, PTZ, audio and trigger settings, globals, analytics) and write
// documents (PTZ commands, output alarms, web-service settings, disk
// reservations) through ipManager::HandleMessage into the real camera
// devices, their inputs (discovery of streams, image sources and audio) and
// stream contexts, with the camera's answers to every request in between.
// No socket is opened (manager_fuzz_harness.h).
//
// Input: records, each starting with '@' and an operation letter at the
// start of the input or of a line; the payload runs to the next "\n@".
// "$PW" in a document stands for the camera password of the harness.
//   C  a configuration document     W  a write document
//   S  the host asks for the description
//   Q  answers the oldest camera request in flight    D  answers a few
//   F  fails the oldest request (status: the payload's number)
//   T  time passes (the payload's seconds, at most a day): timed tasks and
//      device ticks run
//
// Invariants: every camera request a device sends is a path below "Kalo/"
// without spaces or control characters; the manager holds at most
// kMaxDeviceNumber devices; every description document sent to the host
// parses as XML (read byte for byte, as the stored copy is read back), and
// it and every event document keep XML 1.0's character rules (UTF-8, no
// character or reference outside XML's characters) whatever the camera and
// the host wrote; no log line holds the camera password; once the manager
// is gone no timed task of it or its devices stays behind; the host's buffer comes back
// exactly once for every message; the depth counted before parsing is never
// below the depth of the tree the parser builds.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "manager_fuzz_harness.h"
#include "plugin/HostDocumentBounds.h"

namespace
{

using namespace fuzzmanager;
using fuzzsupport::SRecord;
using fuzzsupport::SplitRecords;

constexpr int kMaxRecords = 48;
constexpr int kAnswersPerDrain = 8;

std::size_t TreeDepth(const TiXmlNode& top)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, std::size_t>> open{{&top, 0}};
    while (!open.empty())
    {
        const auto [node, depth] = open.back();
        open.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            if (child->ToElement() != nullptr)
            {
                deepest = std::max(deepest, depth + 1);
                open.push_back({child, depth + 1});
            }
    }
    return deepest;
}

// The count that bounds host documents before they are parsed.
void CheckDepthCount(const std::string& text)
{
    const std::size_t counted = CountElementDepth(text.data(), text.size(), text.size());
    if (counted > kMaxHostDocumentDepth)
        return;
    TiXmlDocument document;
    document.Parse(text.c_str());
    Check(TreeDepth(document) <= counted, "parsed deeper than counted", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InstallEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size, kMaxRecords);
    if (records.empty())
        return 0;
    g_inputHoldsPassword = HoldsPassword(reinterpret_cast<const char*>(data), size);
    FuzzExecutor& executor = Globals().executor;
    int64_t seconds = 1700000000;
    {
        ipManager manager(Services(seconds));
        // The host's settings the devices read (the manager's own plug-in
        // object installs the input factory).
        DeviceEnvironment().ntpAddress = []() { return std::string(); };
        DeviceEnvironment().secondsPerConnect = []() { return 300; };
        for (const SRecord& record : records)
        {
            switch (record.op)
            {
            case 'C':
                CheckDepthCount(record.payload);
                Post(manager, MsgConfiguration, WithPassword(record.payload));
                break;
            case 'W':
                CheckDepthCount(record.payload);
                Post(manager, MsgWriteData, WithPassword(record.payload));
                break;
            case 'S': Post(manager, MsgSendDevices, std::string()); break;
            case 'Q': AnswerOne(record.payload); break;
            case 'D':
                for (int i = 0; i < kAnswersPerDrain && AnswerOne(record.payload); ++i)
                {
                }
                break;
            case 'F':
            {
                Pump();
                const unsigned long status = std::strtoul(record.payload.c_str(), nullptr, 10);
                if (!InFlight().empty())
                    InFlight().front()->Fail(static_cast<unsigned short>(status > 65535 ? 65535 : status));
                break;
            }
            case 'T':
            {
                const unsigned long step = std::strtoul(record.payload.c_str(), nullptr, 10);
                const int64_t s = static_cast<int64_t>(step > 86400 ? 86400 : step);
                seconds += s;
                executor.AdvanceMs(s * 1000);
                for (uint32_t n = 1; n <= ipManager::kMaxDeviceNumber; ++n)
                    if (ipDevice* device = manager.GetDevice(n))
                        device->Tick(seconds, 0);
                break;
            }
            default: break;
            }
            Pump();
            Check(manager.GetDeviceCount() <= ipManager::kMaxDeviceNumber, "device count");
        }
    }
    CheckNothingOutlives();
    return 0;
}
