// The camera device's side of card retrieval: the card protocol made from
// the identity reply only with a sink and a camera that is not this host,
// one connection state per device whatever its inputs say, the protocol
// ended by a close, and the device attribute "RimvaultSupported".

#include "DeviceTestKit.h"

#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <algorithm>

using namespace devicetest;

namespace
{

class CSink : public ipcam::IRimvaultEventSink
{
public:
    bool RegisterDevice(uint32_t, uint32_t device) override
    {
        calls.push_back("register " + std::to_string(device));
        return true;
    }
    void OnDiskSpaceReserved(const boost::uuids::uuid&, std::string, std::string) override {}
    void OnDiskSpaceRefused(const boost::uuids::uuid&) override {}
    void OnDeviceDeleted(uint32_t, uint32_t) override {}
    void OnDeviceDisabled(uint32_t device) override { calls.push_back("disabled " + std::to_string(device)); }
    void OnDeviceConnectionChanged(const RimvaultDeviceKey& key, int state, int64_t) override
    {
        calls.push_back("state " + std::to_string(key.m_deviceId) + " " + std::to_string(key.m_pluginType) + " " +
                        std::to_string(state));
    }
    void RequestDiskSpace(const boost::uuids::uuid&, uint32_t) override {}
    void OnRecordingDownloaded(const std::shared_ptr<ipcam::SRetrieveOperation>&,
                               const SRecordingConversionRequest&) override
    {
    }
    void OnOperationCompleted(const std::shared_ptr<ipcam::SRetrieveOperation>&) override {}
    void OnOperationFailed(const std::shared_ptr<ipcam::SRetrieveOperation>&, const std::string& action,
                           int error) override
    {
        calls.push_back("failed " + action + " " + std::to_string(error));
    }
    bool IsDeviceRegistered(uint32_t) override { return registered; }

    bool registered = false;
    std::vector<std::string> calls;
};

class DeviceRetrievalTest : public DeviceTest
{
protected:
    void Identify() { Answer(ExplainReply()); }
    bool Sent(const std::string& url) const
    {
        return std::any_of(m_sent.begin(), m_sent.end(),
                           [&](const std::string& s) { return s.find(url) != std::string::npos; });
    }

    CSink sink;
};

TEST_F(DeviceRetrievalTest, TheIdentityReplyMakesTheCardProtocolOnlyWithASinkForAnotherHost)
{
    struct SCase
    {
        bool withSink;
        const char* host;
        bool made;
    };
    for (const SCase& c : {SCase{true, "cam1", true}, SCase{false, "cam1", false}, SCase{true, "127.0.0.1", false},
                           SCase{true, "localhost", false}})
    {
        m_sent.clear();
        m_sink = c.withSink ? &sink : nullptr;
        Make("1", 0, c.host);
        Identify();
        EXPECT_EQ(m_device->GetStorageProtocol() != nullptr, c.made) << c.host << c.withSink;
        // The card's start-up joins the camera's start-up list.
        for (int i = 0; i < 12 && Channel()->HasRequest(); ++i)
            Answer("Error [404]\r\n");
        EXPECT_EQ(Sent("Kalo/element.cgi?action=read&group=Record"), c.made) << c.host;
        EXPECT_EQ(Sent("Kalo/storage.cgi?action=Explain"), c.made) << c.host;
    }
}

TEST_F(DeviceRetrievalTest, OneConnectionStatePerDevice)
{
    m_sink = &sink;
    Make("1", 2);
    Identify();
    sink.calls.clear();
    m_device->NotifyRimvaultConnection(1, 0);
    m_device->NotifyRimvaultConnection(1, 1); // a second input: still connected
    m_device->NotifyRimvaultConnection(2, 0); // the other input still is
    EXPECT_EQ(sink.calls, std::vector<std::string>{"state 1 4587520 1"});
    m_device->NotifyRimvaultConnection(2, 1);
    m_device->NotifyRimvaultConnection(2, 1);
    m_device->NotifyRimvaultConnection(2, -1);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"state 1 4587520 1", "state 1 4587520 2"}));
    // The whole device lost at once (a refused request stream).
    m_device->NotifyRimvaultConnection(1, 0);
    m_device->NotifyRimvaultConnection(2, -1);
    EXPECT_EQ(sink.calls.back(), "state 1 4587520 2");
    EXPECT_FALSE(m_device->GetStorageProtocol()->IsRunning());
}

TEST_F(DeviceRetrievalTest, ACloseEndsTheProtocolAndARestartMakesANewOne)
{
    m_sink = &sink;
    Make("1", 0);
    Identify();
    const auto first = m_device->GetStorageProtocol();
    ASSERT_TRUE(first);
    auto op = std::make_shared<ipcam::SRetrieveOperation>();
    op->m_state = RimvaultOperationState::Running;
    m_device->StartRetrieve(op);
    EXPECT_TRUE(first->IsRunning());
    sink.calls.clear();

    // A changed address restarts the device: the protocol of before ends
    // (its requests went with the closed lists) and fails its attempt.
    Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"cam2\" Port=\"80\" username=\"u\" password=\"p\" "
          "HttpConfig=\"1\"/>");
    EXPECT_EQ(m_device->GetStorageProtocol(), nullptr);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"disabled 1", "failed stop the camera-card protocol -13"}));
    Identify();
    ASSERT_TRUE(m_device->GetStorageProtocol());
    EXPECT_NE(m_device->GetStorageProtocol(), first);

    // Without a protocol a started attempt fails at once.
    Apply("<Device Number=\"1\" Enabled=\"0\"/>");
    EXPECT_EQ(m_device->GetStorageProtocol(), nullptr);
    sink.calls.clear();
    op->m_state = RimvaultOperationState::Running;
    m_device->StartRetrieve(op);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"failed start without a camera-card protocol -13"});
}

TEST_F(DeviceRetrievalTest, RimvaultSupportedAndTheDownloadEndpoint)
{
    m_sink = &sink;
    Make("1", 0, "cam1", "8080");
    EXPECT_NE(Build().find("RimvaultSupported=\"0\""), std::string::npos);
    Apply("<Device Number=\"1\" RimvaultSupported=\"1\"/>", false);
    EXPECT_NE(Build().find("RimvaultSupported=\"1\""), std::string::npos); // no protocol yet: the host's value
    Identify();
    EXPECT_NE(Build().find("RimvaultSupported=\"0\""), std::string::npos); // the manager's: not registered
    sink.registered = true;
    EXPECT_NE(Build().find("RimvaultSupported=\"1\""), std::string::npos);

    std::string base, pin;
    ASSERT_TRUE(m_device->GetCameraEndpoint(base, pin));
    EXPECT_EQ(base, "http://cam1:8080/");
}

} // namespace
