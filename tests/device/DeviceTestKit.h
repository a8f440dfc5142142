#pragma once
// Test kit of the camera device: a scripted HTTP channel (the test answers
// each request by hand), recording inputs, a capture of host event
// documents and log lines, and a manual-clock executor installed in the
// device environment.

#include "device/CDevice.h"
#include "foundation/util/DescriptorSet.h"
#include "device/DeviceEnvironment.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/ManualClockExecutor.h"
#include "support/StubHttpChannel.h"
#include "plugin/host/HostBoundary.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace devicetest
{

struct SSentRequest
{
    std::string url;
    ipcam::HttpDataHandler data;
    ipcam::HttpErrorHandler error;
};

// Holds the request in flight; the test answers it.
class FakeHttpChannel : public testsupport::CStubHttpChannel
{
public:
    explicit FakeHttpChannel(std::vector<std::string>* log) : m_log(log) {}
    void StartRequest(const std::string& url, unsigned, unsigned, ipcam::HttpSetupFunction setup,
                      ipcam::HttpHeaderLineHandler, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        if (setup)
            setup(nullptr);
        m_current.reset(new SSentRequest{url, data, error});
        if (m_log)
            m_log->push_back(url);
    }
    void Cancel() override { m_current.reset(); }
    const std::string& GetLocalAddress() override { return localAddress; }
    bool WasRedirected() override { return redirected; }
    std::string GetLastEffectiveUrl() const override { return m_effectiveUrl; }
    void SetPinnedPublicKey(const std::string& publicKeyPin) override { pin = publicKeyPin; }

    bool HasRequest() const { return m_current != nullptr; }
    std::string CurrentUrl() const { return m_current ? m_current->url : std::string(); }
    // Answers the request in flight with a body; false when none was.
    bool Reply(const std::string& body)
    {
        if (!m_current)
            return false;
        std::unique_ptr<SSentRequest> request = std::move(m_current);
        m_effectiveUrl = request->url;
        request->data(body.c_str(), static_cast<unsigned>(body.size() + 1));
        return true;
    }
    bool Fail(unsigned short code)
    {
        if (!m_current)
            return false;
        std::unique_ptr<SSentRequest> request = std::move(m_current);
        request->error(code, "", 0);
        return true;
    }

    std::string localAddress = "10.1.2.3";
    bool redirected = false;
    std::string pin;

private:
    std::vector<std::string>* m_log;
    std::unique_ptr<SSentRequest> m_current;
    std::string m_effectiveUrl;
};

// A recording input; its start-up calls queue one request each so that
// their place in the start-up list can be seen.
class FakeInput : public IDeviceInput
{
public:
    FakeInput(int number, CDevice* device, std::vector<std::string>* calls)
        : m_number(number), m_device(device), m_calls(calls)
    {
    }
    ~FakeInput() override { Note("deleted"); }
    int FdSet(CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) override { return -1; }
    bool Perform(const CDescriptorSet*, const CDescriptorSet*, const CDescriptorSet*) override { return performResult; }
    void Tick(int64_t, uint16_t) override {}
    void Close(bool) override { Note("Close"); }
    void GetAllStreams() override
    {
        m_device->QueueRequest("GetAllStreams", "Kalo/streams?input=" + std::to_string(m_number),
                               [](const char*, unsigned) { return false; }, 1);
    }
    void GetAudioInfo() override
    {
        m_device->QueueRequest("GetAudioInfo", "Kalo/audio?input=" + std::to_string(m_number),
                               [](const char*, unsigned) { return false; }, 1);
    }
    bool HasPrimaryContext() const override { return primary; }
    void StartPrimaryMetadata(bool https) override
    {
        Note(https ? "StartMetadata https" : "StartMetadata http");
        if (queueOnStart)
            m_device->QueueStreamRequest("SetStreamMetadata", "Kalo/metadata-setup",
                                         [](const char*, unsigned) { return false; }, 1);
    }
    void ClosePrimaryMetadata() override { Note("CloseMetadata"); }
    void SetMetadataRestart() override { Note("MetadataRestart"); }
    bool OnHostAudio(const uint8_t*, uint32_t, uint8_t subAddress) override
    {
        Note("Audio " + std::to_string(subAddress));
        return true;
    }
    TiXmlElement* BuildAudioXml() override { return nullptr; }
    bool ApplyAudioXml(const TiXmlElement*) override { return false; }
    void BuildContextXml(TiXmlElement* element, int index) override
    {
        if (element->ValueStr() == "Video")
        {
            TiXmlElement input("Input");
            input.SetAttribute("Number", m_number);
            element->InsertEndChild(input);
        }
        else if (element->ValueStr() == "Context")
            element->SetAttribute("Index", index);
    }
    bool ApplyContextXml(const TiXmlElement* element, bool, int number) override
    {
        Note("ApplyContext " + element->ValueStr() + " " + std::to_string(number));
        return false;
    }
    void ApplyCommandXml(const TiXmlElement* element) override { Note("Command " + element->ValueStr()); }
    int GetContextCount() const override { return contexts; }
    int GetContextNumberAt(int index) const override { return 10 * m_number + index; }
    int GetAddedContextCount() const override { return addedContexts; }
    void SetStreamEnable(int stream, bool enable) override
    {
        Note("SetStreamEnable " + std::to_string(stream) + (enable ? " 1" : " 0"));
    }
    void RequestPrivacyMasks() override { Note("GetPrivacyMasks"); }

    bool primary = true;
    bool queueOnStart = false;
    bool performResult = false;
    int contexts = 1;
    int addedContexts = 0;

private:
    void Note(const std::string& what)
    {
        if (m_calls)
            m_calls->push_back(std::to_string(m_number) + " " + what);
    }
    int m_number;
    CDevice* m_device;
    std::vector<std::string>* m_calls;
};

// The host's global settings as the plug-in would hold them.
struct STestSettings
{
    std::string ntp;
    int secondsPerConnect = 300;
    void SetCameraNTPAddress(const std::string& text) { ntp = text; }
};

// Host event documents (command 4) and log lines of the running test.
std::vector<std::string>& Events();
std::vector<std::string>& Logs();
bool Logged(const std::string& part);
int CountLogged(const std::string& part);

class DeviceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A device made enabled with the given extra attributes and inputs.
    void Make(const std::string& httpConfig = "1", int inputs = 1, const std::string& host = "cam1",
              const std::string& port = "80");
    bool Apply(const std::string& deviceXml, bool full = true);
    std::string Build();
    // Runs posted calls and due tasks until nothing changes.
    void Pump();
    // Answers the request in flight (after pumping); returns its URL path
    // below the base URL.
    std::string Answer(const std::string& body);
    std::string FailCurrent(unsigned short code);
    std::string Current();
    FakeHttpChannel* Channel() const { return m_channels.empty() ? nullptr : m_channels.back(); }

    static std::string ExplainReply(const std::string& extra = "");

    ipcam::CManualClockExecutor m_clock;
    STestSettings m_plugin;
    std::vector<std::string> m_sent;
    std::vector<std::string> m_calls;
    std::vector<FakeHttpChannel*> m_channels; // owned by the device
    std::unique_ptr<CDevice> m_device;
    std::string m_pinFile;
    // The gap-operation sink new devices get (none unless a test sets one).
    ipcam::IRimvaultEventSink* m_sink = nullptr;
};

} // namespace devicetest
