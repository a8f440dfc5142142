#pragma once
// The manager with real camera devices, for the fuzz targets of host
// documents and stored files: camera HTTP channels whose requests wait for
// the input to answer them, a request executor without transfers, the
// delayed executor on a hand-moved clock, and the checks every host record
// goes through (no password in a log line, descriptions that parse back).
// No socket is opened: the RTSP side never starts (no loop pass runs the
// devices' descriptors).

#include <unistd.h>
#include "foundation/util/DescriptorSet.h"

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
#include "fuzz_support.h"
#include "tests/support/XmlCheck.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"
#include "plugin/ipManager.h"

namespace fuzzmanager
{

using fuzzsupport::Check;
using fuzzsupport::FuzzExecutor;

constexpr char kPassword[] = "Mq4uzzDocsPw";

inline bool HoldsPassword(const char* text, std::size_t length)
{
    return fuzzsupport::Holds(text, length, kPassword);
}

inline bool g_inputHoldsPassword = false;
// Buffer-consumed records that named g_postedBuffer.
inline const void* g_postedBuffer = nullptr;
inline int g_buffersReturned = 0;
// MFUZZ_TRACE set: every camera request goes to stderr (to follow one
// input, or to write a seed).
inline const bool g_trace = std::getenv("MFUZZ_TRACE") != nullptr;

inline void CheckHostRecord(SHostRecord* record, int)
{
    if (record != nullptr && record->m_command == HostCommandBufferConsumed && record->m_data == g_postedBuffer)
        ++g_buffersReturned;
    if (record == nullptr || record->m_data == nullptr || record->m_length == 0)
        return;
    const char* text = static_cast<const char*>(record->m_data);
    if (record->m_command == HostCommandLogText && !g_inputHoldsPassword)
        Check(!HoldsPassword(text, strnlen(text, record->m_length)), "password in a log line", text);
    if (record->m_command == HostCommandDescriptionDocument || record->m_command == HostCommandEventDocument)
    {
        // What a strict XML 1.0 reader asks of the characters.
        const std::string document(text, record->m_length);
        const std::string fault = xmlcheck::Xml10CharacterFault(document);
        Check(fault.empty(), "document to the host is not XML 1.0", fault + ": " + document);
    }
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

class NoTransfers : public ipcam::IHttpRequestExecutor
{
public:
    bool Perform(const CDescriptorSet*, const CDescriptorSet*, const CDescriptorSet*) override { return false; }
    int FdSet(CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) override { return -1; }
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
inline std::deque<FuzzChannel*>& InFlight()
{
    static std::deque<FuzzChannel*>* channels = new std::deque<FuzzChannel*>;
    return *channels;
}

inline void CheckRequestUrl(const std::string& url)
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
class FuzzChannel : public fuzzsupport::FuzzHttpChannelBase
{
public:
    ~FuzzChannel() override { Forget(); }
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
};

struct SGlobals
{
    FuzzExecutor executor;
};

inline SGlobals& Globals()
{
    static SGlobals* globals = new SGlobals;
    return *globals;
}

inline void Pump()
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


inline std::string WithPassword(const std::string& text)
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

// The host's buffer comes back exactly once for every message.
inline void Post(ipManager& manager, int id, const std::string& text)
{
    Msg message(id, text.data(), static_cast<uint32_t>(text.size()), 0);
    g_postedBuffer = text.data();
    g_buffersReturned = 0;
    manager.HandleMessage(message);
    Check(g_buffersReturned == 1, "host buffer not handed back once");
    g_postedBuffer = nullptr;
}

inline bool AnswerOne(const std::string& body)
{
    Pump();
    if (InFlight().empty())
        return false;
    InFlight().front()->Reply(body);
    Pump();
    return true;
}

// The host callback, the device environment and a working directory of its
// own (the manager keeps its description there). Returns that directory.
// The directory lies below TMPDIR (tools/run-fuzzers.sh points it at the
// run's scratch directory, which goes with the run).
inline std::string InstallEnvironment()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/c3-manager-fuzz.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0)
        std::abort();
    SetHostCallback(&CheckHostRecord);
    InstallHostLogSink();
    SDeviceEnvironment& env = DeviceEnvironment();
    env.executor = &Globals().executor;
    env.pinStorePath = std::string(dir.data()) + "/pins.xml";
    env.channelFactory = [](const SHttpCredentials&) { return new FuzzChannel; };
    return dir.data();
}

// The services of a manager on the harness's executor and clock.
inline SManagerServices Services(int64_t& seconds)
{
    SManagerServices services;
    services.m_executor = &Globals().executor;
    services.m_createRequestExecutor = []() { return std::unique_ptr<ipcam::IHttpRequestExecutor>(new NoTransfers); };
    services.m_idleWaitMs = [](uint32_t) {};
    services.m_wallClockMs = [&seconds]() { return seconds * 1000; };
    return services;
}

// Runs what the manager and its devices left behind, a day at a time; none
// of it may keep coming back.
inline void CheckNothingOutlives()
{
    FuzzExecutor& executor = Globals().executor;
    executor.RunPosted();
    for (int i = 0; i < 4 && executor.HasPending(); ++i)
    {
        executor.AdvanceMs(INT64_C(24) * 3600 * 1000);
        executor.RunPosted();
        executor.RunAllDue();
    }
    Check(!executor.HasPending(), "delayed tasks outlive the manager");
    Check(InFlight().empty(), "requests outlive their channels");
}

}  // namespace fuzzmanager
