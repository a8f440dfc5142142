// Primary context (stream 0 of an input): what it is from the start, the
// camera reads it adds to every start of stream 0, the audio-length change
// report, the log limiter of the metadata streams, the audio address words,
// what a close keeps, and the order of its parts in the host elements.

#include "PrimaryContextTestKit.h"
#include "foundation/util/DescriptorSet.h"

#include "device/CInput.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/http/IHttpRequestExecutor.h"

#include <curl/curl.h>

using namespace primarytest;
using devicetest::Logged;

namespace
{

std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

std::vector<std::string> ChildNames(const TiXmlElement& element)
{
    std::vector<std::string> names;
    for (const TiXmlElement* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        names.push_back(child->ValueStr());
    return names;
}

// The requests of one start of stream 0 ("Stream.1"), in the order the
// camera sees them: the stream's own three, then the input-wide reads.
const std::vector<std::string> kStartRequests = {
    "Kalo/element.cgi?action=update&Stream.1.Transport=TCP",
    "Kalo/element.cgi?action=explain&group=Stream.1",
    "Kalo/element.cgi?action=explain&group=Stream.1.URL&group=Stream.1.Transport",
    "Kalo/element.cgi?action=explain&group=ImageSource",
    "Kalo/element.cgi?action=explain&group=Stream.Audio",
    "Kalo/element.cgi?action=explain&group=Audio.Out",
    "Kalo/element.cgi?action=explain&group=PrivacyZone",
    "Kalo/element.cgi?action=explain&group=ImageSource.Sensor.Rotation",
    "Kalo/element.cgi?action=explain&group=Motion",
    "Kalo/element.cgi?action=explain&group=ImageSource.Exposure.Auto.WdrMode"
    "&group=ImageSource.Exposure.Auto.WdrLevel&group=ImageSource.Exposure.Mode",
    "Kalo/element.cgi?action=explain&group=ZoneCodec",
};

class PrimaryCoreTest : public PrimaryContextTest
{
protected:
    // Starts stream 0 and answers every request of the start with an empty
    // reply; returns the URLs of the first kStartRequests.size() requests.
    std::vector<std::string> StartAndAnswer()
    {
        m_sent.clear();
        m_primary->StartStream();
        std::vector<std::string> urls;
        Pump();
        while (Channel() && Channel()->HasRequest() && urls.size() < kStartRequests.size())
            urls.push_back(Answer(""));
        // Whatever the empty replies queued in turn.
        while (Channel() && Channel()->HasRequest())
            Answer("");
        return urls;
    }
};

} // namespace

TEST_F(PrimaryCoreTest, StreamZeroIsAddedAndPrimaryBeforeAnyHostElement)
{
    MakePrimary();
    EXPECT_TRUE(m_primary->IsAdded());
    EXPECT_TRUE(m_primary->IsPrimary());

    // The input makes context 0 a primary context and every other number a
    // plain stream context.
    CInput input(0, m_device.get());
    Context* zero = input.GetContext(0);
    Context* one = input.GetContext(1);
    ASSERT_TRUE(zero != nullptr);
    ASSERT_TRUE(one != nullptr);
    EXPECT_TRUE(dynamic_cast<PrimaryContext*>(zero) != nullptr);
    EXPECT_TRUE(zero->IsAdded());
    EXPECT_TRUE(input.HasPrimaryContext());
    EXPECT_TRUE(dynamic_cast<PrimaryContext*>(one) == nullptr);
    EXPECT_FALSE(one->IsAdded());
    EXPECT_FALSE(one->IsPrimary());
}

TEST_F(PrimaryCoreTest, EveryStartQueuesTheEightInputReadsAfterTheStreamsOwn)
{
    MakePrimary();
    EXPECT_EQ(StartAndAnswer(), kStartRequests);
    // A reconnect starts the stream again: the same requests again.
    m_primary->Close(false);
    EXPECT_EQ(StartAndAnswer(), kStartRequests);
}

TEST_F(PrimaryCoreTest, StartReadsWaitBehindRequestsAlreadyQueued)
{
    MakePrimary();
    m_device->QueueRequest("Other", "Kalo/other", [](const char*, unsigned) { return false; }, 1);
    m_primary->StartStream();
    std::vector<std::string> urls;
    Pump();
    while (Channel() && Channel()->HasRequest())
        urls.push_back(Answer(""));
    ASSERT_GE(urls.size(), kStartRequests.size() + 1);
    // The transport update goes right after the request in flight; every
    // other request joins the back of the list.
    EXPECT_EQ(urls[0], "Kalo/other");
    EXPECT_EQ(std::vector<std::string>(urls.begin() + 1, urls.begin() + 1 + kStartRequests.size()),
              kStartRequests);
}

TEST_F(PrimaryCoreTest, PerformReportsANewAudioFrameLengthOnce)
{
    MakePrimary();
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    EXPECT_EQ(m_primary->GetAudioFrameLength(), 80u);
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 0);

    m_primary->SetAudioFrameLength(80); // the length it already holds
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 0);

    m_primary->SetAudioFrameLength(160);
    EXPECT_EQ(m_primary->GetAudioFrameLength(), 160u);
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 1);
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 0);

    // Two changes between passes are one report.
    m_primary->SetAudioFrameLength(320);
    m_primary->SetAudioFrameLength(640);
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 1);
    EXPECT_EQ(m_primary->Perform(&r, &w, &e), 0);
    EXPECT_EQ(m_primary->GetAudioFrameLength(), 640u);
}

TEST(MetadataLogLimiterTest, QuietPeriodsPerCode)
{
    int64_t now = 0; // the monotonic clock may start near zero
    MetadataLogLimiter limiter;
    limiter.SetClock([&now]() { return now; });
    const int64_t minute = 60000;

    // Code 4 every minute for an hour: only the first is logged.
    int logged = 0;
    for (int i = 0; i <= 60; ++i, now += minute)
        logged += limiter.ShouldLog(4) ? 1 : 0;
    EXPECT_EQ(logged, 1);

    struct SRow
    {
        int code;
        int64_t pauseMs; // since the code's previous occurrence
        bool logged;
    };
    // Whole minutes of the pause, truncated, must exceed the period
    // (5 minutes for code 4, 30 for codes 1, 2, 3 and 6).
    const SRow rows[] = {
        {4, 6 * minute, true},           {4, 6 * minute, true},          {4, 5 * minute, false},
        {4, 6 * minute - 1, false},      {1, 31 * minute, true},          {1, 31 * minute - 1, false},
        {2, 30 * minute, true},          {2, 30 * minute, false},         {3, 31 * minute, true},
        {3, 29 * minute, false},         {6, 31 * minute, true},          {6, 1 * minute, false},
    };
    limiter.Reset();
    for (int code : {1, 2, 3, 6})
        EXPECT_TRUE(limiter.ShouldLog(code)) << "first " << code; // first since the reset
    for (const SRow& row : rows)
    {
        now += row.pauseMs;
        EXPECT_EQ(limiter.ShouldLog(row.code), row.logged) << row.code << " after " << row.pauseMs;
    }

    // Codes are independent: code 1 keeps coming, code 2 still logs after
    // its own pause.
    limiter.Reset();
    EXPECT_TRUE(limiter.ShouldLog(1));
    EXPECT_TRUE(limiter.ShouldLog(2));
    now += minute;
    EXPECT_FALSE(limiter.ShouldLog(1));
    EXPECT_FALSE(limiter.ShouldLog(2));

    // A reset lets the next occurrence log again at once.
    limiter.Reset();
    EXPECT_TRUE(limiter.ShouldLog(4));
    EXPECT_FALSE(limiter.ShouldLog(4));
}

TEST(MetadataLogLimiterTest, AlwaysOnceAndNever)
{
    int64_t now = 1000;
    MetadataLogLimiter limiter;
    limiter.SetClock([&now]() { return now; });
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(limiter.ShouldLog(5));
        for (int code : {0, 9, -1, 100})
            EXPECT_FALSE(limiter.ShouldLog(code)) << code;
    }
    EXPECT_TRUE(limiter.ShouldLog(8));
    EXPECT_FALSE(limiter.ShouldLog(8));
    now += INT64_C(3600000) * 24;
    EXPECT_FALSE(limiter.ShouldLog(8));
    limiter.Reset();
    EXPECT_TRUE(limiter.ShouldLog(8));
    EXPECT_FALSE(limiter.ShouldLog(8));
}

TEST_F(PrimaryCoreTest, AudioAddressWords)
{
    MakePrimary();
    // Plug-in byte 0x46, device 1, input 0: + 16 from the camera, + 17 to it.
    EXPECT_EQ(m_primary->GetAudioInAddress(), 0x00460110u);
    EXPECT_EQ(m_primary->GetAudioOutAddress(), 0x00460111u);
    EXPECT_EQ(m_primary->GetHostAddress(), 0x00460100u);

    PrimaryContext third(m_device.get(), &m_input, 2, 0, nullptr);
    EXPECT_EQ(third.GetAudioInAddress(), 0x00460112u);
    EXPECT_EQ(third.GetAudioOutAddress(), 0x00460113u);
}

TEST_F(PrimaryCoreTest, BuildElementUrl)
{
    EXPECT_EQ(PrimaryContext::BuildElementUrl("Stream.Metadata.1.Heartbeat", false),
              "Kalo/element.cgi?action=read&group=Stream.Metadata.1.Heartbeat");
    EXPECT_EQ(PrimaryContext::BuildElementUrl("Stream.Metadata.1.Heartbeat=1", true),
              "Kalo/element.cgi?action=update&Stream.Metadata.1.Heartbeat=1");
    EXPECT_EQ(PrimaryContext::BuildElementUrl("", true), "Kalo/element.cgi?action=update&");
}

TEST_F(PrimaryCoreTest, CloseKeepsTheInputSettings)
{
    MakePrimary();
    SContinuousMetadataConfig config(true, 3, true, "/meta");
    m_primary->SetContinuousMetadataConfig(config);
    const std::string image = "ImageSource.Sensor.Brightness.Valid=[0..255]\r\nImageSource.Sensor.Brightness=128\r\n";
    ASSERT_TRUE(m_primary->OnImageSettings(image.c_str(), static_cast<unsigned>(image.size() + 1), false));
    const std::string rotation = "ImageSource.Sensor.Rotation=90DEG\r\n"
                                 "ImageSource.Sensor.Rotation.Valid=\"OFF|90DEG\"\r\n";
    m_primary->GetRotation().GetRotationSettingsRsp(rotation.c_str(), static_cast<unsigned>(rotation.size() + 1));
    ASSERT_TRUE(m_primary->IsRotated());

    // Speaker audio for sub-address 17 opens the upload (registered with a
    // request executor that never runs: no connection is made).
    curl_global_init(CURL_GLOBAL_ALL);
    std::unique_ptr<ipcam::CCurlHttpRequestExe> requests(new ipcam::CCurlHttpRequestExe(&m_clock));
    ipcam::SetHttpRequestExecutor(requests.get());
    struct SUnset
    {
        ~SUnset() { ipcam::SetHttpRequestExecutor(nullptr); }
    } unset;
    m_primary->GetAudioOut().SetPortForTest(9);
    const uint8_t audio[4] = {0xff, 0x7f, 0xff, 0x7f};
    ASSERT_TRUE(m_primary->OnHostAudio(audio, sizeof audio, 17));
    ASSERT_TRUE(m_primary->GetAudioOut().HasChannel());

    // An enabled device: the stream closes and the upload is dropped; the
    // settings and the metadata settings stay, and the next start reads
    // them again.
    m_primary->Close(false);
    EXPECT_FALSE(m_primary->IsOpen());
    ASSERT_TRUE(m_primary->GetImageSettingRecords()[0].value);
    EXPECT_EQ(*m_primary->GetImageSettingRecords()[0].value, 50);
    EXPECT_TRUE(m_primary->IsRotated());
    EXPECT_EQ(m_primary->GetContinuousConfig().engineId, 3);
    EXPECT_EQ(m_primary->GetContinuousConfig().url, "/meta");
    EXPECT_FALSE(Logged("Closed metadata on device"));
    EXPECT_FALSE(m_primary->GetAudioOut().HasChannel());
    m_primary->Close(true);
    EXPECT_EQ(m_primary->GetContinuousConfig().engineId, 3);

    // A disabled device: the metadata side is closed too (its settings are
    // forgotten but the group), the input settings still stay.
    Apply("<Device Number=\"1\" Enabled=\"0\" ipAddress=\"127.0.0.1\" Port=\"1\" username=\"u\" password=\"p\" "
          "HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
    ASSERT_FALSE(m_device->IsEnabled());
    m_primary->Close(false);
    EXPECT_TRUE(Logged("0 Closed metadata on device 127.0.0.1 Input 1"));
    EXPECT_EQ(m_primary->GetContinuousConfig().engineId, -1);
    EXPECT_FALSE(m_primary->GetContinuousConfig().metadataEnabled);
    EXPECT_EQ(m_primary->GetContinuousConfig().url, "");
    EXPECT_EQ(m_primary->GetContinuousConfig().group, "Stream.Metadata.5");
    EXPECT_EQ(*m_primary->GetImageSettingRecords()[0].value, 50);
    EXPECT_TRUE(m_primary->IsRotated());
}

TEST_F(PrimaryCoreTest, InputElementPartsInOrder)
{
    MakePrimary();
    const std::string image = "ImageSource.Sensor.Brightness.Valid=[0..100]\r\nImageSource.Sensor.Brightness=40\r\n"
                              "ImageSource.Sensor.Sharpness.Valid=[0..100]\r\nImageSource.Sensor.Sharpness=7\r\n";
    m_primary->OnImageSettings(image.c_str(), static_cast<unsigned>(image.size() + 1), false);
    m_primary->ProcessStreamConfiguration({{"Stream.1.Codec", "H264"},
                                           {"Stream.1.Codec.Valid", "\"MJPEG|H264|H265\""},
                                           {"Stream.1.Resolution", "1920x1080"},
                                           {"Stream.1.Resolution.Valid", "\"1920x1080\""},
                                           {"Stream.1.FrameRate", "25"},
                                           {"Stream.1.FrameRate.Valid", "[1..30]"}},
                                          false);
    const std::string zones = "PrivacyZone.Count=1\r\nPrivacyZone.1.Enabled=1\r\nPrivacyZone.1.Window=10,10,50,50\r\n";
    m_primary->OnPrivacyMasks(zones.c_str(), static_cast<unsigned>(zones.size() + 1));
    const std::string rotation = "ImageSource.Sensor.Rotation=OFF\r\nImageSource.Sensor.Rotation.Valid=\"OFF|"
                                 "MIRROR_HORIZ|90DEG\"\r\n";
    m_primary->GetRotation().GetRotationSettingsRsp(rotation.c_str(), static_cast<unsigned>(rotation.size() + 1));
    const std::string wdr = "ImageSource.Exposure.Auto.WdrMode=Off\r\nImageSource.Exposure.Auto.WdrMode.Valid="
                            "\"Off|DigitalWDR\"\r\nImageSource.Exposure.Mode=Indoor\r\n"
                            "ImageSource.Exposure.Mode.Valid=\"Indoor|Outdoor\"\r\n";
    m_primary->GetWDR().GetWDRSettingsRsp(wdr.c_str(), static_cast<unsigned>(wdr.size() + 1));

    TiXmlElement input("Input");
    m_primary->BuildInputXml(&input);
    const std::string text = Print(input);
    EXPECT_EQ(input.Attribute("Brightness"), std::string("40")) << text;
    EXPECT_EQ(input.Attribute("Sharpness"), std::string("7")) << text;
    EXPECT_EQ(input.Attribute("Contrast"), nullptr) << text;
    EXPECT_EQ(input.Attribute("Saturation"), nullptr) << text;
    // The stream's own children, then privacy, orientation, WDR and the
    // exposure profiles.
    EXPECT_EQ(ChildNames(input), (std::vector<std::string>{"Schedule", "DigPTZ", "Motion", "Mask", "Mirror",
                                                            "Rotation", "WDR", "Template"}))
        << text;
    // Attribute order: the stream's name first, the adjustments after it.
    EXPECT_LT(text.find("Name="), text.find("Brightness=")) << text;
    EXPECT_LT(text.find("Brightness="), text.find("Sharpness=")) << text;
}

TEST_F(PrimaryCoreTest, ApplyInputElementResult)
{
    MakePrimary();
    struct SRow
    {
        const char* name;
        const char* element;
        bool fromFile;
        bool changed;
    };
    // The result is the stream's part or the image part; orientation, WDR
    // and privacy never add to it.
    const SRow rows[] = {
        {"nothing", "<Input/>", false, false},
        {"name", "<Input Name=\"Live\"/>", false, true},
        {"image from file", "<Input Name=\"Live\" Brightness=\"30\"/>", true, true},
        {"same image from host", "<Input Brightness=\"30\"/>", false, true},
        {"mirror from host", "<Input><Mirror Value=\"1\"/></Input>", false, false},
        {"wdr from host", "<Input><WDR Auto=\"Off\"/></Input>", false, false},
    };
    for (const SRow& row : rows)
    {
        TiXmlDocument doc;
        doc.Parse(row.element);
        ASSERT_TRUE(doc.RootElement()) << row.name;
        EXPECT_EQ(m_primary->ApplyInputXml(doc.RootElement(), row.fromFile, false), row.changed) << row.name;
    }
    EXPECT_FALSE(m_primary->ApplyInputXml(nullptr, false, false));
}

TEST_F(PrimaryCoreTest, RepliesAfterTheContextIsGoneAreDropped)
{
    // The input may erase stream 0 while its reads are still queued on the
    // device: their replies must not reach the destroyed context (ASan
    // reports any use).
    MakePrimary();
    m_primary->ProcessStreamConfiguration({{"Stream.1.Codec", "H264"},
                                           {"Stream.1.Codec.Valid", "\"MJPEG|H264|H265\""},
                                           {"Stream.1.Resolution", "1920x1080"},
                                           {"Stream.1.Resolution.Valid", "\"1920x1080\""},
                                           {"Stream.1.FrameRate", "25"},
                                           {"Stream.1.FrameRate.Valid", "[1..30]"}},
                                          false);
    m_primary->StartStream();
    m_primary->SetPrivacyMask(1, 1.0f, 2.0f, 3.0f, 4.0f);
    m_primary->SetROI(1, true, "ROI%201", 1, 0.0f, 0.0f, 1.0f, 1.0f);
    Pump();
    ASSERT_TRUE(Channel() && Channel()->HasRequest());
    m_primary.reset();
    const std::string replies[] = {
        "ImageSource.Sensor.Brightness.Valid=[0..255]\r\nImageSource.Sensor.Brightness=1\r\n",
        "PrivacyZone.Count=1\r\nPrivacyZone.1.Enabled=1\r\nPrivacyZone.1.Window=(1,2,3,4)\r\n",
        "ImageSource.Sensor.Rotation=90DEG\r\nImageSource.Sensor.Rotation.Valid=\"OFF|90DEG\"\r\n",
        "ZoneCodec.Roi.Count=1\r\nZoneCodec.ROI.1.Enabled=1\r\nZoneCodec.ROI.1.Window=(0,0,1,1)\r\n",
    };
    int answered = 0;
    while (Channel() && Channel()->HasRequest() && answered < 64)
    {
        // Every request gets every kind of reply in turn.
        Answer(replies[answered % 4]);
        ++answered;
        Pump();
    }
    EXPECT_GE(answered, static_cast<int>(kStartRequests.size()));
    // Nothing was queued by a dead handler.
    EXPECT_FALSE(Channel() && Channel()->HasRequest());
}

TEST(MetadataLogLimiterTest, OverflowAtMostOncePerFiveMinutesWithTheLinesHeldBack)
{
    int64_t now = 0;
    MetadataLogLimiter limiter;
    limiter.SetClock([&now]() { return now; });
    const int64_t minute = 60000;
    struct SRow
    {
        int64_t atMs; // since the start
        int chunks;   // code 7 results at that time
        int logged;
        uint64_t heldBack; // reported with the first line let through
    };
    const SRow rows[] = {
        {0, 1000, 1, 0},                   // the first line at once, the rest held back
        {5 * minute - 1, 10, 0, 0},        // still within the period
        {5 * minute, 3, 1, 999 + 10},      // the next line reports what was held back
        {9 * minute, 1, 0, 0},
        {60 * minute, 1, 1, 2 + 1},        // a pause changes nothing but the count
    };
    for (const SRow& row : rows)
    {
        now = row.atMs;
        int logged = 0;
        uint64_t heldBack = 0;
        for (int i = 0; i < row.chunks; ++i)
        {
            if (limiter.ShouldLog(7))
            {
                if (logged++ == 0)
                    heldBack = limiter.HeldBack(7);
            }
        }
        EXPECT_EQ(logged, row.logged) << "at " << row.atMs;
        EXPECT_EQ(heldBack, row.heldBack) << "at " << row.atMs;
    }
    EXPECT_EQ(limiter.HeldBack(4), 0u);

    // A reset (the stream restarted) lets the next line through at once,
    // still with the count held back before it.
    now += minute;
    EXPECT_FALSE(limiter.ShouldLog(7));
    EXPECT_FALSE(limiter.ShouldLog(7));
    limiter.Reset();
    EXPECT_TRUE(limiter.ShouldLog(7));
    EXPECT_EQ(limiter.HeldBack(7), 2u);
    EXPECT_FALSE(limiter.ShouldLog(7));
}
