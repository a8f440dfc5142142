/*
 * Lets a test drive an ipManager without cameras or real waiting and inspect what it did.
 * SManagerRig hands the manager a plug-in object, an executor, a factory for the request executor,
 * and callbacks for idle waits and wall time, so control comes back to test code at each of these
 * points. Devices made by the plug-in note their calls in a journal the plug-in owns, while host
 * records are copied into a locked list. Tests script the doubles through public fields, run the
 * manager, then read the recorded fields. The plug-in, its journal and the executor must outlive
 * the manager.
 */
#pragma once
// Test doubles around the manager: a capture of every host record, a
// plug-in object with scripted descriptors and select(), a camera device
// that records what the manager asks of it, a delayed executor on a fake
// clock and a request executor without transfers.

#include "events/analytics/AnalyticRules.h"
#include "foundation/util/DescriptorSet.h"
#include "foundation/http/IHttpRequestExecutor.h"
#include "foundation/sched/DelayedExecutor.h"
#include "plugin/RimvaultPlugIn.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/ipDevice.h"
#include "plugin/ipManager.h"
#include "plugin/ipPluginInstance.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace c3test
{

// One host record as the host copies it during the callback.
struct SCapturedRecord
{
    // A bytewise copy, so its m_data still holds the sender's pointer; read the bytes from data
    // instead.
    SHostRecord record;
    std::string data; // the bytes the record pointed to (length bytes)
    int level() const { return record.m_payload.m_log.m_level; }
    // For log text, c_str() cuts the result at the first NUL; other commands return the bytes
    // unchanged, embedded NULs included.
    std::string text() const // log text without its NUL
    {
        return record.m_command == HostCommandLogText && !data.empty()
                   ? std::string(data.c_str())
                   : data;
    }
};

// The callback is a plain function pointer without a context argument, so it finds its object
// through one static pointer. Keep only one capture alive at a time: a second would take over the
// records, and destroying either one uninstalls the callback.
class CHostCapture
{
public:
    CHostCapture()
    {
        // The pointer is set before the callback is installed, so the first record already finds
        // its object; the destructor undoes this in the opposite order.
        Instance() = this;
        SetHostCallback(&CHostCapture::Callback);
        InstallHostLogSink();
    }
    ~CHostCapture()
    {
        SetHostCallback(nullptr);
        SetLogSink(nullptr);
        Instance() = nullptr;
    }
    // Returns a copy made under the lock, so callers can loop over it while further records
    // arrive. The filters below all build on this snapshot.
    std::vector<SCapturedRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }
    std::vector<SCapturedRecord> WithCommand(uint32_t command)
    {
        std::vector<SCapturedRecord> out;
        for (const SCapturedRecord& r : Records())
            if (r.record.m_command == command)
                out.push_back(r);
        return out;
    }
    // A negative level selects logs of every level; Logs(2) keeps only those whose level is
    // exactly 2.
    std::vector<std::string> Logs(int level = -1)
    {
        std::vector<std::string> out;
        for (const SCapturedRecord& r : WithCommand(HostCommandLogText))
            if (level < 0 || r.level() == level)
                out.push_back(r.text());
        return out;
    }
    bool HasLog(const std::string& text, int level = -1)
    {
        for (const std::string& line : Logs(level))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::size_t Descriptions() { return WithCommand(HostCommandDescriptionDocument).size(); }

private:
    static CHostCapture*& Instance()
    {
        static CHostCapture* instance = nullptr;
        return instance;
    }
    static void Callback(SHostRecord* record, int)
    {
        CHostCapture* self = Instance();
        if (self == nullptr || record == nullptr)
            return;
        // The copy is complete before the lock is taken, so the lock covers only the append. A
        // null pointer or zero length leaves data empty.
        SCapturedRecord copy;
        std::memcpy(&copy.record, record, sizeof(SHostRecord));
        if (record->m_data != nullptr && record->m_length > 0)
            copy.data.assign(static_cast<const char*>(record->m_data), record->m_length);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_records.push_back(copy);
    }
    std::mutex m_mutex;
    std::vector<SCapturedRecord> m_records;
};

// The delayed executor on a clock the test moves.
class CFakeClockExecutor : public ipcam::CDelayedExecutor
{
public:
    int64_t Now() const override { return m_now; }
    // Only moves the time that Now() reports; it runs no tasks itself.
    void Advance(int64_t ns) { m_now += ns; }
    // Notes the call and still forwards it, so the base class works with the limits the manager
    // asked for.
    void SetLimits(uint32_t first, uint32_t taskLimit) override
    {
        m_limitCalls.push_back({first, taskLimit});
        ipcam::CDelayedExecutor::SetLimits(first, taskLimit);
    }
    int64_t m_now = 10000000000LL; // 10 s
    std::vector<std::pair<uint32_t, uint32_t>> m_limitCalls;
};

class CFakeRequestExecutor : public ipcam::IHttpRequestExecutor
{
public:
    bool Perform(const CDescriptorSet*, const CDescriptorSet*, const CDescriptorSet*) override { return false; }
    int FdSet(CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) override { return m_fd; }
    bool Process() override { return Perform(nullptr, nullptr, nullptr); }
    long GetTimeoutMs() override { return m_timeoutMs; }
    void SetLimits(uint32_t initialSlots, uint32_t maxSlots) override
    {
        m_limitCalls->push_back({initialSlots, maxSlots});
    }
    void GetStatistics(ipcam::SRequestExecutorStats& out) override
    {
        // Clears the whole structure first, so fields not set here read as zero.
        std::memset(&out, 0, sizeof(out));
        out.size = 64;
        out.limit = 4096;
    }
    int m_fd = -1;
    long m_timeoutMs = -1; // libcurl's wish as the executor reports it
    // Shared so that a test can keep reading the list after the executor, which the manager takes
    // over, has been destroyed.
    std::shared_ptr<std::vector<std::pair<uint32_t, uint32_t>>> m_limitCalls =
        std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
};

class CTestDevice;

// What every test device reports, kept outside the devices so that it
// survives their deletion.
struct SDeviceJournal
{
    std::vector<std::string> calls; // "create 3", "apply 3 full", "delete 3", ...
    // Non-owning pointers; a device enters itself on construction and leaves on destruction.
    std::map<uint32_t, CTestDevice*> live;
};

// Holds a reference to the journal and writes to it even from its destructor, so the journal must
// outlive the device.
class CTestDevice : public ipDevice
{
public:
    CTestDevice(uint32_t number, SDeviceJournal& journal) : m_number(number), m_journal(journal)
    {
        m_journal.live[number] = this;
        Note("create");
    }
    ~CTestDevice() override
    {
        m_journal.live.erase(m_number);
        Note("delete");
    }
    // The descriptor added and the one returned can differ: with m_fd 5 and m_reportedFd 9, 5 goes
    // into the set and 9 is returned. With both at -1, nothing is added and -1 is returned.
    int FdSet(CDescriptorSet* read, CDescriptorSet*, CDescriptorSet*) override
    {
        if (m_fd >= 0)
            FdSetAdd(m_fd, read);
        return m_reportedFd >= 0 ? m_reportedFd : m_fd;
    }
    bool Perform(const CDescriptorSet* read, const CDescriptorSet*, const CDescriptorSet*) override
    {
        // The counter and readiness are recorded before the possible throw, so a failing call is
        // counted too.
        ++m_performs;
        m_sawReady = FdIsSet(m_fd, read);
        // Counts down the failures still to come: a value of 2 makes the next two calls throw and
        // the third return normally.
        if (m_throwInPerform > 0)
        {
            --m_throwInPerform;
            throw std::runtime_error("device fault");
        }
        return m_performChanges;
    }
    void Tick(int64_t seconds, uint16_t milliseconds) override
    {
        ++m_ticks;
        // Joins both parts into milliseconds: 1700000000 s and 123 ms give 1700000000123.
        m_lastTick = seconds * 1000 + milliseconds;
    }
    void BuildDeviceXml(TiXmlElement* devices) override
    {
        TiXmlElement device("Device");
        device.SetAttribute("Number", static_cast<int>(m_number));
        device.SetAttribute("ipAddress", m_address);
        // TinyXML's InsertEndChild stores a clone, so the local element may go out of scope here.
        devices->InsertEndChild(device);
    }
    bool ApplyDeviceXml(const TiXmlElement* device, bool full) override
    {
        // A document without the attribute keeps the address from before, as a partial update
        // needs.
        const char* address = device->Attribute("ipAddress");
        if (address != nullptr)
            m_address = address;
        m_lastFull = full;
        Note(full ? "apply full" : "apply delta");
        return m_applyChanges;
    }
    void ApplyCommandXml(const TiXmlElement*) override { Note("command"); }
    void ApplyWebServicesXml(const TiXmlElement*) override { Note("webservices"); }
    void AppendAnalyticRules(SAnalyticsDocument&) override {}
    void SetDeviceRuleList(const std::vector<SAnalyticRule>& rules,
                           const CAnalyticsConfiguration* configuration) override
    {
        m_ruleListCalls++;
        // The rules are copied but the configuration is kept as a bare pointer, so follow it only
        // while the caller's object exists.
        m_rules = rules;
        m_configuration = configuration;
    }
    bool SetRuleOsd(uint32_t key, const std::vector<SAnalyticOsd>& osd) override
    {
        m_osd[key] = osd;
        return true;
    }
    bool SetRuleEventMeta(uint32_t key, bool enable) override
    {
        m_eventMeta[key] = enable;
        return true;
    }
    void OnHostData(const uint8_t* data, uint32_t length, uint8_t subAddress) override
    {
        // Throws before anything is stored, so a failed delivery leaves the earlier data in place
        // and adds no journal entry.
        if (m_hostDataFails)
            throw std::bad_alloc();
        m_hostData.assign(reinterpret_cast<const char*>(data), length);
        m_hostSub = subAddress;
        Note("data");
    }
    void SetNTPAddress() override { Note("ntp"); }

    // The number goes last: Note("apply full") on device 3 adds "apply full 3".
    void Note(const char* what) { m_journal.calls.push_back(std::string(what) + " " + std::to_string(m_number)); }

    uint32_t m_number;
    SDeviceJournal& m_journal;
    std::string m_address;
    int m_fd = -1;
    int m_reportedFd = -1;
    int m_throwInPerform = 0;
    bool m_performChanges = false;
    bool m_applyChanges = true;
    bool m_lastFull = false;
    int m_performs = 0;
    bool m_sawReady = false; // m_fd was ready in the last Perform
    int m_ticks = 0;
    int64_t m_lastTick = 0;
    int m_ruleListCalls = 0;
    std::vector<SAnalyticRule> m_rules;
    const CAnalyticsConfiguration* m_configuration = nullptr;
    std::map<uint32_t, std::vector<SAnalyticOsd>> m_osd;
    std::map<uint32_t, bool> m_eventMeta;
    std::string m_hostData;
    // Wider than the 8-bit sub-address, so -1 can mean that no data has arrived yet.
    int m_hostSub = -1;
    bool m_hostDataFails = false;
};

// A plug-in object for the manager under test: identity of the module, a
// configuration file of the test's choice, the test device factory and a
// scripted select().
class CTestPlugin : public ipPluginInstance, public ipcam::IRimvaultPlugIn
{
public:
    uint32_t GetPluginId() override { return kHostPluginId; }
    const char* GetModuleName() override { return "corvane3PI"; }
    const char* GetDescription() override { return "Corvane3"; }
    const char* GetConfigFileName() override { return m_configFile.c_str(); }
    uint32_t GetLoadWord3() override { return 0x1000068u; }
    uint32_t GetLoadWord4() override { return 0x3000080u; }
    uint32_t GetLoadWord6() override { return m_loadWord6; }
    // Returns a new object that the caller must delete, or null when m_canCreate is off, which
    // lets a test play a failed creation.
    ipDevice* CreateDevice(uint32_t number) override
    {
        if (!m_canCreate)
            return nullptr;
        return new CTestDevice(number, m_journal);
    }
    uint32_t GetDefaultPort() override { return 80; }
    const char* GetDefaultUsername() override { return "plove"; }
    const char* GetDefaultPassword() override { return "plove"; }
    int FdSet(CDescriptorSet* read, CDescriptorSet*, CDescriptorSet*) override
    {
        if (m_fd >= 0)
            FdSetAdd(m_fd, read);
        return m_fd;
    }
    int Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs) override
    {
        ++m_selects;
        // Recorded before the script runs, so a script can already see the timeout of its own
        // call.
        m_timeouts.push_back(timeoutMs);
        if (m_select)
            return m_select(nfds, read, write, except);
        // Without a script this acts like a timeout: zero ready descriptors, with the sets left as
        // they were passed.
        return 0;
    }
    void OnDeviceRemoved(uint32_t number) override { m_removed.push_back(number); }

    uint32_t GetPluginType() override { return kHostPluginId; }
    ipcam::IRimvaultDevice* GetDevice(uint32_t) override { return nullptr; }
    void OnDiskSpaceReserved(const boost::uuids::uuid& id, const std::string& tmp, const std::string& out) override
    {
        m_storage.push_back("reserved " + ToText(id) + " " + tmp + " " + out);
    }
    void OnDiskSpaceRefused(const boost::uuids::uuid& id) override
    {
        m_storage.push_back("refused " + ToText(id));
    }
    // Gives 32 lowercase hex digits without dashes. Byte 0xa7 yields index 10, 'a', for the high
    // half and 7, '7', for the low half.
    static std::string ToText(const boost::uuids::uuid& id)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint8_t byte : id)
        {
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        return out;
    }

    std::string m_configFile = "corvane3.xml";
    uint32_t m_loadWord6 = 0x2000010u;
    bool m_canCreate = true;
    int m_fd = -1;
    int m_selects = 0;
    std::vector<uint32_t> m_timeouts; // of every Select, in order
    std::function<int(int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*)> m_select;
    std::vector<uint32_t> m_removed;
    std::vector<std::string> m_storage;
    SDeviceJournal m_journal;
};

// A manager wired to the doubles above.
struct SManagerRig
{
    explicit SManagerRig(const std::string& configFile)
    {
        // Set before the manager is constructed, so the manager cannot see the default file name.
        plugin.m_configFile = configFile;
        auto requests = std::unique_ptr<CFakeRequestExecutor>(new CFakeRequestExecutor());
        // The raw pointer is taken before ownership moves on; it is valid only as long as the
        // executor itself.
        requestExecutor = requests.get();
        requestLimits = requests->m_limitCalls;
        // A unique_ptr cannot be copied; behind a shared_ptr it leaves the lambda below copyable.
        std::shared_ptr<std::unique_ptr<CFakeRequestExecutor>> holder =
            std::make_shared<std::unique_ptr<CFakeRequestExecutor>>(std::move(requests));
        SManagerServices services;
        services.m_plugin = &plugin;
        services.m_executor = &executor;
        services.m_createRequestExecutor = [holder]() -> std::unique_ptr<ipcam::IHttpRequestExecutor> {
            // Moving out empties the holder, so the factory delivers the executor once and a
            // further call would return null.
            return std::move(*holder);
        };
        // Replaces sleeping: the wait is noted and the fake clock jumps ahead by it, so 250 ms
        // become 250000000 ns at once. The lambda captures the rig's address, so the rig must stay
        // where it was built.
        services.m_idleWaitMs = [this](uint32_t ms) {
            sleeps.push_back(ms);
            // Widened before multiplying, since 5000 ms already give 5000000000 ns, more than 32
            // bits can hold.
            executor.Advance(static_cast<int64_t>(ms) * 1000000);
            if (afterSleep)
                afterSleep(ms);
        };
        // Reads wallMs on each call, so a test can change it midway; idle waits advance only the
        // executor's clock.
        services.m_wallClockMs = [this]() { return wallMs; };
        manager.reset(new ipManager(services));
    }
    // Returns null once the device has been deleted; look it up again after any step that may
    // remove devices.
    CTestDevice* Device(uint32_t n)
    {
        auto it = plugin.m_journal.live.find(n);
        return it == plugin.m_journal.live.end() ? nullptr : it->second;
    }
    // Applies a configuration document given as text (what an IOCTL carries).
    void Configure(const std::string& xml)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        manager->ApplyConfig(document, false);
    }
    // Like Configure, but takes the manager's write path; the parsed document lives only for the
    // duration of the call.
    void Write(const std::string& xml)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        manager->ApplyWriteDocument(document);
    }

    // Declared first and so destroyed last, which keeps records sent during the manager's teardown
    // captured.
    CHostCapture host;
    CTestPlugin plugin;
    CFakeClockExecutor executor;
    CFakeRequestExecutor* requestExecutor = nullptr;
    std::shared_ptr<std::vector<std::pair<uint32_t, uint32_t>>> requestLimits;
    std::vector<uint32_t> sleeps;
    // Runs after each sleep of a pass without descriptors (the clock moved on).
    std::function<void(uint32_t ms)> afterSleep;
    int64_t wallMs = 1700000000123LL;
    // Declared last and so destroyed first, while the plug-in, executor and callback state it was
    // given still exist.
    std::unique_ptr<ipManager> manager;
};

// A fresh temporary directory, removed with its files afterwards.
class CTempDir
{
public:
    // Throws std::runtime_error when the directory cannot be created. The object owns the
    // directory, so pass it by reference: destroying a copy would delete the files of the
    // original.
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadWholeFile(const std::string& name);
void WriteWholeFile(const std::string& name, const std::string& text);
// Does not follow symbolic links, so a dangling link counts as existing.
bool Exists(const std::string& name);

} // namespace c3test
