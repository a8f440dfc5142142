#pragma once
// Doubles around the gap-operation manager and the camera-card protocol: a
// host service and a persistence object that keep what they are given, a
// plug-in with a table of devices, devices that note the manager's calls,
// and a camera-card protocol's view of the device queue and downloader that
// the test answers itself. Every timed step runs on a manual clock.

#include "foundation/sched/ManualClockExecutor.h"
#include "recordings/RimvaultTypes.h"

#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rvtest
{

constexpr uint32_t kPluginType = 0x460000u;
constexpr int64_t kSecond = 1000000000LL;

inline std::string Id(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

class CHost : public IRimvaultHost
{
public:
    void ReserveDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes) override
    {
        calls.push_back("reserve " + Id(id) + " " + std::to_string(gigabytes));
    }
    void ReleaseDiskSpace(const boost::uuids::uuid& id, const char* reason) override
    {
        calls.push_back("release " + Id(id) + " " + reason);
    }
    void ConvertRecording(const SRecordingConversionRequest& request) override
    {
        conversions.push_back(request);
        calls.push_back("convert " + request.m_filePath);
    }
    void LogInfo(const char* text) override { info.push_back(text); }
    void LogError(const char* text) override { errors.push_back(text); }
    void OnAllOperationsCompleted() override { calls.push_back("all completed"); }

    // Calls other than the log lines, in order.
    std::vector<std::string> calls;
    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<SRecordingConversionRequest> conversions;
};

class CPersistence : public IRimvaultPersistence
{
public:
    void Save(std::vector<RimvaultDisconnectRecord>& records,
              std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) override
    {
        ++saves;
        if (failSave)
            throw std::runtime_error("disk full");
        storedRecords = records;
        storedOperations.clear();
        for (const auto& op : operations)
            storedOperations.push_back(std::make_shared<ipcam::SRetrieveOperation>(*op));
    }
    void Load(std::vector<RimvaultDisconnectRecord>& records,
              std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) override
    {
        records = storedRecords;
        for (const auto& op : storedOperations)
            operations.push_back(op ? std::make_shared<ipcam::SRetrieveOperation>(*op) : nullptr);
        if (failLoad)
            throw std::runtime_error("unreadable");
    }
    std::chrono::system_clock::time_point GetCurrentTime() override
    {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nowNs)));
    }

    int saves = 0;
    bool failSave = false;
    bool failLoad = false;
    int64_t nowNs = 1700000000 * kSecond;
    std::vector<RimvaultDisconnectRecord> storedRecords;
    std::vector<std::shared_ptr<ipcam::SRetrieveOperation>> storedOperations;
};

class CDeviceDouble : public ipcam::IRimvaultDevice
{
public:
    explicit CDeviceDouble(uint32_t id) : m_id(id) {}
    uint32_t GetDeviceId() const override { return m_id; }
    void StartRetrieve(std::shared_ptr<ipcam::SRetrieveOperation> op) override
    {
        started.push_back(op);
        calls.push_back("start " + Id(op->m_id));
    }
    void DownloadNext(std::shared_ptr<ipcam::SRetrieveOperation> op) override
    {
        calls.push_back("download " + Id(op->m_id));
    }
    void LogInfo(const char* text) override { logs.push_back("25 " + std::string(text)); }
    void LogError(const char* text) override { logs.push_back("75 " + std::string(text)); }
    void Log(int level, const char* text) override { logs.push_back(std::to_string(level) + " " + text); }
    bool IsDisabled() const override { return disabled; }

    uint32_t m_id;
    bool disabled = false;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::vector<std::shared_ptr<ipcam::SRetrieveOperation>> started;
};

class CPlugIn : public ipcam::IRimvaultPlugIn
{
public:
    uint32_t GetPluginType() override { return kPluginType; }
    const char* GetConfigFileName() override { return "corvane3.xml"; }
    ipcam::IRimvaultDevice* GetDevice(uint32_t number) override
    {
        auto it = devices.find(number);
        return it == devices.end() ? nullptr : it->second.get();
    }
    void OnDiskSpaceReserved(const boost::uuids::uuid&, const std::string&, const std::string&) override {}
    void OnDiskSpaceRefused(const boost::uuids::uuid&) override {}

    CDeviceDouble& Add(uint32_t number)
    {
        devices[number].reset(new CDeviceDouble(number));
        return *devices[number];
    }

    std::map<uint32_t, std::unique_ptr<CDeviceDouble>> devices;
};

inline RimvaultDeviceKey Key(uint32_t device)
{
    RimvaultDeviceKey key;
    key.m_deviceId = device;
    key.m_pluginType = kPluginType;
    return key;
}

} // namespace rvtest
