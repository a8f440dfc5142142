// The camera-card protocol fed camera replies and events in any order.
//
// Input: records, each starting with '@' and an operation letter at the
// start of the input or of a line; the rest of the record up to the next
// "\n@" is its payload:
//   S  Start (sensor count: the payload's number, 1..4)
//   Q  answers the oldest open camera request with the payload
//   F  fails it (status: the payload's number)
//   R  StartRetrieve of the operation     N  DownloadNext of it
//   D  ends the oldest download (result: the payload's number)
//   C  the host's conversion report       T  the clock moves (ms, bounded)
//   L  OnConnectionLost                   X  Stop
// Invariants after every record: every camera request is "Kalo/..." without
// a space or control byte; every download goes to the device's endpoint,
// into the download directory, under a plain file name; the operation's gap
// start never goes back; the manager hears a completion or failure only for
// a running operation, and nothing after Stop but the failure of the
// attempt Stop ends.

#include "foundation/sched/DelayedExecutor.h"
#include "recordings/RecordingPaths.h"
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char kBase[] = "http://cam.invalid:80/";
const char kDirectory[] = "/dl";

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool CleanUrlText(const std::string& text)
{
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

class CManualClock : public ipcam::CDelayedExecutor
{
public:
    int64_t Now() const override { return now; }
    int64_t now = 1000000000;
};

struct SRequest
{
    boost::function<bool(const char*, unsigned)> handler;
    ipcam::RequestErrorHook hook;
};

class CQueue : public ipcam::IHttpCommandQueue
{
public:
    bool QueueNamedCommand(const char*, const std::string& url, const boost::function<bool(const char*, unsigned)>& h,
                           const ipcam::RequestErrorHook& e) override
    {
        Check(url.compare(0, 5, "Kalo/") == 0 && CleanUrlText(url));
        if (open.size() < 256)
            open.push_back(SRequest{h, e});
        return true;
    }
    bool GetCameraEndpoint(std::string& base, std::string& pin) const override
    {
        base = kBase;
        pin.clear();
        return true;
    }
    std::deque<SRequest> open;
};

class CDownloader : public ipcam::IRecordingDownloader
{
public:
    void Download(const SRecordingDownloadRequest& request) override
    {
        Check(request.m_url.compare(0, sizeof(kBase) - 2, std::string(kBase, sizeof(kBase) - 2)) == 0);
        Check(request.m_url.size() > sizeof(kBase) - 2 && request.m_url[sizeof(kBase) - 2] == '/');
        Check(CleanUrlText(request.m_url));
        const std::string prefix = std::string(kDirectory) + "/";
        Check(request.m_targetPath.compare(0, prefix.size(), prefix) == 0);
        Check(ipcam::IsPlainFileName(request.m_targetPath.substr(prefix.size())));
        if (open.size() < 64)
            open.push_back(request.m_completion);
    }
    void Cancel() override {}
    uint64_t GetFileSize(const boost::filesystem::path&) override { return 0; }
    std::deque<std::function<void(int)>> open;
};

class CSink : public ipcam::IRimvaultEventSink
{
public:
    bool RegisterDevice(uint32_t, uint32_t) override { return true; }
    void OnDiskSpaceReserved(const boost::uuids::uuid&, std::string, std::string) override {}
    void OnDiskSpaceRefused(const boost::uuids::uuid&) override {}
    void OnDeviceDeleted(uint32_t, uint32_t) override {}
    void OnDeviceDisabled(uint32_t) override {}
    void OnDeviceConnectionChanged(const RimvaultDeviceKey&, int, int64_t) override {}
    void RequestDiskSpace(const boost::uuids::uuid&, uint32_t gigabytes) override { Check(gigabytes >= 1); }
    void OnRecordingDownloaded(const std::shared_ptr<ipcam::SRetrieveOperation>&,
                               const SRecordingConversionRequest& request) override
    {
        Check(!stopped);
        conversion = request.m_completion;
    }
    void OnOperationCompleted(const std::shared_ptr<ipcam::SRetrieveOperation>& op) override
    {
        Check(op->m_state == RimvaultOperationState::Running && !stopped);
        op->m_state = RimvaultOperationState::Queued;
    }
    void OnOperationFailed(const std::shared_ptr<ipcam::SRetrieveOperation>& op, const std::string&, int) override
    {
        Check(op->m_state == RimvaultOperationState::Running);
        op->m_state = RimvaultOperationState::RetryWait;
    }
    bool IsDeviceRegistered(uint32_t) override { return false; }

    bool stopped = false;
    std::function<void(ipcam::PsConvertResult)> conversion;
};

long Number(const std::string& text, long max)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value < 0 ? 0 : value > max ? max : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CManualClock clock;
    CQueue queue;
    CDownloader downloader;
    CSink sink;
    auto protocol = std::make_shared<kalo3::CStorageKalo3Protocol>(
        3, SHttpCredentials("u", "p"), &sink, &queue, [](LogLevel, const char*) {}, &downloader, &clock, 0x460000);
    auto op = std::make_shared<ipcam::SRetrieveOperation>();
    op->m_deviceId = 3;
    op->m_gapStartNs = 1704067200LL * 1000000000LL;
    op->m_gapEndNs = op->m_gapStartNs + 3600LL * 1000000000LL;
    op->m_downloadDirectory = kDirectory;
    int64_t gapStart = op->m_gapStartNs;

    size_t pos = input.find('@');
    int records = 0;
    while (pos != std::string::npos && pos + 1 < input.size() && records++ < 200)
    {
        const char letter = input[pos + 1];
        size_t next = input.find("\n@", pos + 2);
        const std::string payload = input.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next == std::string::npos ? next : next + 1;
        switch (letter)
        {
        case 'S':
            protocol->Start(static_cast<int>(1 + Number(payload, 3)));
            break;
        case 'Q':
        case 'F':
            if (!queue.open.empty())
            {
                SRequest request = queue.open.front();
                queue.open.pop_front();
                if (letter == 'Q')
                {
                    std::string body = payload;
                    body.push_back('\0');
                    request.handler(body.data(), static_cast<unsigned>(body.size()));
                }
                else if (request.hook)
                {
                    bool retry = true;
                    request.hook(retry, static_cast<unsigned short>(Number(payload, 65535)), "", 0);
                }
            }
            break;
        case 'R':
            if (!sink.stopped)
            {
                op->m_state = RimvaultOperationState::Running;
                protocol->StartRetrieve(op);
            }
            break;
        case 'N':
            if (!sink.stopped)
                protocol->DownloadNext(op);
            break;
        case 'D':
            if (!downloader.open.empty())
            {
                std::function<void(int)> completion = downloader.open.front();
                downloader.open.pop_front();
                if (completion)
                    completion(static_cast<int>(Number(payload, 1000)) - 10);
            }
            break;
        case 'C':
            if (sink.conversion)
                sink.conversion(static_cast<ipcam::PsConvertResult>(Number(payload, 100)));
            break;
        case 'T':
            clock.now += Number(payload, 120000) * 1000000;
            clock.RunAllDue();
            break;
        case 'L':
            protocol->OnConnectionLost();
            break;
        case 'X':
            protocol->Stop();
            sink.stopped = true;
            break;
        default:
            break;
        }
        Check(op->m_gapStartNs >= gapStart);
        gapStart = op->m_gapStartNs;
    }
    protocol->Stop();
    return 0;
}
