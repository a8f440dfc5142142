#pragma once
// The gap-operation manager: when a camera that lost its connection comes
// back, an operation is created for the time it was away; operations are
// started one device at a time (or up to a parallel limit), get disk space
// from the host service, hand each downloaded recording to the host service
// for conversion, count failed attempts with a retry delay per device, and
// the queue and the disconnect records are kept through the persistence
// object.
//
// Everything runs on the processing loop's thread; scheduled tasks hold a
// lifetime token of the manager, so none runs once it is gone. Nothing in
// the shipped module creates a manager.

#include "foundation/util/LivenessToken.h"
#include "recordings/RimvaultTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ipcam
{

class IDelayedExecution;

class CRimvault : public IRimvaultEventSink
{
public:
    // Most gigabytes asked of the host service in one call.
    static constexpr uint32_t kMaxReserveGigabytes = kMaxReservationGigabytes;
    // A connection-loss notice dates the loss this much earlier.
    static constexpr int64_t kLossBackdateNs = 10000000000LL;
    // Failure codes of the manager's own steps (apart from the protocol's).
    static constexpr int kRefusedDirectories = -20;
    static constexpr int kDirectoryNotCreated = -21;

    CRimvault(IRimvaultHost* host, IRimvaultPersistence* persistence, IRimvaultPlugIn* plugIn,
              IDelayedExecution* executor);
    ~CRimvault() override;

    CRimvault(const CRimvault&) = delete;
    CRimvault& operator=(const CRimvault&) = delete;

    void SetMaxAttempts(int32_t n);
    // 0 allows 65535; 1 is serial mode.
    void SetMaxParallelDevices(uint32_t n);

    // IRimvaultEventSink
    bool RegisterDevice(uint32_t pluginType, uint32_t deviceId) override;
    void OnDiskSpaceReserved(const boost::uuids::uuid& id, std::string downloadDirectory,
                             std::string outputDirectory) override;
    void OnDiskSpaceRefused(const boost::uuids::uuid& id) override;
    void OnDeviceDeleted(uint32_t pluginType, uint32_t deviceId) override;
    void OnDeviceDisabled(uint32_t deviceId) override;
    void OnDeviceConnectionChanged(const RimvaultDeviceKey& key, int state, int64_t timeNs) override;
    void RequestDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes) override;
    void OnRecordingDownloaded(const std::shared_ptr<SRetrieveOperation>& op,
                               const SRecordingConversionRequest& request) override;
    void OnOperationCompleted(const std::shared_ptr<SRetrieveOperation>& op) override;
    void OnOperationFailed(const std::shared_ptr<SRetrieveOperation>& op, const std::string& action,
                           int error) override;
    bool IsDeviceRegistered(uint32_t deviceId) override;

    // What the manager holds (for diagnostics and tests).
    const std::vector<std::shared_ptr<SRetrieveOperation>>& Operations() const { return m_operations; }
    const std::vector<RimvaultDisconnectRecord>& DisconnectRecords() const { return m_disconnectRecords; }
    bool IsRetryPending(uint32_t deviceId) const;
    bool IsQueuePassPending() const { return m_queueTimer != kNoTask; }
    uint16_t GetMaxParallelDevices() const { return m_maxParallelDevices; }
    int32_t GetMaxAttempts() const { return m_maxAttempts; }

private:
    static constexpr int kNoTask = -1;

    struct SRetryWait
    {
        int taskId;
        uint32_t deviceId;
    };

    RimvaultDeviceKey KeyOf(uint32_t deviceId);
    std::shared_ptr<SRetrieveOperation> FindOperation(const boost::uuids::uuid& id) const;
    bool IsRegistered(uint32_t deviceId) const;
    bool IsDeviceConnected(uint32_t deviceId) const;
    void AddConnected(uint32_t deviceId);
    void RemoveConnected(uint32_t deviceId);
    RimvaultDisconnectRecord* FindRecord(const RimvaultDeviceKey& key);
    void AddRecordIfMissing(uint32_t deviceId, int64_t timeNs);
    int64_t CurrentTimeNs();

    void MarkDeviceAway(uint32_t deviceId, int64_t timeNs, const char* reason);
    void PauseDeviceOperation(uint32_t deviceId, const std::shared_ptr<SRetrieveOperation>& op, const char* reason);
    void FinishOperation(const std::shared_ptr<SRetrieveOperation>& op, const std::string& reason);
    void StartOperation(const std::shared_ptr<SRetrieveOperation>& op, IRimvaultDevice* device);
    void ProcessQueue();
    void StartRunnableOperations();
    void ScheduleQueuePass(uint32_t milliseconds);
    void ScheduleRetry(uint32_t deviceId, int64_t delayNs);
    void CancelRetry(uint32_t deviceId);
    // Retry delays the executor refused are tried again.
    void RescheduleRefusedRetries();
    void OnRetryDelayOver(uint32_t deviceId);
    void Cleanup();
    void SaveState();
    void ReleaseDisk(const std::shared_ptr<SRetrieveOperation>& op, const std::string& reason);
    void DeviceLog(uint32_t deviceId, int level, const std::string& text);

    IRimvaultHost* m_host;
    IRimvaultPersistence* m_persistence;
    IRimvaultPlugIn* m_plugIn;
    IDelayedExecution* m_executor;
    uint16_t m_maxParallelDevices;
    int32_t m_maxAttempts;
    // Device numbers, not pointers: a device is always looked up through the
    // plug-in, so no pointer outlives its device.
    std::vector<uint32_t> m_registeredDevices;
    std::vector<uint32_t> m_connectedDevices;
    std::vector<RimvaultDisconnectRecord> m_disconnectRecords;
    std::vector<std::shared_ptr<SRetrieveOperation>> m_operations;
    std::vector<SRetryWait> m_retryWaits;
    int m_queueTimer;
    CLivenessToken m_alive;
};

// An operation's identifier in its 36-character form.
std::string OperationIdText(const boost::uuids::uuid& id);

} // namespace ipcam
