// Image adjustments of the primary context (brightness, contrast,
// saturation, sharpness): the two linear maps between the camera's range and
// the host's 0..100, the camera read at stream start (ours win), the host's
// Input element, and the update requests.

#include "PrimaryContextTestKit.h"

#include <climits>

using namespace primarytest;
using devicetest::Logged;

namespace
{

SImageSetting Setting(int32_t cameraMin, int32_t cameraMax)
{
    SImageSetting s;
    s.hostMin = 0;
    s.hostMax = 100;
    s.cameraMin = cameraMin;
    s.cameraMax = cameraMax;
    return s;
}

const char kExplainUrl[] = "Kalo/element.cgi?action=explain&group=ImageSource";
const char kUpdateUrl[] = "Kalo/element.cgi?action=update";

// An explain reply with the four adjustments on 0..255 at the given camera
// values (empty: the key is left out).
std::string CameraReply(const std::string& b, const std::string& c, const std::string& s, const std::string& sh)
{
    std::string reply;
    const std::pair<const char*, const std::string*> keys[] = {{"ImageSource.Sensor.Brightness", &b},
                                                              {"ImageSource.Sensor.Contrast", &c},
                                                              {"ImageSource.Sensor.Saturation", &s},
                                                              {"ImageSource.Sensor.Sharpness", &sh}};
    for (const auto& key : keys)
    {
        reply += std::string(key.first) + ".Valid=[0..255]\r\n";
        if (!key.second->empty())
            reply += std::string(key.first) + "=" + *key.second + "\r\n";
    }
    return reply;
}

class PrimaryImageTest : public PrimaryContextTest
{
protected:
    bool Read(const std::string& body, bool notify)
    {
        return m_primary->OnImageSettings(body.c_str(), static_cast<unsigned>(body.size() + 1), notify);
    }
    bool ApplyInput(const std::string& text, bool fromFile)
    {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        EXPECT_TRUE(doc.RootElement()) << text;
        return m_primary->ApplyInputXml(doc.RootElement(), fromFile, false);
    }
    // Host values held, set flag included, in table order.
    std::vector<std::string> Held() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < PrimaryContext::kImageSettingCount; ++i)
        {
            const auto& value = m_primary->GetImageSettingRecords()[i].value;
            out.push_back(value ? std::to_string(*value) : "-");
        }
        return out;
    }
    bool Idle()
    {
        Pump();
        return !(Channel() && Channel()->HasRequest());
    }
};

} // namespace

TEST(ImageConversion, BothDirectionsTruncateTowardZeroIn64Bits)
{
    struct SRow
    {
        int32_t cameraMin, cameraMax;
        int64_t camera;
        int32_t host; // camera -> host
    } toHost[] = {
        {0, 255, 128, 50},        // 12800 / 255 = 50.19
        {0, 255, 255, 100},       {0, 255, 0, 0},
        {-10, 10, 0, 50},         {-10, 10, 1, 55},
        {0, -255, -128, 50},      // a falling range: -12800 / -255
        {100, 0, 30, 70},
        {0, 255, 300, 100},       // beyond the camera's range: held to it
        {0, 255, -7, 0},
        {INT_MIN, INT_MAX, INT_MAX, 100},
        {INT_MIN, INT_MAX, INT_MIN, 0},
        {INT_MIN, INT_MAX, 0, 50},
        {0, 255, INT64_C(99999999999), 100},
    };
    for (const SRow& row : toHost)
        EXPECT_EQ(PrimaryContext::ImageCameraToHost(Setting(row.cameraMin, row.cameraMax), row.camera), row.host)
            << row.cameraMin << ".." << row.cameraMax << " " << row.camera;

    struct SBack
    {
        int32_t cameraMin, cameraMax;
        int64_t host;
        int32_t camera; // host -> camera
    } toCamera[] = {
        {0, 255, 50, 127},        // 12750 / 100 = 127.5
        {0, 255, 100, 255},       {0, 255, 0, 0},
        {-10, 10, 33, -4},        // 660 / 100 = 6, - 10
        {0, -255, 50, -127},      // -127.5 toward zero, not -128
        {100, 0, 70, 30},
        {0, 255, 150, 255},       // host values are held to 0..100
        {0, 255, -20, 0},
        {INT_MIN, INT_MAX, 100, INT_MAX},
        {INT_MIN, INT_MAX, 0, INT_MIN},
        {INT_MIN, INT_MAX, 50, -1}, // 4294967295 x 50 needs 64 bits
    };
    for (const SBack& row : toCamera)
        EXPECT_EQ(PrimaryContext::ImageHostToCamera(Setting(row.cameraMin, row.cameraMax), row.host), row.camera)
            << row.cameraMin << ".." << row.cameraMax << " " << row.host;
}

TEST(ImageConversion, ReadImageSettingTable)
{
    const std::string key = "ImageSource.Sensor.Contrast";
    struct SRow
    {
        const char* name;
        const char* valid; // null: no ".Valid" key
        const char* value; // null: no value key
        bool ok;
        const char* host;  // held value afterwards, "-" unset
        bool ranges;       // all four range ends set afterwards
    } rows[] = {
        {"plain", "[0..255]", "128", true, "50", true},
        {"no Valid", nullptr, "128", false, "-", false},
        {"Valid not a range", "\"0|1\"", "1", false, "-", false},
        {"quoted range", "\"[0..255]\"", "1", false, "-", false},
        {"equal ends", "[5..5]", "5", false, "-", false},
        {"bound beyond 32 bits", "[0..99999999999]", "5", false, "-", false},
        {"bound with a point", "[0..2.5]", "1", false, "-", false},
        {"no value", "[0..255]", nullptr, false, "-", true},
        {"value no number", "[0..255]", "abc", false, "-", true},
        {"empty value", "[0..255]", "", false, "-", true},
        {"value beyond 64 bits", "[0..255]", "99999999999999999999", false, "-", true},
        {"value with text after it", "[0..255]", "128abc", true, "50", true},
        {"negative range", "[-50..50]", "-50", true, "0", true},
    };
    for (const SRow& row : rows)
    {
        KaloResponseMap values;
        if (row.valid)
            values[key + ".Valid"] = row.valid;
        if (row.value)
            values[key] = row.value;
        SImageSetting setting;
        bool ok = false;
        EXPECT_NO_THROW(ok = PrimaryContext::ReadImageSetting(key, values, setting)) << row.name;
        EXPECT_EQ(ok, row.ok) << row.name;
        EXPECT_EQ(setting.value ? std::to_string(*setting.value) : std::string("-"), row.host) << row.name;
        EXPECT_EQ(setting.hostMin && setting.hostMax && setting.cameraMin && setting.cameraMax, row.ranges)
            << row.name;
    }

    // Equal ends clear ranges learned before; the value stays as it was.
    SImageSetting setting;
    KaloResponseMap values{{key + ".Valid", "[0..255]"}, {key, "255"}};
    ASSERT_TRUE(PrimaryContext::ReadImageSetting(key, values, setting));
    values[key + ".Valid"] = "[7..7]";
    EXPECT_FALSE(PrimaryContext::ReadImageSetting(key, values, setting));
    EXPECT_FALSE(setting.cameraMin);
    EXPECT_FALSE(setting.hostMax);
    EXPECT_EQ(*setting.value, 100);
}

TEST_F(PrimaryImageTest, FirstReadReportsAndSendsNothing)
{
    MakePrimary();
    m_primary->GetImageSettings(false);
    EXPECT_EQ(Reply(CameraReply("128", "0", "255", "64")), kExplainUrl);
    EXPECT_EQ(Held(), (std::vector<std::string>{"50", "0", "100", "25"}));
    EXPECT_TRUE(Idle());

    // The first read reports a change; the same values again do not, also
    // at a re-read after an update.
    MakePrimary();
    EXPECT_TRUE(Read(CameraReply("128", "0", "255", "64"), false));
    EXPECT_FALSE(Read(CameraReply("128", "0", "255", "64"), false));
    EXPECT_FALSE(Read(CameraReply("128", "0", "255", "64"), true));
    EXPECT_TRUE(Idle());
    // Other camera values at a re-read: reported, nothing sent.
    EXPECT_TRUE(Read(CameraReply("0", "0", "255", "64"), true));
    EXPECT_EQ(Held()[0], "0");
    EXPECT_TRUE(Idle());
}

TEST_F(PrimaryImageTest, StoredValuesArePushedAtStreamStart)
{
    MakePrimary();
    EXPECT_TRUE(ApplyInput("<Input Brightness=\"70\" Contrast=\"50\"/>", true));
    EXPECT_EQ(Held(), (std::vector<std::string>{"70", "50", "-", "-"}));
    EXPECT_TRUE(Idle()); // held until the camera is read

    TiXmlElement input("Input");
    m_primary->BuildInputXml(&input);
    EXPECT_EQ(input.Attribute("Brightness"), std::string("70"));
    EXPECT_EQ(input.Attribute("Contrast"), std::string("50"));

    // The stream-start read finds brightness 50 (camera 128): the module's
    // values go to the camera, converted on the ranges just learned.
    EXPECT_TRUE(Read(CameraReply("128", "128", "128", "128"), false));
    Pump();
    EXPECT_EQ(Current(), std::string(kUpdateUrl) +
                             "&ImageSource.Sensor.Brightness=178&ImageSource.Sensor.Contrast=127");
    Answer("ImageSource.Sensor.Brightness=178\r\n");
    // The update's reply asks again; that read shows the camera's values.
    Pump();
    EXPECT_EQ(Current(), kExplainUrl);
    Answer(CameraReply("178", "127", "128", "128"));
    EXPECT_EQ(Held(), (std::vector<std::string>{"69", "49", "50", "50"}));
    EXPECT_TRUE(Idle());
}

TEST_F(PrimaryImageTest, HostElementRows)
{
    struct SRow
    {
        const char* name;
        const char* element;
        bool fromFile;
        bool changed;
        const char* update; // parameters of the update sent, null: none sent
        std::vector<std::string> held;
    };
    const std::vector<std::string> start{"50", "50", "50", "50"};
    const SRow rows[] = {
        {"no adjustment", "<Input/>", false, false, nullptr, start},
        {"all equal", "<Input Brightness=\"50\" Contrast=\"50\" Saturation=\"50\" Sharpness=\"50\"/>", false, true,
         nullptr, start},
        // Brightness given as absent while held: a difference; only what is
        // given is sent.
        {"only contrast, equal", "<Input Contrast=\"50\"/>", false, false, "&ImageSource.Sensor.Contrast=127", start},
        {"one changed",
         "<Input Brightness=\"100\" Contrast=\"50\" Saturation=\"50\" Sharpness=\"50\"/>", false, false,
         "&ImageSource.Sensor.Brightness=255&ImageSource.Sensor.Contrast=127&ImageSource.Sensor.Saturation=127"
         "&ImageSource.Sensor.Sharpness=127",
         start},
        {"above the host range", "<Input Saturation=\"150\"/>", false, false, "&ImageSource.Sensor.Saturation=255",
         start},
        {"below the host range", "<Input Sharpness=\"-20\"/>", false, false, "&ImageSource.Sensor.Sharpness=0",
         start},
        {"beyond 64 bits is no value", "<Input Brightness=\"99999999999999999999\"/>", false, false, nullptr, start},
        {"no number is no value", "<Input Brightness=\"bright\"/>", false, false, nullptr, start},
        {"from file", "<Input Brightness=\"70\"/>", true, true, nullptr, {"70", "-", "-", "-"}},
        {"from file, clamped", "<Input Brightness=\"170\" Contrast=\"-1\"/>", true, true, nullptr,
         {"100", "0", "-", "-"}},
    };
    for (const SRow& row : rows)
    {
        MakePrimary();
        ASSERT_TRUE(Read(CameraReply("128", "128", "128", "128"), false));
        ASSERT_TRUE(Idle());
        EXPECT_EQ(ApplyInput(row.element, row.fromFile), row.changed) << row.name;
        Pump();
        if (row.update)
            EXPECT_EQ(Current(), std::string(kUpdateUrl) + row.update) << row.name;
        else
            EXPECT_FALSE(Channel() && Channel()->HasRequest()) << row.name << " " << Current();
        // Nothing is stored from the host: the re-read brings the change.
        EXPECT_EQ(Held(), row.held) << row.name;
    }
}

TEST_F(PrimaryImageTest, NothingIsSentBeforeTheRangesAreKnown)
{
    MakePrimary();
    EXPECT_FALSE(ApplyInput("<Input Brightness=\"30\"/>", false));
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(Logged("No image setting can be sent yet"));

    // A camera that has only brightness: a host sharpness alone sends nothing.
    MakePrimary();
    Read("ImageSource.Sensor.Brightness.Valid=[0..255]\r\nImageSource.Sensor.Brightness=0\r\n", false);
    EXPECT_FALSE(ApplyInput("<Input Sharpness=\"30\"/>", false));
    EXPECT_TRUE(Idle());
}

TEST_F(PrimaryImageTest, MissingValidKeepsTheAdjustmentOut)
{
    MakePrimary();
    devicetest::Logs().clear();
    // The camera has no ".Valid" for sharpness.
    const std::string reply = "ImageSource.Sensor.Brightness.Valid=[0..255]\r\nImageSource.Sensor.Brightness=128\r\n"
                              "ImageSource.Sensor.Contrast.Valid=[0..255]\r\nImageSource.Sensor.Contrast=128\r\n"
                              "ImageSource.Sensor.Saturation.Valid=[0..255]\r\nImageSource.Sensor.Saturation=128\r\n"
                              "ImageSource.Sensor.Sharpness=128\r\n";
    EXPECT_TRUE(Read(reply, false));
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. Unable to get Sharpness information"));
    EXPECT_FALSE(Logged("Unable to get Brightness information"));
    EXPECT_EQ(Held(), (std::vector<std::string>{"50", "50", "50", "-"}));

    TiXmlElement input("Input");
    m_primary->BuildInputXml(&input);
    EXPECT_EQ(input.Attribute("Sharpness"), nullptr);
    EXPECT_EQ(input.Attribute("Saturation"), std::string("50"));

    EXPECT_FALSE(ApplyInput("<Input Brightness=\"50\" Contrast=\"50\" Saturation=\"50\" Sharpness=\"80\"/>", false));
    Pump();
    EXPECT_EQ(Current(), std::string(kUpdateUrl) +
                             "&ImageSource.Sensor.Brightness=127&ImageSource.Sensor.Contrast=127"
                             "&ImageSource.Sensor.Saturation=127");
}

TEST_F(PrimaryImageTest, RefusedUpdateIsLoggedAndReadAgain)
{
    MakePrimary();
    ASSERT_TRUE(Read(CameraReply("128", "128", "128", "128"), false));
    ApplyInput("<Input Brightness=\"0\" Contrast=\"50\" Saturation=\"50\" Sharpness=\"50\"/>", false);
    Pump();
    ASSERT_EQ(Current().find(kUpdateUrl), 0u);
    Answer("[Error 400] bad value\r\n");
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. The camera refused the image settings update: "));
    Pump();
    EXPECT_EQ(Current(), kExplainUrl);
    Answer(CameraReply("128", "128", "128", "128"));
    EXPECT_EQ(Held(), (std::vector<std::string>{"50", "50", "50", "50"}));
    EXPECT_TRUE(Idle());
}

TEST_F(PrimaryImageTest, ErrorReplyLogsEveryAdjustmentAndKeepsValues)
{
    MakePrimary();
    ASSERT_TRUE(Read(CameraReply("128", "128", "128", "128"), false));
    devicetest::Logs().clear();
    EXPECT_FALSE(Read("[Error 500] busy\r\n", true));
    for (const char* name : {"Brightness", "Contrast", "Saturation", "Sharpness"})
        EXPECT_TRUE(Logged(std::string("Unable to get ") + name + " information")) << name;
    EXPECT_EQ(Held(), (std::vector<std::string>{"50", "50", "50", "50"}));
    EXPECT_TRUE(Idle());
}

TEST_F(PrimaryImageTest, RefusedUpdateIsReportedToTheHost)
{
    // A refusal sends the description again, so the host drops the edit it
    // still shows; an accepted update is reported by the re-read alone.
    MakePrimary();
    ASSERT_TRUE(Read(CameraReply("128", "128", "128", "128"), false));
    const std::string refused = "[Error 400] bad value\r\n";
    const std::string accepted = "ImageSource.Sensor.Brightness=0\r\n";
    EXPECT_TRUE(m_primary->OnSetImageSettingsReply(refused.c_str(), static_cast<unsigned>(refused.size() + 1)));
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. The camera refused the image settings update: "));
    EXPECT_FALSE(m_primary->OnSetImageSettingsReply(accepted.c_str(), static_cast<unsigned>(accepted.size() + 1)));
}
