/*
 * Holds the single process-wide environment record and resolves its entries at every call, so a
 * replaced entry takes effect at the next use.
 */
#include "device/DeviceEnvironment.h"

#include "foundation/sched/DelayedExecutor.h"

SDeviceEnvironment& DeviceEnvironment()
{
    // Built on the first call, whichever code makes it.
    static SDeviceEnvironment environment;
    return environment;
}

std::string GetCameraNtpSetting()
{
    const auto& source = DeviceEnvironment().ntpAddress;
    return source ? source() : std::string();
}

int GetSecondsPerConnectSetting()
{
    const auto& source = DeviceEnvironment().secondsPerConnect;
    return source ? source() : 300;
}

ipcam::IDelayedExecution& GetDeviceExecutor()
{
    ipcam::IDelayedExecution* executor = DeviceEnvironment().executor;
    return executor ? *executor : ipcam::GetDelayedExecutor();
}
