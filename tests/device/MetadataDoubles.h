#pragma once
// Doubles of the metadata side of a camera device: a streaming HTTP channel
// the test pushes body pieces into, an analytics protocol whose engines and
// callbacks the test drives, and a handler that records what travels up the
// metadata event chain.

#include "device/ContextMetadataHandler.h"
#include "device/DeviceAnalytics.h"
#include "device/DeviceEnvironment.h"
#include "events/metadata/MetadataEventState.h"
#include "foundation/http/IHttpChannel.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace metadatadoubles
{

// One long-lived GET; every channel made is listed in the test's vector.
class FakeStreamChannel : public ipcam::IHttpChannel
{
public:
    void SetOption(int, bool) override {}
    void SetCredential(int, const std::string&) override {}
    void StartRequest(const std::string& requested, unsigned, unsigned, ipcam::HttpSetupFunction setup,
                      ipcam::HttpHeaderLineHandler header, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        if (setup)
            setup(nullptr);
        url = requested;
        m_header = header;
        m_data = data;
        m_error = error;
        ++starts;
    }
    void Cancel() override
    {
        m_data.clear();
        m_error.clear();
    }
    unsigned GetReadPauseCode() override { return 0x10000001; }
    void Resume() override {}
    const std::string& GetLocalAddress() override { return m_local; }
    bool WasRedirected() override { return false; }
    bool IsRetriableError(unsigned short) override { return false; }
    boost::shared_ptr<ipcam::IPutData> CreatePutData() override { return {}; }
    boost::shared_ptr<ipcam::IPostData> CreatePostData() override { return {}; }
    boost::shared_ptr<ipcam::IHttpHeaders> CreateHeaders(const std::vector<std::string>&) override { return {}; }
    bool OnComplete(CURLcode) override { return false; }
    bool IsCompleting() const override { return m_completing; }
    void SetPinnedPublicKey(const std::string& value) override { pin = value; }

    bool Open() const { return static_cast<bool>(m_data); }
    // One body piece as the transfer delivers it.
    void Push(const std::string& text)
    {
        if (m_data)
            m_data(text.data(), static_cast<unsigned>(text.size()));
    }
    // The header of one response: its lines (each with its line end), then
    // the empty line that ends it.
    void Respond(const std::vector<std::string>& lines)
    {
        if (!m_header)
            return;
        for (const std::string& line : lines)
            m_header(line.data(), static_cast<unsigned>(line.size()));
        m_header("\r\n", 2);
    }
    // The normal end of the response (the terminating zero byte).
    void End()
    {
        m_completing = true;
        ipcam::HttpDataHandler data = m_data;
        m_data.clear();
        if (data)
            data("", 1);
        m_completing = false;
    }

    std::string url;
    std::string pin;
    int starts = 0;

private:
    ipcam::HttpHeaderLineHandler m_header;
    ipcam::HttpDataHandler m_data;
    ipcam::HttpErrorHandler m_error;
    std::string m_local;
    bool m_completing = false;
};

// Makes the device environment's metadata channels FakeStreamChannels,
// listed in made (owned by the contexts).
inline void InstallStreamChannels(std::vector<FakeStreamChannel*>& made)
{
    DeviceEnvironment().metadataChannelFactory = [&made](const SHttpCredentials&) {
        FakeStreamChannel* channel = new FakeStreamChannel;
        made.push_back(channel);
        return channel;
    };
}

class FakeAnalyticsProtocol : public IDeviceAnalyticsProtocol
{
public:
    void SetStreamSource(const SAnalyticsStreamSource&, const SMetadataStreamSourceConfig&) override {}
    void ReadAlarmsAndAnalytics(const kalo3::analytics::RulesCallback& r,
                                const kalo3::analytics::ClassificationCallback& c) override
    {
        rules = r;
        classification = c;
        ++reads;
    }
    void SetEngineRulesReceived(int engineId, bool value) override
    {
        if (value)
            received.insert(engineId);
        else
            received.erase(engineId);
    }
    bool AllEngineRulesReceived() const override
    {
        for (int engine : engines)
            if (received.count(engine) == 0)
                return false;
        return true;
    }
    std::vector<int> GetEngineIds() const override { return engines; }
    int GetBlurAlarmState() const override { return blur; }
    int GetTamperAlarmState() const override { return tamper; }
    bool IsEngineEnabled(int engineId) const override
    {
        return engineId >= 1 && std::find(engines.begin(), engines.end(), engineId) != engines.end();
    }

    std::vector<int> engines;
    std::set<int> received;
    int blur = -1;
    int tamper = -1;
    int reads = 0;
    kalo3::analytics::RulesCallback rules;
    kalo3::analytics::ClassificationCallback classification;
};

class RecordingHandler : public MetadataEventHandler
{
public:
    void OnMetadataEvent(const SMetadataEventState& state) override
    {
        motions.push_back(state.m_motionState);
        results.push_back(state.m_result);
        for (const auto& input : state.m_inputStates)
            inputs[input.first] = input.second;
    }
    std::vector<int> motions;
    std::vector<int> results;
    std::map<int, int> inputs;
};

} // namespace metadatadoubles
