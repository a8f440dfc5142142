#include "device/DeviceEnvironment.h"

#include "foundation/sched/DelayedExecutor.h"
#include "plugin/ipPluginInstance.h"

SDeviceEnvironment& DeviceEnvironment()
{
    static SDeviceEnvironment environment;
    return environment;
}

std::string GetCameraNtpSetting()
{
    ipPluginInstance* plugin = DeviceEnvironment().plugin;
    return plugin ? plugin->GetCameraNTPAddress() : std::string();
}

int GetSecondsPerConnectSetting()
{
    ipPluginInstance* plugin = DeviceEnvironment().plugin;
    return plugin ? plugin->GetSecondsPerConnect() : 300;
}

ipcam::IDelayedExecution& GetDeviceExecutor()
{
    ipcam::IDelayedExecution* executor = DeviceEnvironment().executor;
    return executor ? *executor : ipcam::GetDelayedExecutor();
}
