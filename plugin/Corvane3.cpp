/*
 * Implements the plug-in object that answers for names, defaults and camera devices. GetCorvane3
 * builds the single instance on first use and installs its settings and factories; new devices
 * then come from a replaceable factory. Rimvault events go to an optional sink, which
 * AttachRimvault installs together with its host and persistence objects and ReleaseResources
 * takes down again. Finding an existing device goes another way, through the global lookup that
 * SetPluginDeviceLookup sets under a mutex; until it is set, no device is found.
 */
#include "plugin/Corvane3.h"
#include "foundation/util/DescriptorSet.h"

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/DeviceEnvironment.h"
#include "device/TlsPinStore.h"
#include "foundation/util/Log.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"

#include <sys/time.h>
#include <unistd.h>

namespace
{
const char* const kModuleName = "corvane3PI";
const char* const kStateFileName = "corvane3.xml";
const uint32_t kLoadWord3 = 0x1000068u;
const uint32_t kLoadWord4 = 0x3000080u;
const uint32_t kLoadWord6 = 0x2000010u;
const uint32_t kDefaultPort = 80;
const int kDefaultHttpConfig = 2;

// Built when the module is loaded.
const std::string g_description = "Corvane3";
const std::string g_oemDescription = "Merid";

std::mutex g_lookupMutex;
DeviceLookup g_deviceLookup;
} // namespace

const char* const SDefaultCredentials::kDefaultUsername = "plove";
const char* const SDefaultCredentials::kDefaultPassword = "plove";


int ipPluginInstance::Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs)
{
    // The pause comes on top of the timeout: a wait of 100 ms may take about 110, and a ready
    // descriptor still costs 10.
    usleep(10 * 1000);
    return SelectDescriptors(nfds, read, write, except, static_cast<int>(timeoutMs));
}

// The factory reads the sink when a device is created and passes a bare pointer, so the plug-in
// keeps ownership and a device made before a sink is set is given null.
Corvane3::Corvane3()
{
    // Every camera device gets the gap-operation manager as its sink: null
    // unless one was attached.
    SetDeviceFactory([this](uint32_t number) -> ipDevice* { return new CDevice(number, m_rimvaultEventSink.get()); });
}

// The sink goes before the persistence and host it was attached with, whatever order the members
// are declared in.
Corvane3::~Corvane3()
{
    m_rimvaultEventSink.reset();
    m_rimvaultPersistence.reset();
    m_rimvaultHost.reset();
}

uint32_t Corvane3::GetPluginId() { return kHostPluginId; }
const char* Corvane3::GetModuleName() { return kModuleName; }
const char* Corvane3::GetDescription() { return g_description.c_str(); }
const char* Corvane3::GetConfigFileName() { return GetStateFileName(); }
uint32_t Corvane3::GetLoadWord3() { return kLoadWord3; }
uint32_t Corvane3::GetLoadWord4() { return kLoadWord4; }
uint32_t Corvane3::GetLoadWord6() { return kLoadWord6; }
uint32_t Corvane3::GetDefaultPort() { return kDefaultPort; }
// The pointer leads into m_credentials and stays valid only until SetDefaultCredentials changes
// the string.
const char* Corvane3::GetDefaultUsername() { return m_credentials.m_username.c_str(); }
const char* Corvane3::GetDefaultPassword() { return m_credentials.m_password.c_str(); }
int Corvane3::GetDefaultHttpConfig() { return kDefaultHttpConfig; }
uint32_t Corvane3::GetFlag13() { return 1; }
bool Corvane3::SupportsMetadata() { return true; }
uint32_t Corvane3::GetOemCount() { return 1; }

// Only index 0 exists, matching GetOemCount; others get an empty string, not null.
const char* Corvane3::GetOemDescription(uint32_t index)
{
    return index == 0 ? g_oemDescription.c_str() : "";
}

const char* Corvane3::GetOemUsername(uint32_t index)
{
    (void)index;
    return GetDefaultUsername();
}

const char* Corvane3::GetOemPassword(uint32_t index)
{
    (void)index;
    return GetDefaultPassword();
}

ipDevice* Corvane3::CreateDevice(uint32_t deviceNumber)
{
    // Empty only when SetDeviceFactory was given an empty function, since the constructor installs
    // one.
    if (!m_deviceFactory)
    {
        LogMessage(LogWarning, "Device %u: no camera device type is available.", deviceNumber);
        return nullptr;
    }
    return m_deviceFactory(deviceNumber);
}

int Corvane3::Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs)
{
    return SelectDescriptors(nfds, read, write, except, static_cast<int>(timeoutMs));
}

void Corvane3::OnStart() {}

// Each member is null before its object is destroyed, so a call made during the teardown finds no
// sink. A second call does nothing.
void Corvane3::ReleaseResources()
{
    std::unique_ptr<ipcam::IRimvaultEventSink> sink = std::move(m_rimvaultEventSink);
    sink.reset();
    std::unique_ptr<IRimvaultPersistence> persistence = std::move(m_rimvaultPersistence);
    persistence.reset();
    std::unique_ptr<IRimvaultHost> host = std::move(m_rimvaultHost);
    host.reset();
}

void Corvane3::OnDeviceRemoved(uint32_t deviceNumber)
{
    // The pin is dropped whether or not a sink is attached.
    ForgetDevicePin(deviceNumber);
    if (m_rimvaultEventSink)
        m_rimvaultEventSink->OnDeviceDeleted(kHostPluginId, deviceNumber);
}

uint32_t Corvane3::GetPluginType() { return kHostPluginId; }

ipcam::IRimvaultDevice* Corvane3::GetDevice(uint32_t deviceNumber)
{
    return GetRimvaultDevice(deviceNumber);
}

ipcam::IRimvaultDevice* Corvane3::GetRimvaultDevice(uint32_t deviceNumber)
{
    DeviceLookup lookup;
    {
        // The lookup is copied under the lock and called after it is released, so it may itself
        // call SetPluginDeviceLookup without deadlock.
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        lookup = g_deviceLookup;
    }
    if (!lookup)
        return nullptr;
    // Null when the lookup returns null or its device does not implement IRimvaultDevice.
    return dynamic_cast<ipcam::IRimvaultDevice*>(lookup(deviceNumber));
}

void Corvane3::OnDiskSpaceReserved(const boost::uuids::uuid& id, const std::string& downloadDirectory,
                                   const std::string& outputDirectory)
{
    if (m_rimvaultEventSink)
        m_rimvaultEventSink->OnDiskSpaceReserved(id, downloadDirectory, outputDirectory);
}

void Corvane3::OnDiskSpaceRefused(const boost::uuids::uuid& id)
{
    if (m_rimvaultEventSink)
        m_rimvaultEventSink->OnDiskSpaceRefused(id);
}

const char* Corvane3::GetStateFileName() { return kStateFileName; }

void Corvane3::SetDefaultCredentials(const std::string& username, const std::string& password)
{
    m_credentials.m_username = username;
    m_credentials.m_password = password;
}

void Corvane3::SetDeviceFactory(DeviceFactory factory)
{
    m_deviceFactory = std::move(factory);
}

void Corvane3::SetRimvaultEventSink(std::unique_ptr<ipcam::IRimvaultEventSink> sink)
{
    m_rimvaultEventSink = std::move(sink);
}

void Corvane3::AttachRimvault(std::unique_ptr<IRimvaultHost> host, std::unique_ptr<IRimvaultPersistence> persistence,
                              std::unique_ptr<ipcam::IRimvaultEventSink> manager)
{
    // The old set is released first, in its own order; assigning straight away would destroy the
    // old host while the old sink still existed.
    ReleaseResources();
    m_rimvaultHost = std::move(host);
    m_rimvaultPersistence = std::move(persistence);
    m_rimvaultEventSink = std::move(manager);
}

Corvane3& GetCorvane3()
{
    // Both statics are set up once, on the first call, and in this order, so the settings get a
    // finished instance.
    static Corvane3 instance;
    // Every camera device reads the host's global settings from the one
    // plug-in object (never from a short-lived one).
    static const bool settingsInstalled =
        (UsePluginSettings(&instance), DeviceEnvironment().inputFactory = &CInput::Create,
         DeviceEnvironment().analyticsFactory = &CreateCameraAnalyticsProtocol, true);
    (void)settingsInstalled;
    return instance;
}

ipPluginInstance* GetPluginInstance()
{
    return &GetCorvane3();
}

// A call already running keeps its own copy of the old lookup; an empty function makes
// GetRimvaultDevice return null.
void SetPluginDeviceLookup(DeviceLookup lookup)
{
    std::lock_guard<std::mutex> lock(g_lookupMutex);
    g_deviceLookup = std::move(lookup);
}
