#pragma once
// The one object behind the exports: it owns the camera devices (numbers
// 1..255), the HTTP request executor and the analytics configuration,
// receives the host's requests through its message queue, and runs the
// processing loop on the host's Read thread: host messages, HTTP transfers,
// the delayed executor's posted calls and timed tasks, every device's
// sockets and ticks, and the description whenever something changed.

#include "foundation/http/IHttpRequestExecutor.h"
#include "foundation/pt/MsgQueue.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DescriptorSet.h"
#include "foundation/util/WakeDescriptor.h"
#include "plugin/DescriptionParts.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TiXmlDocument;
class TiXmlElement;
class ipDevice;
class ipPluginInstance;
class CAnalyticsConfiguration;
class CRuleKeyCollisionCheck;

// What the manager runs on. Every empty field takes the module's own: the
// plug-in object, the process's delayed executor, the libcurl request
// executor, a real wait on the manager's wake descriptor and the real UTC
// clock. Tests replace them (the steady clock of the whole loop is the
// delayed executor's Now()).
struct SManagerServices
{
    ipPluginInstance* m_plugin = nullptr;
    ipcam::IDelayedExecution* m_executor = nullptr;
    std::function<std::unique_ptr<ipcam::IHttpRequestExecutor>()> m_createRequestExecutor;
    // The wait of a pass without descriptors: until the host queues a
    // message or the time is up.
    std::function<void(uint32_t milliseconds)> m_idleWaitMs;
    std::function<int64_t()> m_wallClockMs; // milliseconds since 1970, UTC
};

class ipManager : public pt::msgqueue
{
public:
    static constexpr std::size_t kQueueLimit = 5000;
    // Device numbers 1..255: the address word's device field is 8 bits.
    static constexpr uint32_t kMaxDeviceNumber = 255;
    static constexpr int64_t kLongPassNs = 32000000;        // 32 ms of work
    static constexpr int64_t kStatisticsIntervalNs = 60000000000LL;
    static constexpr int64_t kForcedStatisticsNs = 3600000000000LL;
    static constexpr int64_t kFullRunIntervalNs = 999999999;
    // Descriptors of the host and the module itself, and the least a camera
    // of this family takes: its API connection, its event stream, its
    // continuous analytics stream and one RTSP connection.
    static constexpr uint64_t kOwnDescriptors = 32;
    static constexpr uint64_t kLeastDescriptorsPerCamera = 4;
    // Longest wait of a pass, in select() or without descriptors.
    static constexpr uint32_t kLongestWaitMs = 1000;

    ipManager();
    explicit ipManager(const SManagerServices& services);
    ~ipManager() override;

    ipManager(const ipManager&) = delete;
    ipManager& operator=(const ipManager&) = delete;

    // Open: announcement, stored configuration, description.
    void Start();
    // Close: raises the stop flag (never cleared).
    void Stop();
    bool IsStopped() const { return m_stop.load(); }
    // Read: the processing loop, until the stop flag is seen.
    void Run();
    // One pass of the loop; returns the time spent waiting (ns): in select(),
    // or on the wake descriptor on the road without descriptors.
    int64_t PollOnce();
    // The longest the pass may wait (ms): until the next stored task is due
    // (0 when one is due, rounded up to whole milliseconds), or libcurl's
    // wish when that is shorter, and never above kLongestWaitMs.
    uint32_t WaitTimeoutMs();
    // Always in the read set of the wait; made readable by every message
    // posted and by Stop.
    int WakeFd() const { return m_wake.Fd(); }

    // The queue's handler, run on the loop thread.
    void HandleMessage(pt::message& msg) override;

protected:
    // Wakes the loop's wait (any thread).
    void OnPosted() override;

public:

    // Null for 0, numbers above 255 and numbers without a device.
    ipDevice* GetDevice(uint32_t number) const;
    std::size_t GetDeviceCount() const;
    void RouteToDevice(const void* data, uint32_t length, uint32_t address);
    ipcam::IHttpRequestExecutor* GetRequestExecutor() { return m_requestExecutor.get(); }
    const CAnalyticsConfiguration* GetAnalyticsConfiguration() const { return m_analytics.get(); }
    const CDescriptionParts& GetDescriptionParts() const { return m_description; }

    void ApplyConfig(TiXmlDocument& document, bool fromFile);
    void ApplyWriteDocument(TiXmlDocument& document);
    void SendModules();
    void SendDevices();

    // Error log of the request executor: the text at level 75, never a format.
    static void LogAtWarning(const char* text);

private:
    // The steps of ApplyConfig. The device steps return true when the
    // description changed.
    bool ApplyDevicesXml(TiXmlElement& root, bool fromFile);
    bool ApplyDeviceElement(TiXmlElement& element, bool fromFile);
    void ApplyGlobalsXml(TiXmlElement& root);
    void LoadStoredAnalytics(TiXmlElement& root);
    bool ApplyRuleSettingsXml(TiXmlElement& root);
    // The rules of one host Input element (device number 0: none applies).
    bool ApplyInputRuleSettings(const TiXmlElement& input, int64_t deviceNumber, CRuleKeyCollisionCheck& collisions);
    // OSD styles and EnableEventMeta of one host rule, given to every device.
    bool ApplyRuleSettings(uint32_t key, const TiXmlElement& rule);

    void LoadStoredConfiguration();
    void KeepDamagedConfiguration(const char* name, const char* reason);
    void ResetAnalyticsConfiguration();
    void FollowDeviceCount(std::size_t count);
    // Says once, at level 100, when the process's soft descriptor limit is
    // below what the configured cameras need.
    void CheckDescriptorLimit(std::size_t devices);
    static int CheckDescriptor(int highest);
    // The road without descriptors; returns the time waited (ns).
    int64_t IdleWait();
    // The messages that woke the wait, handled in the pass they woke.
    void HandleWake();
    void DeleteDevice(uint32_t number);

    ipPluginInstance* m_plugin;
    ipcam::IDelayedExecution* m_executor;
    ipcam::CWakeDescriptor m_wake;
    // The pass's read, write and exception sets, and what the last wait
    // found ready in them (for the request executor's next Perform).
    CDescriptorSet m_sets[3];
    CDescriptorSet m_ready[3];
    std::function<void(uint32_t)> m_idleWaitMs;
    std::function<int64_t()> m_wallClockMs;

    std::unique_ptr<ipcam::IHttpRequestExecutor> m_requestExecutor;
    std::atomic<bool> m_stop{false};
    std::array<ipDevice*, kMaxDeviceNumber> m_devices{};
    bool m_deviceSeen = false;
    std::unique_ptr<CAnalyticsConfiguration> m_analytics;
    int64_t m_lastFullRun = 0;
    // The last pass ended in an exception: the next wait is not cut short by
    // due tasks (one that raises is tried again after the longest wait, not
    // in a spin).
    bool m_lastPassFailed = false;
    bool m_descriptorLimitTold = false;
    // Device count the executors' limits were last set for; their own
    // defaults stand for no device.
    int64_t m_limitDeviceCount = 0;
    // Set when a damaged stored file could not be moved aside: nothing may
    // overwrite it in this run.
    bool m_saveBlocked = false;
    // The description: its parts, its two printed forms (kept to reuse
    // their storage) and the text the file was last written with.
    CDescriptionParts m_description;
    std::string m_hostText;
    std::string m_fileText;
    std::string m_savedText;
};
