#pragma once
// The plug-in class of this camera family: identity, the values reported to
// the host, the device factory and the plug-in side of camera-card
// recording retrieval.

#include "plugin/RimvaultPlugIn.h"
#include "foundation/util/DescriptorSet.h"
#include "plugin/ipPluginInstance.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Makes the camera device of a device number; installed by the camera
// device code (and by tests). Without one, no device can be created.
using DeviceFactory = std::function<ipDevice*(uint32_t deviceNumber)>;

// Camera credentials the host shows for a new camera. A setting with its
// default, not a constant of the code paths that use it.
struct SDefaultCredentials
{
    static const char* const kDefaultUsername;
    static const char* const kDefaultPassword;
    std::string m_username = kDefaultUsername;
    std::string m_password = kDefaultPassword;
};

class Corvane3 : public ipPluginInstance, public ipcam::IRimvaultPlugIn
{
public:
    Corvane3();
    ~Corvane3() override;

    Corvane3(const Corvane3&) = delete;
    Corvane3& operator=(const Corvane3&) = delete;

    uint32_t GetPluginId() override;
    const char* GetModuleName() override;
    const char* GetDescription() override;
    const char* GetConfigFileName() override;
    uint32_t GetLoadWord3() override;
    uint32_t GetLoadWord4() override;
    uint32_t GetLoadWord6() override;
    ipDevice* CreateDevice(uint32_t deviceNumber) override;
    uint32_t GetDefaultPort() override;
    const char* GetDefaultUsername() override;
    const char* GetDefaultPassword() override;
    int GetDefaultHttpConfig() override;
    int Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs) override;
    uint32_t GetFlag13() override;
    bool SupportsMetadata() override;
    uint32_t GetOemCount() override;
    const char* GetOemDescription(uint32_t index) override;
    const char* GetOemUsername(uint32_t index) override;
    const char* GetOemPassword(uint32_t index) override;
    void OnStart() override;
    void ReleaseResources() override;
    void OnDeviceRemoved(uint32_t deviceNumber) override;

    // ipcam::IRimvaultPlugIn
    uint32_t GetPluginType() override;
    ipcam::IRimvaultDevice* GetDevice(uint32_t deviceNumber) override;
    void OnDiskSpaceReserved(const boost::uuids::uuid& id, const std::string& downloadDirectory,
                             const std::string& outputDirectory) override;
    void OnDiskSpaceRefused(const boost::uuids::uuid& id) override;

    ipcam::IRimvaultDevice* GetRimvaultDevice(uint32_t deviceNumber);
    const char* GetStateFileName();

    // Replaces the default camera credentials (set before Open; the strings
    // returned by GetDefaultUsername/GetDefaultPassword follow).
    void SetDefaultCredentials(const std::string& username, const std::string& password);

    void SetDeviceFactory(DeviceFactory factory);

    // Attaches a retrieval manager's event sink (owned). None in this module.
    void SetRimvaultEventSink(std::unique_ptr<ipcam::IRimvaultEventSink> sink);
    // Attaches a gap-operation manager with the host service and the
    // persistence object it was made with (all owned; destroyed manager
    // first). Before the devices are created: each gets the manager as its
    // sink. The shipped module attaches none.
    void AttachRimvault(std::unique_ptr<IRimvaultHost> host, std::unique_ptr<IRimvaultPersistence> persistence,
                        std::unique_ptr<ipcam::IRimvaultEventSink> manager);
    ipcam::IRimvaultEventSink* GetRimvaultEventSink() const { return m_rimvaultEventSink.get(); }

private:
    SDefaultCredentials m_credentials;
    DeviceFactory m_deviceFactory;
    std::unique_ptr<IRimvaultHost> m_rimvaultHost;
    std::unique_ptr<IRimvaultPersistence> m_rimvaultPersistence;
    std::unique_ptr<ipcam::IRimvaultEventSink> m_rimvaultEventSink;
};

// The module's plug-in object as its class.
Corvane3& GetCorvane3();

// Reaches the manager's device of a number for GetRimvaultDevice; installed
// by the exports while a manager exists.
using DeviceLookup = std::function<ipDevice*(uint32_t deviceNumber)>;
void SetPluginDeviceLookup(DeviceLookup lookup);
