// Host documents past the size or depth bound are refused before they are
// copied or parsed, with the document error line naming the bound; the
// host's buffer comes back once on every road.

#include "ManagerTestKit.h"
#include "plugin/HostDocumentBounds.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>

using namespace c3test;

namespace
{

// One camera as the module describes it after its start-up (image, mask,
// mirror, WDR, exposure, encoder, motion, ROI, audio and speaker settings),
// and its analytic rules on one input (continuous metadata, motion zone,
// blur, tamper, two object-tracking rules, face detection and temperature),
// as the host may send them back.
const char kCameraDevice[] =
    "<Device Number=\"@\" Enabled=\"1\" ipAddress=\"10.20.@.1\" Port=\"80\" HttpConfig=\"1\" username=\"admin\" "
    "password=\"secret\" Name=\"FakeCam 2000\" Serial=\"02:00:00:00:00:01\" Firmware=\"1.2.3\" "
    "RimvaultSupported=\"0\"><Audio Outputs=\"1\" Inputs=\"2\"><Input Name=\"Audio Input 0\" Number=\"0\"><Schedule>"
    "<Entry FirstHour=\"0\" LastHour=\"167\" Record=\"0\" /></Schedule></Input><Input Number=\"1\" Name=\"Audio "
    "Output\" Output=\"1\"><Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"0\" /></Schedule></Input>"
    "</Audio><Video Inputs=\"1\"><Input Name=\"Live\" Brightness=\"60\" Contrast=\"50\" Saturation=\"50\" "
    "Sharpness=\"53\" Number=\"0\"><Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"1\" /></Schedule>"
    "<DigPTZ><Presets MaxPresets=\"16\" /></DigPTZ><Motion PreMotion=\"1000\" PostMotion=\"1000\" /><Mask "
    "Left=\"320\" Top=\"240\" Width=\"160\" Height=\"120\" /><Mirror Steps=\"0,1,2,3\" Value=\"1\" /><Rotation "
    "Steps=\"-90,0,90\" Value=\"0\" /><WDR Auto=\"DigitalWDR\" Min=\"0\" Max=\"10\" Value=\"6\"><Option "
    "Value=\"Off\" /><Option Value=\"DigitalWDR\" /></WDR><Template ID=\"1\"><Property Name=\"ExposureProfiles\" "
    "Default=\"Auto\" Value=\"Indoor\"><Option Value=\"Auto\" /><Option Value=\"Indoor\" /><Option "
    "Value=\"Outdoor\" /></Property></Template></Input></Video><Codec MinStandard=\"0\" MaxStandard=\"6\" "
    "Steps=\"0,5,6\"><Framerate Min=\"1\" Max=\"30\" /><Resolution Name=\"320x240\" Width=\"320\" Height=\"240\" />"
    "<Resolution Name=\"640x480\" Width=\"640\" Height=\"480\" /><Encoder Number=\"0\" Running=\"0\"><Channel "
    "Number=\"0\" Enabled=\"1\" ID=\"4587776\" Standard=\"5\" Width=\"320\" Height=\"240\" Quality=\"-1\" "
    "Framerate=\"25\" MaskWidth=\"8\" MaskHeight=\"8\" MaskPitch=\"5\" Mask=\"______________________________________"
    "______________________________________________________________                                              "
    "                                                      \" Sensitivity=\"9\" MaxSmartRegions=\"2\">"
    "<StreamSettings><RateControl><CQ><Quality Value=\"5\" /></CQ></RateControl></StreamSettings><MotionOptions "
    "MaskWindows=\"1\"><Option Name=\"Sensitivity\" Min=\"1\" Max=\"10\" /></MotionOptions><ROI Left=\"1\" "
    "Top=\"1\" Width=\"10000\" Height=\"10000\" /></Channel><AudioChannel Number=\"0\" Enabled=\"0\" "
    "Standard=\"0\" SampleRate=\"8000\" BufSizeSamples=\"160\" ID=\"4587792\" /><AudioChannel Enabled=\"0\" "
    "Standard=\"0\" SampleRate=\"8000\" BufSizeSamples=\"512\" ID=\"4587793\" Number=\"1\" /></Encoder></Codec>"
    "<Trigger Outputs=\"0\" Inputs=\"0\" /></Device>";

const char kObjectMetadata[] =
    "<EventMetadata Key=\"ObjectId\" Friendly=\"\" Type=\"2\" /><EventMetadata Key=\"BoundingBox\" "
    "Friendly=\"Object.Bounding Box\" Type=\"3\" /><EventMetadata Key=\"ObjectDetected\" Friendly=\"\" Type=\"2\" />"
    "<EventMetadata Key=\"Confidence\" Friendly=\"\" Type=\"1\" /><EventMetadata Key=\"VehicleType\" "
    "Friendly=\"Object.Vehicle.Type\" Type=\"2\" /><EventMetadata Key=\"Object.Vehicle.Color\" "
    "Friendly=\"Object.Vehicle.Color\" Type=\"6\" /><EventMetadata Key=\"FinalVehicleColor\" "
    "Friendly=\"Object.Vehicle.Color\" Type=\"7\" /><EventMetadata Key=\"Object.Classification\" Friendly=\"\" "
    "Type=\"2\" /><EventMetadata Key=\"UpperClothingColor\" Friendly=\"Object.Person.Upper clothing color\" "
    "Type=\"6\" /><EventMetadata Key=\"LowerClothingColor\" Friendly=\"Object.Person.Lower clothing color\" "
    "Type=\"6\" /><EventMetadata Key=\"FinalUpperClothingColor\" Friendly=\"Object.Person.Upper clothing color\" "
    "Type=\"7\" /><EventMetadata Key=\"FinalLowerClothingColor\" Friendly=\"Object.Person.Lower clothing color\" "
    "Type=\"7\" />";
const char kOsd[] = "<OSD ID=\"1\" BackgroundOpacity=\"50\" BackgroundColor=\"16711680\" BorderOpacity=\"50\" "
                    "BorderColor=\"13369344\" />";

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string CameraRules(int device, int input)
{
    const std::string meta = kObjectMetadata;
    const std::string face = "<EventMetadata Key=\"ObjectId\" Friendly=\"\" Type=\"2\" /><EventMetadata "
                             "Key=\"BoundingBox\" Friendly=\"Object.Bounding Box\" Type=\"3\" /><EventMetadata "
                             "Key=\"FaceTemperature\" Friendly=\"\" Type=\"5\" />";
    const std::string key = "DevicesID=\"4587520\" DeviceNumber=\"" + std::to_string(device) + "\" InputNumber=\"" +
                            std::to_string(input) + "\" ContextNumber=\"0\"";
    return "<Input Number=\"" + std::to_string(input) + "\" " + key +
           "><Rule ID=\"0\" Name=\"AnalyticsMetadata\" DeviceUniqueName=\"0 - continuous\" EnableEventMeta=\"1\" "
           "MetadataOnly=\"1\">" +
           meta + kOsd +
           "</Rule><Rule ID=\"1\" Name=\"Zone_1 - Motion\" DeviceUniqueName=\"0 - Zone_1\" /><Rule ID=\"2\" "
           "Name=\"outoffocus - Blur Detection\" DeviceUniqueName=\"0 - BlurDetection\" /><Rule ID=\"3\" "
           "Name=\"Tamper - Tamper Detection\" DeviceUniqueName=\"0 - TamperDetection\" /><Rule ID=\"4\" "
           "Name=\"Lobby - Crowd\" DeviceUniqueName=\"2 - 1\" EnableEventMeta=\"1\" MetadataOnly=\"0\">" +
           meta + "<EventMetadata Key=\"State\" Friendly=\"\" Type=\"2\" />" + kOsd +
           "</Rule><Rule ID=\"5\" Name=\"Hall - Linger\" DeviceUniqueName=\"2 - 2\" EnableEventMeta=\"1\" "
           "MetadataOnly=\"0\">" +
           meta + kOsd +
           "</Rule><Rule ID=\"6\" Name=\"Face Detection\" DeviceUniqueName=\"3 - facedetection\" "
           "EnableEventMeta=\"1\" MetadataOnly=\"0\">" +
           face + kOsd +
           "</Rule><Rule ID=\"7\" Name=\"Face Temperature\" DeviceUniqueName=\"3 - facetemp\" EnableEventMeta=\"1\" "
           "MetadataOnly=\"0\">" +
           face + kOsd + "</Rule></Input>";
}

// 255 cameras of four video inputs each, every input with the rules above:
// more than the largest fleet the module describes.
std::string Fleet()
{
    std::string devices;
    std::string rules;
    const std::string camera = kCameraDevice;
    const std::size_t video = camera.find("<Input Name=\"Live\"");
    const std::size_t videoEnd = camera.find("</Video>");
    const std::string input = camera.substr(video, videoEnd - video);
    for (int n = 1; n <= 255; ++n)
    {
        std::string device = Replace(camera, "@", std::to_string(n));
        std::string more;
        for (int i = 1; i < 4; ++i)
            more += Replace(input, "Number=\"0\"><Schedule>", "Number=\"" + std::to_string(i) + "\"><Schedule>");
        device.insert(device.find("</Video>"), more);
        devices += device;
        rules += "<Device Number=\"" + std::to_string(n) + "\">";
        for (int i = 0; i < 4; ++i)
            rules += CameraRules(n, i);
        rules += "</Device>";
    }
    return "<?xml ?><Orvedo Delta=\"1\"><Devices ID=\"4587520\">" + devices +
           "</Devices><Analytics ID=\"4587520\">" + rules + "</Analytics></Orvedo>";
}

std::string Nested(std::size_t levels)
{
    std::string text = "<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"1\" ipAddress=\"a\">";
    for (std::size_t i = 3; i < levels; ++i)
        text += "<Input>";
    for (std::size_t i = 3; i < levels; ++i)
        text += "</Input>";
    return text + "</Device></Devices></Orvedo>";
}

class HostDocumentBounds : public ::testing::Test
{
protected:
    HostDocumentBounds() : rig(dir.File("corvane3.xml")) {}

    // Posts the text as the host would and runs the queue; returns how many
    // buffer-consumed records named the text's bytes.
    std::size_t Post(int id, const std::string& text, uint32_t address = 0)
    {
        rig.host.Clear();
        rig.manager->Post(std::unique_ptr<pt::message>(
            new Msg(id, text.data(), static_cast<uint32_t>(text.size()), address)));
        try
        {
            rig.manager->ProcessMessages();
        }
        catch (const std::bad_alloc&)
        {
            failed = true;
        }
        std::size_t returned = 0;
        for (const SCapturedRecord& r : rig.host.WithCommand(HostCommandBufferConsumed))
            if (r.record.m_data == static_cast<const void*>(text.data()))
                ++returned;
        return returned;
    }

    CTempDir dir;
    SManagerRig rig;
    bool failed = false;
};

} // namespace

TEST(HostDocumentDepth, CountsWhatTheParserNests)
{
    const struct
    {
        const char* text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"<a/>", 1},
        {"<a><b/><c><d/></c></a>", 3},
        {"<?xml ?><a x=\"/>\" y='>'><b>text > more</b></a>", 2},
        // Markup the parser skips whole.
        {"<a><!-- <b><c><d> --><![CDATA[<b><c>]]><!DOCTYPE <b>><?pi <b>?></a>", 1},
        // Not element names: the parser keeps these as unknown nodes up to
        // the first '>', quotes or not.
        {"<a><1 \"><b><c>\"></a>", 3},
        {"<a><_b><\xC3\xA9t/></_b></a>", 3},
        // A quoted value that never ends.
        {"<a><b x=\"<c><d><e>", 2},
        // End tags at the top do not take the count below zero.
        {"</a></a><b><c/></b>", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountElementDepth(c.text, std::strlen(c.text), 100), c.depth) << c.text;
    // The count stops just past the limit.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_EQ(CountElementDepth(deep.data(), deep.size(), 64), 65u);
}

TEST_F(HostDocumentBounds, DocumentsPastABoundAreRefusedWithTheBoundNamed)
{
    const std::string padding(kMaxHostDocumentBytes, ' ');
    const struct
    {
        std::string text;
        const char* reason;
    } cases[] = {
        {Nested(kMaxHostDocumentDepth + 1), "elements nested deeper than the bound of 64 levels"},
        {Nested(100000), "elements nested deeper than the bound of 64 levels"},
        {"<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"1\" ipAddress=\"a\"/></Devices></Orvedo>" +
             padding,
         "document of 16777309 bytes is larger than the bound of 16777216 bytes"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Post(MsgConfiguration, c.text), 1u);
        EXPECT_EQ(rig.manager->GetDeviceCount(), 0u);
        EXPECT_TRUE(rig.host.HasLog(std::string("config xml document error ") + c.reason, LogWarning))
            << (rig.host.Logs().empty() ? std::string("no log line") : rig.host.Logs().back());
        EXPECT_EQ(Post(MsgWriteData, c.text), 1u);
        EXPECT_TRUE(rig.host.HasLog(std::string("write xml document error ") + c.reason, LogWarning));
    }
    // At the depth bound the document is applied.
    EXPECT_EQ(Post(MsgConfiguration, Nested(kMaxHostDocumentDepth)), 1u);
    EXPECT_EQ(rig.manager->GetDeviceCount(), 1u);
    EXPECT_TRUE(rig.host.Logs(LogWarning).empty());
}

TEST_F(HostDocumentBounds, TheLargestFleetIsAccepted)
{
    const std::string fleet = Fleet();
    // What the bounds leave room for.
    EXPECT_GT(fleet.size(), 5800000u);
    EXPECT_LT(fleet.size() * 2, kMaxHostDocumentBytes);
    EXPECT_EQ(CountElementDepth(fleet.data(), fleet.size(), 1000), 10u);
    EXPECT_EQ(Post(MsgConfiguration, fleet), 1u);
    EXPECT_EQ(rig.manager->GetDeviceCount(), 255u);
    EXPECT_TRUE(rig.host.Logs(LogWarning).empty());
    EXPECT_EQ(rig.Device(255)->m_osd.size(), 255u * 4u * 5u);
}

TEST_F(HostDocumentBounds, TheBufferComesBackWhenHandlingFails)
{
    EXPECT_EQ(Post(MsgConfiguration, Nested(3)), 1u);
    ASSERT_NE(rig.Device(1), nullptr);
    rig.Device(1)->m_hostDataFails = true;
    const std::string audio(320, '\x55');
    EXPECT_EQ(Post(MsgWriteData, audio, MakeHostAddress(1, 17)), 1u);
    EXPECT_TRUE(failed);
}

// A document within the bounds that the parser still cannot hold (the
// process's address space is limited): the allocation fails inside the
// parse, and the buffer still comes back. In a child process with its
// address space limited; not where the sanitizers reserve their shadow
// memory, nor under the emulator of the 32-bit target, which reserves the
// guest's whole address space up front.
TEST_F(HostDocumentBounds, TheBufferComesBackWhenTheParserRunsOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__x86_64__)
    GTEST_SKIP() << "needs an address-space limit of its own";
#else
    std::string document = "<Orvedo Delta=\"1\">";
    while (document.size() < kMaxHostDocumentBytes - 64)
        document += "<a b=\"1\"/>";
    document += "</Orvedo>";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto child = [&]() {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r"))
        {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // Room for the copy of the text, not for the parsed tree.
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                            3 * kMaxHostDocumentBytes;
        const struct rlimit limit = {room, room};
        setrlimit(RLIMIT_AS, &limit);
        const std::size_t returned = Post(MsgConfiguration, document);
        _exit(failed && returned == 1 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}
