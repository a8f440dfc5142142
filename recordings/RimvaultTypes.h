#pragma once
// The records and interfaces through which the pieces of camera-card
// recording retrieval meet: the gap operation, the key and disconnect record
// that name a device to the gap-operation manager, one download and one
// conversion request, and the interfaces of the manager (event sink), the
// camera device, the plug-in, the downloader, the host service and the
// persistence object.
//
// Times are signed 64-bit nanoseconds since 1970-01-01 UTC, durations signed
// 64-bit nanoseconds. Operations are named by a random (version 4) uuid.

#include "foundation/util/DeviceAddress.h"

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class RimvaultOperationState : uint32_t
{
    Queued = 0,    // waiting to be started (also a new operation)
    Running = 1,   // handed to the device's camera-card protocol
    Paused = 2,    // the device went away; startable once it is connected
    RetryWait = 3, // waiting for the device's retry delay after a failure
    Completed = 4, // set on success just before the attempt is finished
    Finished = 5,  // the attempt has ended; the next clean-up removes it
    Removed = 6    // set as the operation leaves the queue
};

const char* RimvaultOperationStateName(RimvaultOperationState state);

namespace ipcam
{

// One gap to fill from one camera's card.
struct SRetrieveOperation
{
    // 30 s for every new operation.
    static constexpr int64_t kDefaultRetryDelayNs = 30000000000LL;

    uint32_t m_deviceId = 0;
    boost::uuids::uuid m_id{};
    int64_t m_gapStartNs = 0; // start of the gap still to fill; only grows
    int64_t m_gapEndNs = 0;
    uint32_t m_attempts = 0;  // failed attempts since the last downloaded file
    int64_t m_retryDelayNs = kDefaultRetryDelayNs;
    RimvaultOperationState m_state = RimvaultOperationState::Queued;
    bool m_diskReserved = false;
    std::string m_outputDirectory;   // "OutDir" of the host's reservation
    std::string m_downloadDirectory; // "TmpDir" of the host's reservation
    boost::any m_protocolData;       // the camera-card protocol's own state
    // The running attempt asked the host for disk space and has no answer
    // yet; only such an attempt takes a reservation answer. Not stored.
    bool m_awaitingDiskSpace = false;
};

// Passed by value to a conversion's completion; its values belong to the
// host service.
typedef int32_t PsConvertResult;

} // namespace ipcam

// A device as the manager names it: {0, 0, device number, plug-in type}.
struct RimvaultDeviceKey
{
    uint32_t m_reserved0 = 0;
    uint32_t m_reserved1 = 0;
    uint32_t m_deviceId = 0;
    uint32_t m_pluginType = 0;

    bool operator==(const RimvaultDeviceKey& other) const
    {
        return m_reserved0 == other.m_reserved0 && m_reserved1 == other.m_reserved1 &&
               m_deviceId == other.m_deviceId && m_pluginType == other.m_pluginType;
    }
    bool operator!=(const RimvaultDeviceKey& other) const { return !(*this == other); }
};

// A device that is away, and since when.
struct RimvaultDisconnectRecord
{
    int64_t m_timeNs = 0;
    RimvaultDeviceKey m_key;
};

// One file to download.
struct SRecordingDownloadRequest
{
    boost::uuids::uuid m_operationId{};
    std::string m_url;             // the camera's own endpoint with the camera's path and query
    SHttpCredentials m_credentials;
    std::string m_targetPath;      // download directory joined with the card's file name
    uint64_t m_fileSize = 0;       // size the camera lists; the body must have it
    int64_t m_fileStartNs = 0;
    int64_t m_fileEndNs = 0;
    uint32_t m_reserved = 0;
    std::string m_extra;
    uint32_t m_fileKind = 0;       // 1 "motion_detected", 2 "video_backfill", else 0
    std::function<void(int)> m_completion;
    // The camera's pinned TLS key ("sha256//..."), empty while none is
    // recorded; an HTTPS download must present it.
    std::string m_tlsPin;
};

// One downloaded file to take into the server's recordings.
struct SRecordingConversionRequest
{
    uint32_t m_pluginType = 0;
    uint32_t m_deviceId = 0;
    std::string m_filePath;
    std::string m_outputDirectory;
    uint32_t m_sensorIndex = 0; // the card's sensor number less one
    std::string m_extra;
    int64_t m_fileStartNs = 0;
    int64_t m_fileEndNs = 0;
    uint32_t m_fileKind = 0;
    // Called once by the host service when the conversion has ended, from
    // any thread.
    std::function<void(ipcam::PsConvertResult)> m_completion;
};

namespace ipcam
{

// The gap-operation manager's interface (CRimvault).
class IRimvaultEventSink
{
public:
    // Takes the device into retrieval; false for another plug-in type, an
    // unknown device or one registered already.
    virtual bool RegisterDevice(uint32_t pluginType, uint32_t deviceId) = 0;
    virtual void OnDiskSpaceReserved(const boost::uuids::uuid& id, std::string downloadDirectory,
                                     std::string outputDirectory) = 0;
    virtual void OnDiskSpaceRefused(const boost::uuids::uuid& id) = 0;
    // The host removed the device; called before the device object goes.
    virtual void OnDeviceDeleted(uint32_t pluginType, uint32_t deviceId) = 0;
    // The device's camera-card protocol stops.
    virtual void OnDeviceDisabled(uint32_t deviceId) = 0;
    // state 1 connected, 2 connection lost, at timeNs.
    virtual void OnDeviceConnectionChanged(const RimvaultDeviceKey& key, int state, int64_t timeNs) = 0;
    virtual void RequestDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes) = 0;
    virtual void OnRecordingDownloaded(const std::shared_ptr<SRetrieveOperation>& op,
                                       const SRecordingConversionRequest& request) = 0;
    virtual void OnOperationCompleted(const std::shared_ptr<SRetrieveOperation>& op) = 0;
    virtual void OnOperationFailed(const std::shared_ptr<SRetrieveOperation>& op, const std::string& action,
                                   int error) = 0;
    // The device is registered (the device's "RimvaultSupported").
    virtual bool IsDeviceRegistered(uint32_t deviceId) = 0;
    virtual ~IRimvaultEventSink() = default;
};

// The device side of retrieval, implemented by the camera device.
class IRimvaultDevice
{
public:
    virtual uint32_t GetDeviceId() const = 0;
    virtual void StartRetrieve(std::shared_ptr<SRetrieveOperation> op) = 0;
    virtual void DownloadNext(std::shared_ptr<SRetrieveOperation> op) = 0;
    // "%s: %s" with the device name, at 25, 75 and the given level.
    virtual void LogInfo(const char* text) = 0;
    virtual void LogError(const char* text) = 0;
    virtual void Log(int level, const char* text) = 0;
    virtual bool IsDisabled() const = 0;
    virtual ~IRimvaultDevice() = default;
};

// The plug-in side of retrieval, implemented by the plug-in class.
class IRimvaultPlugIn
{
public:
    virtual uint32_t GetPluginType() = 0;
    virtual const char* GetConfigFileName() = 0;
    // Null when the number names no camera device.
    virtual IRimvaultDevice* GetDevice(uint32_t deviceNumber) = 0;
    virtual void OnDiskSpaceReserved(const boost::uuids::uuid& id, const std::string& downloadDirectory,
                                     const std::string& outputDirectory) = 0;
    virtual void OnDiskSpaceRefused(const boost::uuids::uuid& id) = 0;
    virtual ~IRimvaultPlugIn() = default;
};

// The most disk space one reservation asks of the host service, in 2^30
// bytes: a recording listed larger than this can never be given room.
constexpr uint32_t kMaxReservationGigabytes = 512;

// Downloads one recording at a time into a local file.
class IRecordingDownloader
{
public:
    // Results that refuse this one recording before a byte of it is kept;
    // the next recording may well be written.
    static constexpr int kTargetExists = -7; // a file of that name is there already
    static constexpr int kNameTooLong = -8;  // the folder holds no name that long
    static constexpr int kNoSpace = -9;      // the listed size is more than the folder has free
    static bool RefusesFile(int result)
    {
        return result == kTargetExists || result == kNameTooLong || result == kNoSpace;
    }

    // The request's completion is called once, later, on the loop thread:
    // 0 for success, otherwise a code of the downloader; after any code but
    // 0 no file of this download is left.
    virtual void Download(const SRecordingDownloadRequest& request) = 0;
    // The current download ends; its completion is called with -2.
    virtual void Cancel() = 0;
    // Size of a local file; throws the file system error when unreadable.
    virtual uint64_t GetFileSize(const boost::filesystem::path& path) = 0;
    virtual ~IRecordingDownloader() = default;
};

} // namespace ipcam

// The host's gap-retrieval service: no implementation is part of the module.
class IRimvaultHost
{
public:
    // At most 512 GB per call; the answer comes through the host's
    // reservation document.
    virtual void ReserveDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes) = 0;
    virtual void ReleaseDiskSpace(const boost::uuids::uuid& id, const char* reason) = 0;
    // Calls the request's completion once, from any thread.
    virtual void ConvertRecording(const SRecordingConversionRequest& request) = 0;
    virtual void LogInfo(const char* text) = 0;
    virtual void LogError(const char* text) = 0;
    virtual void OnAllOperationsCompleted() = 0;
    virtual ~IRimvaultHost() = default;
};

// The store of the manager's state: no implementation is part of the module.
// Failures are signalled by throwing an exception derived from
// std::exception.
class IRimvaultPersistence
{
public:
    virtual void Save(std::vector<RimvaultDisconnectRecord>& records,
                      std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) = 0;
    virtual void Load(std::vector<RimvaultDisconnectRecord>& records,
                      std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) = 0;
    virtual std::chrono::system_clock::time_point GetCurrentTime() = 0;
    virtual ~IRimvaultPersistence() = default;
};
