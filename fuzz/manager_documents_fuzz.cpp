// The host's documents into the manager, and the cameras' replies to what
// the devices then ask: configuration documents (devices with their inputs,
// streams, PTZ, audio and trigger settings, globals, analytics) and write
// documents (PTZ commands, output alarms, web-service settings, disk
// reservations) through ipManager::HandleMessage into the real camera
// devices, their inputs (discovery of streams, image sources and audio) and
// stream contexts, with the camera's answers to every request in between.
// No socket is opened: the HTTP channels are the harness's and the RTSP
// side never starts (no loop pass runs the devices' descriptors).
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
// parses as XML (read byte for byte, as the stored copy is read back); no log line holds the camera password; once the manager is
// gone no timed task of it or its devices stays behind.

#include <unistd.h>

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceEnvironment.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/http/IHttpRequestExecutor.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"
#include "plugin/ipManager.h"

namespace
{

constexpr int kMaxRecords = 48;
constexpr int kAnswersPerDrain = 8;
const char kPassword[] = "Mq4uzzDocsPw";

void Check(bool condition, const char* what, const std::string& detail = std::string())
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.substr(0, 300).c_str());
        std::abort();
    }
}

// A plain loop: a library search would hand the password to the fuzzer's
// comparison tracing.
bool HoldsPassword(const char* text, std::size_t length)
{
    const std::size_t n = sizeof kPassword - 1;
    for (std::size_t i = 0; i + n <= length; ++i)
    {
        std::size_t k = 0;
        while (k < n && text[i + k] == kPassword[k])
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

bool g_inputHoldsPassword = false;
// MFUZZ_TRACE set: every camera request goes to stderr (to follow one
// input, or to write a seed).
const bool g_trace = std::getenv("MFUZZ_TRACE") != nullptr;

extern "C" void CheckHostRecord(SHostRecord* record, int)
{
    if (record == nullptr || record->m_data == nullptr || record->m_length == 0)
        return;
    const char* text = static_cast<const char*>(record->m_data);
    if (record->m_command == HostCommandLogText && !g_inputHoldsPassword)
        Check(!HoldsPassword(text, strnlen(text, record->m_length)), "password in a log line", text);
    if (record->m_command == HostCommandDescriptionDocument)
    {
        // Read as the module reads its stored copy (byte for byte).
        TiXmlDocument document;
        document.Parse(std::string(text, strnlen(text, record->m_length)).c_str(), nullptr, TIXML_ENCODING_LEGACY);
        if (document.Error() && g_trace)
            std::fprintf(stderr, "%s at row %d col %d:\n%s\n", document.ErrorDesc(), document.ErrorRow(),
                         document.ErrorCol(), text);
        Check(!document.Error(), "description document does not parse", text);
    }
}

class FuzzExecutor : public ipcam::CDelayedExecutor
{
public:
    int64_t Now() const override { return m_now; }
    void AdvanceMs(int64_t ms) { m_now += ms * 1000000; }

private:
    int64_t m_now = 1000000000;
};

class NoTransfers : public ipcam::IHttpRequestExecutor
{
public:
    bool Perform() override { return false; }
    int FdSet(fd_set*, fd_set*, fd_set*) override { return -1; }
    bool Process() override { return false; }
    void SetLimits(uint32_t, uint32_t) override {}
    void GetStatistics(ipcam::SRequestExecutorStats&) override {}
};

struct SInFlight
{
    ipcam::HttpDataHandler data;
    ipcam::HttpErrorHandler error;
};

class FuzzChannel;
std::deque<FuzzChannel*>& InFlight()
{
    static std::deque<FuzzChannel*>* channels = new std::deque<FuzzChannel*>;
    return *channels;
}

void CheckRequestUrl(const std::string& url)
{
    const std::size_t scheme = url.find("//");
    const std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 2);
    const std::string path = slash == std::string::npos ? url : url.substr(slash + 1);
    Check(path.compare(0, 5, "Kalo/") == 0, "request outside Kalo/", path);
    for (const char c : path)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        Check(u > 0x20 && u != 0x7F, "space or control character in a request URL", path);
    }
}

// One camera's channel: the request in flight waits for the input.
class FuzzChannel : public ipcam::IHttpChannel
{
public:
    ~FuzzChannel() override { Forget(); }
    void SetOption(int, bool) override {}
    void SetCredential(int, const std::string&) override {}
    void StartRequest(const std::string& url, unsigned, unsigned, ipcam::HttpSetupFunction setup,
                      ipcam::HttpHeaderLineHandler, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        CheckRequestUrl(url);
        if (g_trace)
            std::fprintf(stderr, "request %s\n", url.c_str());
        if (setup)
            setup(nullptr);
        Forget();
        m_current.reset(new SInFlight{data, error});
        InFlight().push_back(this);
    }
    void Cancel() override
    {
        m_current.reset();
        Forget();
    }
    unsigned GetReadPauseCode() override { return 0x10000001; }
    void Resume() override {}
    const std::string& GetLocalAddress() override { return m_local; }
    bool WasRedirected() override { return false; }
    bool IsRetriableError(unsigned short code) override { return code == 7 || code == 28 || code == 35; }
    boost::shared_ptr<ipcam::IPutData> CreatePutData() override { return {}; }
    boost::shared_ptr<ipcam::IPostData> CreatePostData() override { return {}; }
    boost::shared_ptr<ipcam::IHttpHeaders> CreateHeaders(const std::vector<std::string>&) override { return {}; }
    bool OnComplete(CURLcode) override { return false; }

    void Reply(const std::string& body)
    {
        std::unique_ptr<SInFlight> request = std::move(m_current);
        Forget();
        if (!request)
            return;
        std::string copy = body;
        copy.push_back('\0');
        request->data(copy.data(), static_cast<unsigned>(copy.size()));
    }
    void Fail(unsigned short status)
    {
        std::unique_ptr<SInFlight> request = std::move(m_current);
        Forget();
        if (request && request->error)
            request->error(status, "", 1);
    }

private:
    void Forget()
    {
        std::deque<FuzzChannel*>& all = InFlight();
        for (auto it = all.begin(); it != all.end();)
            it = *it == this ? all.erase(it) : it + 1;
    }
    std::unique_ptr<SInFlight> m_current;
    std::string m_local = "10.1.2.3";
};

struct SGlobals
{
    FuzzExecutor executor;
};

SGlobals& Globals()
{
    static SGlobals* globals = new SGlobals;
    return *globals;
}

void Pump()
{
    FuzzExecutor& executor = Globals().executor;
    for (int i = 0; i < 50; ++i)
    {
        const bool posted = executor.RunPosted();
        executor.RunAllDue();
        if (!posted && (!executor.HasPending() || !InFlight().empty()))
            break;
    }
}

struct SRecord
{
    char op;
    std::string payload;
};

std::vector<SRecord> SplitRecords(const char* text, std::size_t size)
{
    std::vector<SRecord> records;
    std::size_t i = 0;
    while (i < size && records.size() < static_cast<std::size_t>(kMaxRecords))
    {
        if (text[i] != '@' || (i > 0 && text[i - 1] != '\n') || i + 1 >= size)
        {
            ++i;
            continue;
        }
        SRecord record;
        record.op = text[i + 1];
        std::size_t start = i + 2;
        if (start < size && text[start] == '\n')
            ++start;
        std::size_t end = start;
        while (end < size && !(text[end] == '\n' && end + 1 < size && text[end + 1] == '@'))
            ++end;
        record.payload.assign(text + start, end - start);
        records.push_back(std::move(record));
        i = end;
    }
    return records;
}

std::string WithPassword(const std::string& text)
{
    std::string out;
    std::size_t from = 0;
    for (;;)
    {
        const std::size_t at = text.find("$PW", from);
        out += text.substr(from, at - from);
        if (at == std::string::npos)
            return out;
        out += kPassword;
        from = at + 3;
    }
}

void Post(ipManager& manager, int id, const std::string& text)
{
    Msg message(id, text.data(), static_cast<uint32_t>(text.size()), 0);
    manager.HandleMessage(message);
}

bool AnswerOne(const std::string& body)
{
    Pump();
    if (InFlight().empty())
        return false;
    InFlight().front()->Reply(body);
    Pump();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The manager keeps its description in the working directory.
    char dir[] = "/tmp/c3-manager-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        std::abort();
    SetHostCallback(&CheckHostRecord);
    InstallHostLogSink();
    SDeviceEnvironment& env = DeviceEnvironment();
    env.executor = &Globals().executor;
    env.pinStorePath = std::string(dir) + "/pins.xml";
    env.channelFactory = [](const SHttpCredentials&) { return new FuzzChannel; };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size);
    if (records.empty())
        return 0;
    g_inputHoldsPassword = HoldsPassword(reinterpret_cast<const char*>(data), size);
    FuzzExecutor& executor = Globals().executor;
    int64_t seconds = 1700000000;
    {
        SManagerServices services;
        services.m_executor = &executor;
        services.m_createRequestExecutor = []() { return std::unique_ptr<ipcam::IHttpRequestExecutor>(new NoTransfers); };
        services.m_sleepMs = [](uint32_t) {};
        services.m_wallClockMs = [&seconds]() { return seconds * 1000; };
        ipManager manager(services);
        // The host's settings the devices read (the manager's own plug-in
        // object installs the input factory).
        DeviceEnvironment().ntpAddress = []() { return std::string(); };
        DeviceEnvironment().secondsPerConnect = []() { return 300; };
        for (const SRecord& record : records)
        {
            switch (record.op)
            {
            case 'C': Post(manager, MsgConfiguration, WithPassword(record.payload)); break;
            case 'W': Post(manager, MsgWriteData, WithPassword(record.payload)); break;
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
    // Whatever the devices left behind runs and finds nothing of them.
    executor.RunPosted();
    for (int i = 0; i < 4 && executor.HasPending(); ++i)
    {
        executor.AdvanceMs(INT64_C(24) * 3600 * 1000);
        executor.RunPosted();
        executor.RunAllDue();
    }
    Check(!executor.HasPending(), "delayed tasks outlive the manager");
    Check(InFlight().empty(), "requests outlive their channels");
    return 0;
}
