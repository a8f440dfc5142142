#pragma once
// A camera device stand-in for the PTZ tests: records every queued request
// and answers it with a canned camera reply (zero-terminated, the length
// counting the zero, as the device's request queue delivers replies), and a
// log sink that keeps the lines.

#include "control/ptz/PTZControl.h"
#include "foundation/util/Log.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace ptztest
{

struct SRecordedRequest
{
    std::string name;
    std::string url;
    ipcam::ReplyHandler handler;
    ipcam::RequestErrorHook error;
    bool named = false; // queued with an error hook
};

class FakePtzDevice : public kalo3::IPtzDevice
{
public:
    void QueueRequest(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
                      int skipOnError) override
    {
        EXPECT_EQ(skipOnError, 1);
        SRecordedRequest request;
        request.name = requestName;
        request.url = url;
        request.handler = handler;
        requests.push_back(request);
    }
    bool QueueNamedCommand(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook& error) override
    {
        SRecordedRequest request;
        request.name = requestName;
        request.url = url;
        request.handler = handler;
        request.error = error;
        request.named = true;
        requests.push_back(request);
        return true;
    }
    bool HasActiveRequests() const override { return busy; }
    bool IsZoomOperation() const override { return zoomOperation; }
    bool CheckResponse(const char*, unsigned, const char* label) override
    {
        checked.push_back(label);
        return false;
    }
    const std::string& GetName() const override { return name; }
    uint32_t GetDeviceId() const override { return 7; }
    bool IsAreaZoomTiltKept() const override { return keepTiltSign; }
    int GetValidImageSourceCount(int) const override { return validImageSources; }

    // Answers request index with body as the queue hands it over: the text,
    // a terminating zero, and a length that counts it.
    bool Answer(std::size_t index, const std::string& body)
    {
        EXPECT_LT(index, requests.size());
        if (index >= requests.size() || !requests[index].handler)
            return false;
        std::vector<char> bytes(body.begin(), body.end());
        bytes.push_back('\0');
        return requests[index].handler(bytes.data(), static_cast<unsigned>(bytes.size()));
    }
    // Answers the last request of that name.
    bool AnswerLast(const std::string& requestName, const std::string& body)
    {
        for (std::size_t i = requests.size(); i-- > 0;)
            if (requests[i].name == requestName)
                return Answer(i, body);
        ADD_FAILURE() << "no request " << requestName;
        return false;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& request : requests)
            names.push_back(request.name);
        return names;
    }
    std::vector<std::string> Urls() const
    {
        std::vector<std::string> urls;
        for (const auto& request : requests)
            urls.push_back(request.url);
        return urls;
    }
    const SRecordedRequest& Last() const { return requests.back(); }

    std::vector<SRecordedRequest> requests;
    std::vector<std::string> checked;
    std::string name = "cam1";
    bool busy = false;
    bool zoomOperation = false;
    bool keepTiltSign = false;
    int validImageSources = 1;
};

// Hands body to a kept reply handler as the queue does.
inline bool Reply(const ipcam::ReplyHandler& handler, const std::string& body)
{
    std::vector<char> bytes(body.begin(), body.end());
    bytes.push_back('\0');
    return handler(bytes.data(), static_cast<unsigned>(bytes.size()));
}

class CapturingLogSink : public ILogSink
{
public:
    CapturingLogSink() : m_previous(GetLogSink()) { SetLogSink(this); }
    ~CapturingLogSink() override { SetLogSink(m_previous); }
    void WriteLog(int level, const char* text, std::size_t length) override
    {
        lines.push_back(std::to_string(level) + " " + std::string(text, length));
    }
    bool Has(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    ILogSink* m_previous;
};

// The capability reply of a camera with a full PTZ head.
inline std::string FullPtzReply()
{
    return "pansp.Valid=[-100..100]\r\n"
           "tiltsp.Valid=[-100..100]\r\n"
           "zoomsp.Valid=[-10..10]\r\n"
           "zoom.Valid=[1..30]\r\n"
           "RelativeMove=pan,tilt,zoom\r\n"
           "RelativeMove.units=fov,degrees\r\n";
}

inline TiXmlElement ParseElement(const std::string& xml)
{
    TiXmlDocument document;
    document.Parse(xml.c_str());
    EXPECT_FALSE(document.Error()) << xml;
    const TiXmlElement* root = document.RootElement();
    return root ? *root : TiXmlElement("missing");
}

inline std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}

// A controller for input 0 of a fake device with a settable clock.
class PtzFixture : public ::testing::Test, public kalo3::IPtzEventSink
{
protected:
    void SetUp() override { Make(""); }

    void Make(const std::string& imageSourceId, int input = 0)
    {
        control.reset();
        device.requests.clear();
        control = std::make_shared<CPTZControl>(imageSourceId, input, &device);
        control->SetClock([this] { return clock; });
        control->SetEventSink(this);
    }
    void OnAuxCommands(uint32_t dev, uint32_t in,
                       const std::vector<std::pair<std::string, std::string>>& pairs) override
    {
        auxEvents.push_back({dev, in, pairs});
    }
    // Answers "GetPTZConfig" and forgets the requests so far.
    bool Configure(const std::string& reply)
    {
        const bool changed = device.AnswerLast("GetPTZConfig", reply);
        device.requests.clear();
        return changed;
    }
    // A capability reply handed over as the queue does (zero counted).
    bool Feed(const std::string& reply)
    {
        return control->HandlePTZConfiguration(reply.c_str(), static_cast<unsigned>(reply.size() + 1));
    }
    void Command(const std::string& xml)
    {
        TiXmlElement element = ParseElement(xml);
        control->ExecuteCommandXml(&element);
    }
    bool Apply(const std::string& xml)
    {
        TiXmlElement element = ParseElement(xml);
        return control->ApplyPTZXml(&element);
    }

    struct SAuxEvent
    {
        uint32_t device;
        uint32_t input;
        std::vector<std::pair<std::string, std::string>> pairs;
    };

    CapturingLogSink log;
    FakePtzDevice device;
    std::shared_ptr<CPTZControl> control;
    int64_t clock = 1000000;
    std::vector<SAuxEvent> auxEvents;
};

} // namespace ptztest
