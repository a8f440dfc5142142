/*
 * Checks the Corvane3 plug-in class by calling its methods directly. Every test makes its own
 * plug-in object, so a setting changed in one has no effect on the next. Fixed answers are
 * compared with literals, while the device factory and the event sink are replaced by test types
 * that note calls as text. The last test runs Select on a real pipe.
 */
#include "ManagerTestKit.h"
#include "foundation/util/DescriptorSet.h"
#include "plugin/Corvane3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/uuid/nil_generator.hpp>

using namespace c3test;

TEST(Corvane3, IdentityAndHostValues)
{
    Corvane3 plugin;
    EXPECT_EQ(plugin.GetPluginId(), 0x460000u);
    EXPECT_STREQ(plugin.GetModuleName(), "corvane3PI");
    EXPECT_STREQ(plugin.GetDescription(), "Corvane3");
    EXPECT_STREQ(plugin.GetConfigFileName(), "corvane3.xml");
    // Asked again through the interface type, since callers holding only that reference must get
    // the same name.
    EXPECT_STREQ(static_cast<ipcam::IRimvaultPlugIn&>(plugin).GetConfigFileName(), "corvane3.xml");
    EXPECT_EQ(plugin.GetLoadWord3(), 0x1000068u);
    EXPECT_EQ(plugin.GetLoadWord4(), 0x3000080u);
    EXPECT_EQ(plugin.GetLoadWord6(), 0x2000010u);
    EXPECT_EQ(plugin.GetDefaultPort(), 80u);
    EXPECT_EQ(plugin.GetDefaultHttpConfig(), 2);
    EXPECT_TRUE(plugin.SupportsMetadata());
    EXPECT_FALSE(plugin.UsesSecondsPerConnect());
    EXPECT_EQ(plugin.GetPluginType(), 0x460000u);
    EXPECT_EQ(plugin.GetSecondsPerConnect(), 300);
    EXPECT_EQ(plugin.GetCameraNTPAddress(), "");
}

TEST(Corvane3, OemEntryFollowsTheDefaultCredentialsSetting)
{
    Corvane3 plugin;
    EXPECT_EQ(plugin.GetOemCount(), 1u);
    EXPECT_STREQ(plugin.GetOemDescription(0), "Merid");
    // The count is 1, so indexes 1 and 2 lie past the end; they must give an empty string and not
    // null, which EXPECT_STREQ tells apart.
    EXPECT_STREQ(plugin.GetOemDescription(1), "");
    EXPECT_STREQ(plugin.GetOemDescription(2), "");
    EXPECT_STREQ(plugin.GetDefaultUsername(), SDefaultCredentials::kDefaultUsername);
    EXPECT_STREQ(plugin.GetDefaultPassword(), SDefaultCredentials::kDefaultPassword);
    // One call has to change both the OEM getters and the default password getter.
    plugin.SetDefaultCredentials("operator", "s3cret");
    EXPECT_STREQ(plugin.GetOemUsername(0), "operator");
    EXPECT_STREQ(plugin.GetOemPassword(0), "s3cret");
    EXPECT_STREQ(plugin.GetDefaultPassword(), "s3cret");
}

TEST(Corvane3, DeviceFactoryIsASeam)
{
    CHostCapture host;
    Corvane3 plugin;
    plugin.SetDeviceFactory(nullptr); // without a device type nothing is made
    EXPECT_EQ(plugin.CreateDevice(1), nullptr);
    EXPECT_TRUE(host.HasLog("no camera device type is available", LogWarning));
    SDeviceJournal journal;
    // The lambda keeps a reference to the journal, so devices may be created only while the
    // journal is alive.
    plugin.SetDeviceFactory([&journal](uint32_t number) { return new CTestDevice(number, journal); });
    std::unique_ptr<ipDevice> device(plugin.CreateDevice(4));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(journal.calls, std::vector<std::string>{"create 4"});
}

TEST(Corvane3, RetrievalCallsAreInertWithoutAnEventSink)
{
    Corvane3 plugin;
    // No sink is set yet, so these calls must simply return.
    plugin.OnDeviceRemoved(3);
    plugin.OnDiskSpaceReserved(boost::uuids::nil_uuid(), "/t", "/o");
    plugin.OnDiskSpaceRefused(boost::uuids::nil_uuid());
    EXPECT_EQ(plugin.GetDevice(1), nullptr);

    struct CSink : ipcam::IRimvaultEventSink
    {
        // Belongs to the test, because the sink itself is handed to the plug-in and the texts are
        // still read after ReleaseResources.
        std::vector<std::string>* calls;
        void OnDiskSpaceReserved(const boost::uuids::uuid&, std::string tmp, std::string out) override
        {
            calls->push_back("reserved " + tmp + " " + out);
        }
        void OnDiskSpaceRefused(const boost::uuids::uuid&) override { calls->push_back("refused"); }
        void OnDeviceDeleted(uint32_t type, uint32_t number) override
        {
            calls->push_back("deleted " + std::to_string(type) + " " + std::to_string(number));
        }
        bool RegisterDevice(uint32_t, uint32_t) override { return false; }
        void OnDeviceDisabled(uint32_t) override {}
        void OnDeviceConnectionChanged(const RimvaultDeviceKey&, int, int64_t) override {}
        void RequestDiskSpace(const boost::uuids::uuid&, uint32_t) override {}
        void OnRecordingDownloaded(const std::shared_ptr<ipcam::SRetrieveOperation>&,
                                   const SRecordingConversionRequest&) override
        {
        }
        void OnOperationCompleted(const std::shared_ptr<ipcam::SRetrieveOperation>&) override {}
        void OnOperationFailed(const std::shared_ptr<ipcam::SRetrieveOperation>&, const std::string&, int) override {}
        bool IsDeviceRegistered(uint32_t) override { return false; }
    };
    std::vector<std::string> calls;
    std::unique_ptr<CSink> sink(new CSink());
    // Has to come before the move, after which this pointer no longer refers to the sink.
    sink->calls = &calls;
    plugin.SetRimvaultEventSink(std::move(sink));
    plugin.OnDeviceRemoved(3);
    plugin.OnDiskSpaceReserved(boost::uuids::nil_uuid(), "/t", "/o");
    plugin.OnDiskSpaceRefused(boost::uuids::nil_uuid());
    // The type is the plug-in ID in decimal: 0x460000 is 4587520. The exact list also shows that
    // the calls made before the sink was set were not kept and replayed.
    EXPECT_EQ(calls, (std::vector<std::string>{"deleted 4587520 3", "reserved /t /o", "refused"}));
    plugin.ReleaseResources();
    // The sink must no longer be reached after the release, so the count stays at 3.
    plugin.OnDeviceRemoved(5);
    EXPECT_EQ(calls.size(), 3u);
}

TEST(Corvane3, SelectWaitsAboutOneSecondWithoutReadyDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Corvane3 plugin;
    CDescriptorSet read;
    FdZero(&read);
    FdSetAdd(fds[0], &read);
    // The pipe is still empty, so the wait runs out and the result is 0.
    EXPECT_EQ(plugin.Select(fds[0] + 1, &read, nullptr, nullptr, 1000), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The set is filled again because select() removes descriptors that were not ready.
    FdZero(&read);
    FdSetAdd(fds[0], &read);
    EXPECT_EQ(plugin.Select(fds[0] + 1, &read, nullptr, nullptr, 1000), 1);
    close(fds[0]);
    close(fds[1]);
}
