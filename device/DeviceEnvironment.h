#pragma once
// What every camera device takes from its surroundings: the plug-in's global
// settings, the delayed executor, the maker of its HTTP channel, the maker of
// its inputs and the store of pinned camera keys. The plug-in fills it once;
// tests replace single entries.

#include "device/DeviceAnalytics.h"
#include "device/DeviceInput.h"

#include <functional>
#include <string>

struct SHttpCredentials;

namespace ipcam
{
class IDelayedExecution;
class IHttpChannel;
}

typedef std::function<ipcam::IHttpChannel*(const SHttpCredentials& credentials)> HttpChannelFactory;

struct SDeviceEnvironment
{
    // The host's global settings: the camera NTP address (empty: none) and
    // the seconds per connect (unset: 300), read afresh at every use.
    std::function<std::string()> ntpAddress;
    std::function<int()> secondsPerConnect;
    // Null: the process-wide delayed executor.
    ipcam::IDelayedExecution* executor = nullptr;
    // Empty: a "cURL" channel with any authentication.
    HttpChannelFactory channelFactory;
    // The maker of the primary contexts' metadata stream channels. Empty: a
    // "CurlContinuous" channel with any authentication.
    HttpChannelFactory metadataChannelFactory;
    // Empty: no inputs can be made (their slots stay empty).
    InputFactory inputFactory;
    // Empty: the device has no analytics protocol object.
    AnalyticsProtocolFactory analyticsFactory;
    // File of pinned camera public keys; empty: "corvane3-pins.xml" in the
    // working directory, beside the module's configuration file.
    std::string pinStorePath;
};

SDeviceEnvironment& DeviceEnvironment();

// Reads the global settings from the plug-in object (header-only: the
// plug-in object's class lives above the devices).
template <class TPlugin> void UsePluginSettings(TPlugin* plugin)
{
    if (!plugin)
    {
        DeviceEnvironment().ntpAddress = nullptr;
        DeviceEnvironment().secondsPerConnect = nullptr;
        return;
    }
    DeviceEnvironment().ntpAddress = [plugin]() { return plugin->GetCameraNTPAddress(); };
    DeviceEnvironment().secondsPerConnect = [plugin]() { return static_cast<int>(plugin->GetSecondsPerConnect()); };
}

std::string GetCameraNtpSetting();
int GetSecondsPerConnectSetting();
ipcam::IDelayedExecution& GetDeviceExecutor();
