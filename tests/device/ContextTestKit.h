/*
 * Runs a TestContext against a fake input and a device whose HTTP requests the test answers by
 * hand. MakeContext has to come first; AddStream, Pass, AnswerAll and Frame then drive the
 * context, and time moves only when a test assigns m_now or m_wallMs. What goes out to the host
 * passes through CaptureFramesAndEvents, which files frames in Frames() and event documents in
 * devicetest::Events(). Both lists are shared by the whole process, so the fixtures empty them
 * before each test.
 */
#pragma once
// Test kit of the stream context: a device whose start-up list has been
// answered (no request outstanding), a scripted input, a context with a
// manual clock, and a capture of the video frames sent to the host.

#include "DeviceTestKit.h"
#include "foundation/util/DescriptorSet.h"

#include "device/Context.h"
#include "plugin/host/HostRecords.h"

#include <cstring>

namespace contexttest
{

// CaptureFramesAndEvents fills this by position, so the field order must match its initializer. It
// keeps the frame's description, not its bytes.
struct SFrame
{
    uint32_t source;
    uint32_t format;
    uint32_t length;
    uint32_t seconds;
    uint16_t milliseconds;
    uint8_t type;
    uint8_t flags;
    uint32_t extraLength;
};

inline std::vector<SFrame>& Frames()
{
    // A static in an inline function is one object for all source files that include this header.
    static std::vector<SFrame> frames;
    return frames;
}

// Replaces the base fixture's callback, so it repeats the event capture (command 4) besides adding
// frames (command 1). A null record and other commands are ignored.
extern "C" inline void CaptureFramesAndEvents(SHostRecord* record, int)
{
    if (record == nullptr)
        return;
    if (record->m_command == 4 && record->m_data)
        devicetest::Events().push_back(std::string(static_cast<const char*>(record->m_data), record->m_length));
    if (record->m_command == 1)
    {
        const SHostMediaPayload& media = record->m_payload.m_media;
        Frames().push_back(SFrame{record->m_source, record->m_format, record->m_length, media.m_seconds,
                                  media.m_milliseconds, media.m_frameType, media.m_frameFlags,
                                  media.m_extraLength});
    }
}

// Answers the context from public fields that a test can change between calls. Calls leave a trace
// in two of them: GetAudioInfo raises audioInfoRequests, and ClearMetadataRestartWanted resets
// metadataRestart.
class FakeContextInput : public IContextInput
{
public:
    bool IsSourcesRead() const override { return ready; }
    bool HasAudioInput() const override { return audio; }
    int GetValidSourceCount() const override { return sources; }
    bool IsCurrentImageSource(int, const std::string& id) const override { return id == currentSource; }
    int GetFisheyeMount() const override { return mount; }
    void BuildPtzXml(TiXmlElement* input, int streamNumber, int contextNumber) override
    {
        if (ptz)
        {
            TiXmlElement element("PTZ");
            element.SetAttribute("Stream", streamNumber);
            element.SetAttribute("Context", contextNumber);
            // InsertEndChild stores a copy, so the local element may go out of scope.
            input->InsertEndChild(element);
        }
    }
    uint16_t GetMetadataUrlPort() const override { return metadataPort; }
    void GetAudioInfo() override { ++audioInfoRequests; }
    bool IsMetadataRestartWanted() const override { return metadataRestart; }
    void ClearMetadataRestartWanted() override { metadataRestart = false; }

    bool ready = true;
    bool audio = true;
    int sources = 1;
    std::string currentSource = "1";
    int mount = 0;
    bool ptz = false;
    uint16_t metadataPort = 0;
    int audioInfoRequests = 0;
    bool metadataRestart = false;
};

// Exposes the session's error record to the tests.
class TestContext : public Context
{
public:
    using Context::Context;
    void SetSessionError(int code, const std::string& text) { RecordError(code, text); }
    bool StreamNotFound() const { return IsStreamNotFound(); }
    void MarkStreamNotFound() { SetStreamNotFound(true); }
    bool ServerTime() const { return Settings().localClock; }
};

class ContextTest : public devicetest::DeviceTest
{
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Frames().clear();
        // Must follow the base SetUp, which installs its own callback and would otherwise override
        // this one.
        SetHostCallback(&CaptureFramesAndEvents);
    }
    void TearDown() override
    {
        // The context was given a plain pointer to the device, so it goes before the base destroys
        // the device.
        m_context.reset();
        DeviceTest::TearDown();
    }

    // A device at 127.0.0.1 (an RTSP connect goes nowhere) with its
    // start-up list answered, and context 2 of input 0 on "Stream.3".
    void MakeContext(const std::string& host = "127.0.0.1", const std::string& port = "1",
                     int contextNumber = 2)
    {
        Make("1", 1, host, port);
        Answer(ExplainReply());
        // Answer pumps after each reply, so a follow-up request is already in flight when the
        // condition is tested again.
        while (Channel() && Channel()->HasRequest())
            Answer("ok=1\r\n");
        // Drops the start-up URLs, so that m_sent shows only what is requested from here on.
        m_sent.clear();
        // The context asks m_input, not an input the device gets from inputFactory.
        m_context.reset(new TestContext(m_device.get(), &m_input, 0, contextNumber, nullptr));
        // The clocks read the members at each call, so a new value counts from the next reading.
        m_context->SetClocks([this]() { return m_now; }, [this]() { return m_wallMs; });
        m_context->SetToken("Stream.3");
        m_context->SetCameraStreamNumber(3);
    }
    // Adds the stream as the host would (first "Input" element).
    void AddStream()
    {
        TiXmlElement input("Input");
        m_context->ApplyXml(&input, true);
    }
    int Pass()
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        return m_context->FdSet(&r, &w, &e);
    }
    // Answers every request in flight with body (URLs in order).
    std::vector<std::string> AnswerAll(const std::string& body)
    {
        std::vector<std::string> urls;
        // Brings posted requests to the channel before the first test of the loop. The loop ends
        // only when replies with this body stop leading to new requests.
        Pump();
        while (Channel() && Channel()->HasRequest())
            urls.push_back(Answer(body));
        return urls;
    }
    int CountEvents(const std::string& part) const
    {
        int n = 0;
        // Adds 1 for each document that contains part, however often it occurs there.
        for (const auto& event : devicetest::Events())
            n += event.find(part) != std::string::npos;
        return n;
    }
    void Frame(uint32_t codec = 7, uint32_t type = 1, int64_t seconds = 1700000000, int64_t usec = 123456)
    {
        m_context->GetVideoBuffer().Reserve(64);
        ext::TimeVal time;
        time.tv_sec = seconds;
        time.tv_usec = usec;
        // Type goes before codec here, the reverse of this method's own parameters: the defaults
        // pass 1, then 7.
        m_context->OnVideoFrame(32, type, codec, 0, time);
    }

    FakeContextInput m_input;
    std::unique_ptr<TestContext> m_context;
    uint32_t m_now = 1000;
    // The same instant as Frame's default time: 1700000000 s is 1700000000000 ms.
    int64_t m_wallMs = INT64_C(1700000000000);
};

} // namespace contexttest
