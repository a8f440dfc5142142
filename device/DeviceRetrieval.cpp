// The camera device's side of camera-card recording retrieval: the
// camera-card protocol and its downloader (made only when the device has a
// gap-operation sink), the manager's operations handed to the protocol, and
// the device's connection notices.

#include "device/CDevice.h"

#include "device/DeviceEnvironment.h"
#include "plugin/host/HostRecords.h"
#include "recordings/CCurlDownloader.h"
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <algorithm>
#include <chrono>
#include <exception>

void CDevice::Log(int level, const char* text)
{
    LogFormat(level, "%s", text ? text : "");
}

void CDevice::StartRetrieve(std::shared_ptr<ipcam::SRetrieveOperation> op)
{
    if (!m_rimvaultSink || !op)
        return;
    if (m_storageProtocol)
        m_storageProtocol->StartRetrieve(std::move(op));
    else // nothing would ever end the attempt
        m_rimvaultSink->OnOperationFailed(op, "start without a camera-card protocol",
                                          kalo3::CStorageKalo3Protocol::kProtocolStopped);
}

void CDevice::DownloadNext(std::shared_ptr<ipcam::SRetrieveOperation> op)
{
    if (m_rimvaultSink && m_storageProtocol)
        m_storageProtocol->DownloadNext(std::move(op));
}

bool CDevice::GetCameraEndpoint(std::string& baseUrl, std::string& tlsPin) const
{
    if (!m_requestChannel)
        return false;
    baseUrl = m_requestChannel->BaseUrl();
    tlsPin = m_tlsPin;
    return true;
}

void CDevice::MakeStorageProtocol()
{
    if (!m_rimvaultSink || IsLocalhost())
        return;
    if (m_downloader)
        m_downloader->Cancel();
    else
        m_downloader.reset(new ipcam::CCurlDownloader(&GetDeviceExecutor()));
    // A protocol of before ends before the next one starts.
    StopStorageProtocol();
    m_storageProtocol = std::make_shared<kalo3::CStorageKalo3Protocol>(
        static_cast<int>(m_deviceNumber), m_credentials, m_rimvaultSink, this,
        m_alive.Guard([this](LogLevel level, const char* text) { Log(level, text); }),
        m_downloader.get(), &GetDeviceExecutor(), kHostPluginId);
    m_storageProtocol->Start(1);
}

void CDevice::StopStorageProtocol()
{
    std::shared_ptr<kalo3::CStorageKalo3Protocol> protocol = std::move(m_storageProtocol);
    m_storageProtocol.reset();
    if (protocol && m_rimvaultSink)
        protocol->Stop();
}

void CDevice::NotifyRimvaultConnection(int state, int inputNumber)
{
    if (state == 1)
    {
        if (std::find(m_rimvaultInputs.begin(), m_rimvaultInputs.end(), inputNumber) == m_rimvaultInputs.end())
            m_rimvaultInputs.push_back(inputNumber);
    }
    else if (inputNumber < 0)
        m_rimvaultInputs.clear();
    else
        m_rimvaultInputs.erase(std::remove(m_rimvaultInputs.begin(), m_rimvaultInputs.end(), inputNumber),
                               m_rimvaultInputs.end());
    // One state per device: connected while any input's stream 0 is.
    const int deviceState = m_rimvaultInputs.empty() ? 2 : 1;
    if (deviceState == m_rimvaultState)
        return;
    m_rimvaultState = deviceState;
    if (!m_rimvaultSink)
        return;
    RimvaultDeviceKey key;
    key.m_deviceId = m_deviceNumber;
    key.m_pluginType = kHostPluginId;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (deviceState == 2 && m_storageProtocol)
        m_storageProtocol->OnConnectionLost();
    // Stream callbacks come here: nothing the manager raises leaves.
    try
    {
        m_rimvaultSink->OnDeviceConnectionChanged(key, deviceState, now);
    }
    catch (const std::exception& e)
    {
        LogFormat(LogWarning, "Error '%s' reporting the connection state for card retrieval.",
                   e.what());
    }
}
