#pragma once
// The camera-family side of the framework: identity, the values reported to
// the host, the device factory, the select() call, optional descriptors of
// its own and hooks at start, stop, unload and device removal. Every
// optional operation has a neutral default, so the framework simply calls
// it. The module has one implementation, reached through GetPluginInstance.

#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <string>

class ipDevice;

class ipPluginInstance
{
public:
    virtual uint32_t GetPluginId() = 0;
    virtual const char* GetModuleName() = 0;
    virtual const char* GetDescription() = 0;
    virtual const char* GetConfigFileName() = 0;
    virtual uint32_t GetLoadWord3() = 0;
    virtual uint32_t GetLoadWord4() = 0;
    virtual uint32_t GetLoadWord6() = 0;
    // A new device for that number (1..255), or null when none can be made.
    virtual ipDevice* CreateDevice(uint32_t deviceNumber) = 0;
    virtual uint32_t GetDefaultPort() = 0;
    virtual const char* GetDefaultUsername() = 0;
    virtual const char* GetDefaultPassword() = 0;

    // Default HTTP configuration mode (1..3); below 1 means none.
    virtual int GetDefaultHttpConfig() { return -1; }
    // Waits at most timeoutMs (the loop asks for at most a second) for the
    // sets. The default sleeps 10 ms first.
    virtual int Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs);
    virtual uint32_t GetFlag13() { return 0; }
    virtual bool SupportsMetadata() { return false; }
    virtual uint32_t GetOemCount() { return 0; }
    virtual const char* GetOemDescription(uint32_t index) { (void)index; return ""; }
    virtual const char* GetOemUsername(uint32_t index) { (void)index; return ""; }
    virtual const char* GetOemPassword(uint32_t index) { (void)index; return ""; }
    virtual bool UsesSecondsPerConnect() { return false; }
    // Descriptors of the plug-in itself; -1 when none.
    virtual int FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
    {
        (void)read;
        (void)write;
        (void)except;
        return -1;
    }
    virtual bool Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
    {
        (void)read;
        (void)write;
        (void)except;
        return false;
    }
    virtual void OnStart() {}
    virtual void OnStop() {}
    virtual void ReleaseResources() {}
    virtual void OnDeviceRemoved(uint32_t deviceNumber) { (void)deviceNumber; }

    // The host's global settings, written by the manager on the loop thread
    // (Globals of a configuration document) and read by the devices.
    const std::string& GetCameraNTPAddress() const { return m_ipCameraNTPAddress; }
    void SetCameraNTPAddress(const std::string& address) { m_ipCameraNTPAddress = address; }
    int32_t GetSecondsPerConnect() const { return m_secondsPerConnect; }
    void SetSecondsPerConnect(int32_t seconds) { m_secondsPerConnect = seconds; }

protected:
    ipPluginInstance() = default;
    virtual ~ipPluginInstance() = default;

private:
    std::string m_ipCameraNTPAddress;
    int32_t m_secondsPerConnect = 300;
};

// The one plug-in object of the module, created on first use.
ipPluginInstance* GetPluginInstance();
