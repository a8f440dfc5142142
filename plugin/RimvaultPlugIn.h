#pragma once
// The plug-in side of camera-card recording retrieval, and the interfaces of
// the retrieval manager as the plug-in class calls them. No retrieval
// manager is attached in this module, so these calls stay inactive.

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>

namespace ipcam
{

// The device side of retrieval, implemented by the camera device; its
// operations come with the retrieval code.
class IRimvaultDevice
{
public:
    virtual ~IRimvaultDevice() = default;
};

class IRimvaultPlugIn
{
public:
    virtual uint32_t GetPluginType() = 0;
    virtual const char* GetConfigFileName() = 0;
    virtual IRimvaultDevice* GetDevice(uint32_t deviceNumber) = 0;
    virtual void OnDiskSpaceReserved(const boost::uuids::uuid& id, const std::string& downloadDirectory,
                                     const std::string& outputDirectory) = 0;
    virtual void OnDiskSpaceRefused(const boost::uuids::uuid& id) = 0;
    virtual ~IRimvaultPlugIn() = default;
};

// The retrieval manager's event interface, as far as the plug-in calls it.
class IRimvaultEventSink
{
public:
    virtual ~IRimvaultEventSink() = default;
    virtual void OnDiskSpaceReserved(const boost::uuids::uuid& id, std::string downloadDirectory,
                                     std::string outputDirectory) = 0;
    virtual void OnDiskSpaceRefused(const boost::uuids::uuid& id) = 0;
    virtual void OnDeviceDeleted(uint32_t pluginType, uint32_t deviceNumber) = 0;
};

} // namespace ipcam

// The retrieval manager's host-service and persistence objects; the plug-in
// class only owns and destroys them.
class IRimvaultHost
{
public:
    virtual ~IRimvaultHost() = default;
};

class IRimvaultPersistence
{
public:
    virtual ~IRimvaultPersistence() = default;
};
