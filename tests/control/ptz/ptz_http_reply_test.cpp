// The PTZ controller on the real device request queue and HTTP client
// against the simulated camera: replies reach the handlers zero-terminated
// with the zero counted, so the capability reply is read; a failed stop is
// sent again on the queue's retry schedule.

#include "PtzTestKit.h"

#include "foundation/http/FakeCamSuite.h"
#include "foundation/http/HttpTestLoop.h"
#include "foundation/http/RecordingObserver.h"

#include "foundation/http/RequestQueue.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace ptztest;

namespace
{

// The pansp=0 route answers the first stop with status 500 and the second with OK, while a move
// with pansp=100 falls to the plain ptzfi.cgi route below it. The first test relies on Count=8 for
// presets, Count=0 for patterns and the exact pattern name "apple peel".
const char kScenario[] = R"({
  "routes": [
    {"path": "/Kalo/ptzfi.cgi", "query": {"action": "explain"},
     "body": "pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\nzoomsp.Valid=[-10..10]\r\n"},
    {"path": "/Kalo/ptzfi.cgi", "query": {"action": "ContinuousMove", "pansp": "0"},
     "responses": [{"status": 500, "body": "Error [500]\r\n"}, {"body": "OK\r\n"}]},
    {"path": "/Kalo/ptzfi.cgi", "body": "OK\r\n"},
    {"path": "/Kalo/presets.cgi", "query": {"action": "explain"}, "body": "Count=8\r\n"},
    {"path": "/Kalo/presets.cgi", "query": {"action": "read"}, "body": "id=1,name=Door\r\nid=2,name=Gate\r\n"},
    {"path": "/Kalo/patterns.cgi", "query": {"action": "explain"}, "body": "Count=0\r\n"},
    {"path": "/Kalo/patterns.cgi", "query": {"action": "read"}, "body": "id=1,name=apple peel\r\n"}
  ]})";

// A device whose requests go through one real request list and channel.
class QueueDevice : public FakePtzDevice
{
public:
    // m_list has to point to a list from the start, since HasActiveRequests and Queue dereference
    // it. The channel is borrowed, not owned.
    QueueDevice(ipcam::CDeviceHttpChannel* channel) : m_channel(channel) { NewList(); }

    // The last argument is ignored and an empty error hook is passed on, so a failure of such a
    // request does not come back through a hook.
    void QueueRequest(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler, int) override
    {
        Queue(requestName, url, handler, ipcam::RequestErrorHook());
    }
    // Takes the same path as a plain request but keeps the caller's error hook. It returns true as
    // soon as the request is queued, before the outcome is known.
    bool QueueNamedCommand(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook& error) override
    {
        Queue(requestName, url, handler, error);
        return true;
    }
    bool HasActiveRequests() const override { return m_list->HasPending() || m_channel->IsBusy(); }

    // (length, last byte is zero) of every reply handed to a handler.
    std::vector<std::pair<unsigned, bool>> replies;

private:
    void NewList()
    {
        m_list = boost::make_shared<ipcam::CRequestList>([](bool, int) {});
    }
    void Queue(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
               const ipcam::RequestErrorHook& error)
    {
        names.push_back(requestName);
        // An idle channel starts a fresh list; a running one takes the
        // request at the back of its list.
        const bool idle = !m_channel->IsBusy() && !m_list->HasPending();
        // The idle state is taken once, before QueueGet adds to the list, and decides both the
        // fresh list here and the Execute below. Asked again after QueueGet, the list could
        // already count the new request as pending.
        if (idle)
            NewList();
        // The reply arrives after this call has returned, so the lambda holds the handler by
        // value.
        ipcam::ReplyHandler inner = handler;
        m_list->QueueGet(url.c_str(), 1,
                         [this, inner](const char* data, unsigned len) {
                             // The length test comes first because data[len - 1] would lie before
                             // the buffer for an empty reply. An empty handler is not called and
                             // counts as false.
                             replies.emplace_back(len, len > 0 && data[len - 1] == '\0');
                             return inner ? inner(data, len) : false;
                         },
                         1, error);
        if (idle)
            m_channel->Execute(m_list);
    }

public:
    // Request names in the order they were queued, whether or not a reply has come.
    std::vector<std::string> names;

private:
    ipcam::CDeviceHttpChannel* m_channel;
    boost::shared_ptr<ipcam::CRequestList> m_list;
};

class PtzOnTheRequestQueue : public httptest::FakeCamSuite<kScenario, false>
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs; its resets then act
        // on pointers that are still null.
        ASSERT_TRUE(s_cam && s_cam->HttpPort() > 0);
        // Sent() reads the whole log, so lines from before this test have to go.
        s_cam->ClearLog();
        m_http = m_loop.Channel("cURL", httptest::Credentials("", ""));
        SDeviceAddress address(1, "127.0.0.1", s_cam->HttpPort());
        m_channel.reset(new ipcam::CDeviceHttpChannel(address, ipcam::SRetrySchedule([] { return 300; }), m_http.get(),
                                                      &m_loop.Clock(), &m_observer));
        m_device.reset(new QueueDevice(m_channel.get()));
    }
    void TearDown() override
    {
        // Users are released before what they use: the controller was given a raw pointer to the
        // device, the device one to the channel, and the channel one to the HTTP client. Another
        // order would leave a dangling pointer behind for a while.
        m_control.reset();
        m_device.reset();
        m_channel.reset();
        m_http.reset();
    }
    // The continuous moves the camera saw (path and query).
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        for (const std::string& line : s_cam->Log())
        {
            // The 6 is the length of "/Kalo/", so the result starts at the script name and ends
            // before the next space. If no space follows, the length computed from npos stays huge
            // and substr stops at the end of the line.
            const size_t kalo = line.find("/Kalo/");
            if (kalo != std::string::npos && line.find("ContinuousMove", kalo) != std::string::npos)
                out.push_back(line.substr(kalo + 6, line.find(' ', kalo) - kalo - 6));
        }
        return out;
    }

    CapturingLogSink m_log;
    httptest::HttpTestLoop m_loop;
    httptest::RecordingObserver m_observer;
    std::unique_ptr<ipcam::CCurlHttpChannel> m_http;
    std::unique_ptr<ipcam::CDeviceHttpChannel> m_channel;
    std::unique_ptr<QueueDevice> m_device;
    std::shared_ptr<CPTZControl> m_control;
};

TEST_F(PtzOnTheRequestQueue, RepliesCountTheirZeroAndTheCapabilitiesAreRead)
{
    m_control = std::make_shared<CPTZControl>("", 0, m_device.get());
    // Replies queue further requests, so an idle queue alone does not mean the start-up is over;
    // the sixth name is awaited too. The extra run afterwards gives a surplus request time to show
    // up in the exact list below.
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_device->names.size() >= 6 && !m_device->HasActiveRequests(); }));
    m_loop.RunFor(50);
    EXPECT_EQ(m_device->names, (std::vector<std::string>{"GotoPresetMark", "ReadPatternMarks", "GetPTZConfig",
                                                         "ExplainPresets", "ExplainPatterns", "ReadMarks"}));
    ASSERT_FALSE(m_device->replies.empty());
    // The first reply is the preset list fetched under the name GotoPresetMark: two lines of 16
    // bytes with their line ends, plus the zero, make 33.
    for (const auto& reply : m_device->replies)
        EXPECT_TRUE(reply.second) << "reply of length " << reply.first << " ends in a zero";
    // "id=1,name=Door\r\nid=2,name=Gate\r\n" and its zero.
    EXPECT_EQ(m_device->replies[0].first, 33u);
    EXPECT_TRUE(m_control->IsPanAvailable());
    EXPECT_TRUE(m_control->IsTiltAvailable());
    EXPECT_TRUE(m_control->IsZoomSpeedAvailable());
    EXPECT_EQ(m_control->GetSupportMask(), 1u);
    EXPECT_EQ(m_control->GetPresets().GetMaxCount(), 8);
    EXPECT_EQ(m_control->GetPresets().GetMarks(), (std::map<int, std::string>{{1, "Door"}, {2, "Gate"}}));
    EXPECT_TRUE(m_control->GetPatterns().IsApplePeel());
}

TEST_F(PtzOnTheRequestQueue, AFailedStopIsSentAgain)
{
    m_control = std::make_shared<CPTZControl>("", 0, m_device.get());
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_control->IsConfigured() && !m_device->HasActiveRequests(); }));
    m_loop.RunFor(50);
    // Drops the start-up requests, so the log holds just the move and the stops.
    s_cam->ClearLog();
    TiXmlElement move = ParseElement("<Input Opcode=\"34\" Parm=\"63\"/>");
    m_control->ExecuteCommandXml(&move);
    m_control->Tick(1);
    // The move has to finish first, so that the stop starts on an idle channel.
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_device->HasActiveRequests(); }));
    TiXmlElement stop = ParseElement("<Input Opcode=\"32\" Parm=\"0\"/>");
    m_control->ExecuteCommandXml(&stop);
    m_control->Tick(2);
    // Two entries are the move and the first stop, the one answered with status 500.
    ASSERT_TRUE(m_loop.RunUntil([&] { return Sent().size() >= 2; }));
    EXPECT_TRUE(m_device->replies.back().second);
    m_loop.RunFor(100);
    EXPECT_TRUE(m_device->HasActiveRequests()) << "the stop waits for its retry";
    // A controller tick while the retry is pending must not add a stop of its own; the exact list
    // at the end would show a third one.
    m_control->Tick(3);
    // The queue's retry schedule runs on the executor clock.
    ASSERT_TRUE(m_loop.RunUntil([&] {
        // Moves the clock 10000 ms at every poll, so the retry falls due without a real wait.
        m_loop.AdvanceMs(10000);
        return !m_device->HasActiveRequests();
    }));
    const std::string stopQuery = "ptzfi.cgi?action=ContinuousMove&pansp=0&tiltsp=0&zoomsp=0";
    EXPECT_EQ(Sent(), (std::vector<std::string>{"ptzfi.cgi?action=ContinuousMove&pansp=100&tiltsp=0&zoomsp=0",
                                                stopQuery, stopQuery}));
}

} // namespace
