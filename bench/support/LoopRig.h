#pragma once
// The processing loop with N real camera devices (device, input, stream
// contexts, RTSP sessions) whose HTTP API is canned (the tests'
// support/CannedCamera.h) and whose streams come from a loopback RTSP
// server (BenchRtspPeer.h), for the loop and description benchmarks. Stream 0 of each camera is turned on or
// off by the configuration; "Settle" passes until the cameras are set up.

#include "support/CannedCamera.h"
#include "support/BenchRtspPeer.h"
#include "support/BenchStream.h"

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/DeviceEnvironment.h"
#include "foundation/util/Log.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"
#include "plugin/ipManager.h"
#include "plugin/ipPluginInstance.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include "foundation/util/DescriptorSet.h"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace benchrig
{

class CDropLogs : public ILogSink
{
public:
    void WriteLog(int, const char*, std::size_t) override {}
};

inline uint64_t g_descriptions = 0;

extern "C" inline void DropRecord(SHostRecord* record, int)
{
    if (record != nullptr && record->m_command == HostCommandDescriptionDocument)
        ++g_descriptions;
}

class CBenchPlugin : public ipPluginInstance
{
public:
    CBenchPlugin()
    {
        // A descriptor that is never ready, so that every pass selects as it
        // does with a camera's HTTP connection open.
        if (pipe(m_pipe) != 0)
            m_pipe[0] = m_pipe[1] = -1;
        m_config = "/tmp/corvane3-loop-bench-" + std::to_string(getpid()) + ".xml";
    }
    ~CBenchPlugin() override
    {
        close(m_pipe[0]);
        close(m_pipe[1]);
        std::remove(m_config.c_str());
    }
    uint32_t GetPluginId() override { return 0x460000; }
    const char* GetModuleName() override { return "corvane3PI"; }
    const char* GetDescription() override { return "Corvane3"; }
    const char* GetConfigFileName() override { return m_config.c_str(); }
    uint32_t GetLoadWord3() override { return 0x1000068u; }
    uint32_t GetLoadWord4() override { return 0x3000080u; }
    uint32_t GetLoadWord6() override { return 0x2000010u; }
    ipDevice* CreateDevice(uint32_t number) override { return new CDevice(number, nullptr); }
    uint32_t GetDefaultPort() override { return 80; }
    const char* GetDefaultUsername() override { return "admin"; }
    const char* GetDefaultPassword() override { return "admin"; }
    int FdSet(CDescriptorSet* read, CDescriptorSet*, CDescriptorSet*) override
    {
        if (m_pipe[0] < 0)
            return -1;
        FdSetAdd(m_pipe[0], read);
        return m_pipe[0];
    }
    // Never waits: the benchmark times the work of a pass. The time-out the
    // pass asked for is kept for the benchmark to report.
    int Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t timeoutMs) override
    {
        m_lastTimeoutMs = timeoutMs;
        timeval none{0, 0};
        return SelectDescriptors(nfds, read, write, except, &none);
    }

    uint32_t m_lastTimeoutMs = 0;

private:
    int m_pipe[2];
    std::string m_config;
};

class CNoRequests : public ipcam::IHttpRequestExecutor
{
public:
    bool Perform(const CDescriptorSet*, const CDescriptorSet*, const CDescriptorSet*) override { return false; }
    int FdSet(CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) override { return -1; }
    bool Process() override { return false; }
    void SetLimits(uint32_t, uint32_t) override {}
    void GetStatistics(ipcam::SRequestExecutorStats& out) override { out = ipcam::SRequestExecutorStats(); }
};

inline std::string Sdp()
{
    const benchstream::Bytes sps = benchstream::MakeSps(1920, 1080);
    const benchstream::Bytes pps = benchstream::MakePps();
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
           benchstream::SpropParameterSets(sps, pps) + "\r\na=control:track1\r\n";
}

inline std::string DevicesXml(int count, bool streaming)
{
    // Stream 0 turned on, or off (an idle camera: online, nothing playing).
    const std::string channel = std::string("<Codec><Encoder Number=\"0\"><Channel Number=\"0\" Enabled=\"") +
                                (streaming ? "1" : "0") + "\"/></Encoder></Codec>";
    std::string xml = "<Orvedo Delta=\"1\"><Devices ID=\"4587520\">";
    for (int n = 1; n <= count; ++n)
        xml += "<Device Number=\"" + std::to_string(n) +
               "\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"80\" username=\"admin\" password=\"secret\" "
               "HttpConfig=\"1\"><Video Inputs=\"1\"><Input Number=\"0\" Name=\"Live\"/></Video>" +
               channel + "</Device>";
    return xml + "</Devices></Orvedo>";
}

// The manager with N devices, the canned cameras and the RTSP server.
struct SLoopRig
{
    CDropLogs logs;
    CBenchPlugin plugin;
    ipcam::CDelayedExecutor executor;
    benchpeer::CBenchRtspPeer peer{Sdp()};
    std::unique_ptr<ipManager> manager;

    SLoopRig(int devices, bool streaming)
    {
        SetLogSink(&logs);
        SetHostCallback(&DropRecord);
        cannedcamera::SCameraSetup camera;
        camera.executor = &executor;
        camera.rtspUrl1 = peer.Url("live/1");
        camera.rtspUrl2 = peer.Url("live/2");
        SDeviceEnvironment& env = DeviceEnvironment();
        env = SDeviceEnvironment();
        env.executor = &executor;
        env.inputFactory = &CInput::Create;
        env.pinStorePath = "/tmp/corvane3-loop-bench-pins-" + std::to_string(getpid()) + ".xml";
        env.channelFactory = [camera](const SHttpCredentials&) { return cannedcamera::CreateCannedChannel(camera); };
        SManagerServices services;
        services.m_plugin = &plugin;
        services.m_executor = &executor;
        services.m_createRequestExecutor = []() -> std::unique_ptr<ipcam::IHttpRequestExecutor> {
            return std::unique_ptr<ipcam::IHttpRequestExecutor>(new CNoRequests());
        };
        services.m_idleWaitMs = [](uint32_t) {};
        manager.reset(new ipManager(services));
        manager->Start();
        TiXmlDocument document;
        document.Parse(DevicesXml(devices, streaming).c_str());
        manager->ApplyConfig(document, false);
    }
    ~SLoopRig()
    {
        manager.reset();
        std::remove(DeviceEnvironment().pinStorePath.c_str());
        DeviceEnvironment() = SDeviceEnvironment();
        SetHostCallback(nullptr);
        SetLogSink(nullptr);
    }
    // Passes until the cameras are set up and quiet: the streams playing and
    // no description sent for two seconds of passes.
    bool Settle(std::size_t playing)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        uint64_t descriptions = g_descriptions;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end)
        {
            peer.Pump();
            manager->PollOnce();
            const auto now = std::chrono::steady_clock::now();
            // Settled: no description for two seconds and no task due (one
            // due task per pass may take many passes to drain at start-up).
            int64_t due = 0;
            const bool taskDue = executor.GetNextDueTime(due) && due <= executor.Now();
            if (g_descriptions != descriptions || peer.Playing() < playing || taskDue)
            {
                descriptions = g_descriptions;
                quietSince = now;
            }
            else if (now - quietSince > std::chrono::seconds(2))
                return true;
        }
        return false;
    }
    // Settle, or skip the benchmark when the cameras do not settle.
    bool Ready(benchmark::State& state, std::size_t playing)
    {
        if (Settle(playing))
            return true;
        state.SkipWithError(playing > 0 ? "the streams did not reach PLAY" : "the cameras did not settle");
        return false;
    }
};

} // namespace benchrig
