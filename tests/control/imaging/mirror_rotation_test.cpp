/*
 * Turns the camera's single rotation keyword and its list of accepted keywords into separate
 * mirror and rotation values for the host, and turns host edits back into one keyword. A fake
 * device records each request, and a test supplies the reply by hand, so the state between request
 * and reply can be checked. XML edits are applied after an answered read, because whatever the
 * edit leaves out is filled in from the orientation last read. A set is followed by a new read,
 * and that read's reply updates the settings.
 */
#include "control/imaging/MirrorRotationSettings.h"

#include "ImagingTestKit.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

using imagingtest::FakeDevice;
using kalo3::MirrorRotationSettings;

namespace
{

const char* const kExplain = "Kalo/element.cgi?action=explain&group=ImageSource.Sensor.Rotation";
const char* const kAllValid = "OFF|MIRROR_HORIZ|MIRROR_VERT|MIRROR_BOTH|90DEG|90_VERT|90_HORIZ|90_BOTH|"
                              "270DEG|270_VERT|270_HORIZ|270_BOTH";

struct Fixture
{
    FakeDevice device;
    MirrorRotationSettings settings{&device};
    int closes = 0;

    // Sends a read and answers it at once. The result comes from the reply handling and is true
    // when the current value or the accepted list differs from before.
    bool Read(const std::string& current, const std::string& valid)
    {
        settings.GetRotationSettings(false, "");
        return device.AnswerLast("ImageSource.Sensor.Rotation=" + current +
                                 "\r\nImageSource.Sensor.Rotation.Valid=" + valid + "\r\n");
    }
    // The parsed document dies when this call ends, so FromXML must take what it needs before it
    // returns. The callback adds to closes, which lets a test see whether an edit led to a set.
    void Apply(const char* xml, bool fromFile = false)
    {
        TiXmlDocument doc;
        doc.Parse(xml);
        settings.FromXML(doc.RootElement(), fromFile, [this](bool restart) {
            EXPECT_FALSE(restart);
            ++closes;
        }, "");
    }
    std::string Describe() const
    {
        TiXmlElement input("Input");
        settings.ToXML(&input);
        return imagingtest::Print(input);
    }
};

} // namespace

TEST(MirrorRotation, StepsFromAcceptedValues)
{
    // Plain keywords supply the steps: MIRROR_VERT adds mirror step 2 and 270DEG adds rotation
    // step -90. Combined ones such as 90_VERT add none, so the last row leaves both elements out.
    // Quotes, commas, empty pieces and unknown words in the list are tolerated. The current value
    // is written even if it is not among the steps, as 270_BOTH shows with mirror 3.
    struct Row
    {
        const char* current;
        const char* valid;
        const char* xml;
    } rows[] = {
        {"OFF", "OFF|90DEG", "<Input><Rotation Steps=\"0,90\" Value=\"0\" /></Input>"},
        {"OFF", kAllValid,
         "<Input><Mirror Steps=\"0,1,2,3\" Value=\"0\" /><Rotation Steps=\"-90,0,90\" Value=\"0\" /></Input>"},
        {"270_BOTH", "\"OFF\",\"MIRROR_VERT\",\"270DEG\",bogus,,",
         "<Input><Mirror Steps=\"0,2\" Value=\"3\" /><Rotation Steps=\"-90,0\" Value=\"-90\" /></Input>"},
        {"OFF", "90_VERT|270_VERT|OFF", "<Input />"},
    };
    for (const Row& row : rows)
    {
        Fixture f;
        f.Read(row.current, row.valid);
        EXPECT_EQ(f.Describe(), row.xml) << row.valid;
    }
}

TEST(MirrorRotation, CameraValueToHostPair)
{
    Fixture f;
    // Before the first reply the settings count as not rotated, and asking does not trigger a
    // request.
    EXPECT_FALSE(f.settings.IsRotated());
    EXPECT_EQ(f.device.requests.size(), 0u);
    f.Read("90_VERT", kAllValid);
    EXPECT_EQ(f.device.requests.at(0).name, "GetRotationSettings");
    EXPECT_EQ(f.device.requests.at(0).url, kExplain);
    EXPECT_TRUE(f.settings.IsRotated());
    EXPECT_NE(f.Describe().find("<Mirror Steps=\"0,1,2,3\" Value=\"2\" /><Rotation Steps=\"-90,0,90\" Value=\"90\" />"),
              std::string::npos);
    // A keyword outside the table reads as OFF.
    f.Read("90deg", kAllValid);
    // Keywords are matched by exact case, so the lower-case 90deg is not 90DEG.
    EXPECT_EQ(f.settings.GetOrientation(), kalo3::Off);
}

TEST(MirrorRotation, HostPairTable)
{
    // The two host values are handled differently when out of range: rotation 180 counts as 0 and
    // keeps the mirror, while mirror 7 turns the whole pair into OFF, even with rotation 90. A
    // missing element, or one without Value, keeps the current half, so MIRROR_HORIZ plus rotation
    // 90 gives 90_HORIZ.
    struct Row
    {
        const char* current;
        const char* xml;
        const char* keyword; // nullptr: nothing sent
    } rows[] = {
        {"OFF", "<Input><Mirror Value=\"2\" /><Rotation Value=\"-90\" /></Input>", "270_VERT"},
        {"OFF", "<Input><Mirror Value=\"3\" /><Rotation Value=\"180\" /></Input>", "MIRROR_BOTH"},
        {"MIRROR_BOTH", "<Input><Mirror Value=\"7\" /><Rotation Value=\"90\" /></Input>", "OFF"},
        {"MIRROR_HORIZ", "<Input><Rotation Value=\"90\" /></Input>", "90_HORIZ"},
        {"90_HORIZ", "<Input><Mirror Value=\"1\" /><Rotation Value=\"90\" /></Input>", nullptr},
        {"90_HORIZ", "<Input><Mirror /><Rotation Value=\"-90\" /></Input>", "270_HORIZ"},
        {"OFF", "<Input />", nullptr},
    };
    for (const Row& row : rows)
    {
        Fixture f;
        f.Read(row.current, kAllValid);
        f.Apply(row.xml);
        if (row.keyword == nullptr)
        {
            // The single request is the fixture's own read. A pair equal to the current one sends
            // no set and does not run the callback.
            EXPECT_EQ(f.device.requests.size(), 1u) << row.xml;
            EXPECT_EQ(f.closes, 0) << row.xml;
            continue;
        }
        ASSERT_EQ(f.device.requests.size(), 2u) << row.xml;
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(f.device.requests[1].name, "SetRotation");
        EXPECT_EQ(f.device.requests[1].url,
                  std::string("Kalo/element.cgi?action=update&ImageSource.Sensor.Rotation=") + row.keyword);
    }
}

TEST(MirrorRotation, StoredElementSendsNothing)
{
    Fixture f;
    f.Read("OFF", kAllValid);
    // With fromFile set, the same edit that would send 270_VERT is not sent to the camera.
    f.Apply("<Input><Mirror Value=\"2\" /><Rotation Value=\"-90\" /></Input>", true);
    EXPECT_EQ(f.device.requests.size(), 1u);
    EXPECT_EQ(f.closes, 0);
}

TEST(MirrorRotation, SetIsAlwaysReadBack)
{
    Fixture f;
    f.Read("OFF", kAllValid);
    f.Apply("<Input><Rotation Value=\"90\" /></Input>");
    // The orientation changes only with the re-read.
    EXPECT_FALSE(f.settings.IsRotated());
    // The reply to the set reports no change itself; it only queues the read at index 2.
    EXPECT_FALSE(f.device.AnswerLast("OK\r\n"));
    ASSERT_EQ(f.device.requests.size(), 3u);
    EXPECT_EQ(f.device.requests[2].url, kExplain);
    EXPECT_TRUE(f.device.AnswerLast(std::string("ImageSource.Sensor.Rotation=90DEG\r\nImageSource.Sensor.Rotation.Valid=") +
                                    kAllValid + "\r\n"));
    EXPECT_TRUE(f.settings.IsRotated());
}

TEST(MirrorRotation, RefusedSetIsLoggedAndReported)
{
    Fixture f;
    f.settings.SetRotation(kalo3::Rotate90, "&ImageSourceId=2");
    // Here the refusal itself yields true, unlike the OK reply to an accepted set. The read still
    // follows, with the caller's URL suffix carried over.
    EXPECT_TRUE(f.device.AnswerLast("[Error 403] forbidden\r\n"));
    EXPECT_TRUE(f.device.Logged("75 SetRotation refused: [Error 403] forbidden"));
    EXPECT_EQ(f.device.requests.back().url, std::string(kExplain) + "&ImageSourceId=2");
}

TEST(MirrorRotation, ChangeDetection)
{
    Fixture f;
    EXPECT_TRUE(f.Read("OFF", "OFF|90DEG"));
    EXPECT_FALSE(f.Read("OFF", "OFF|90DEG"));
    // The current value is still OFF; the shorter accepted list alone counts as a change.
    EXPECT_TRUE(f.Read("OFF", "OFF"));
    EXPECT_EQ(f.settings.GetValid().count(kalo3::Rotate90), 0u);
    EXPECT_TRUE(f.Read("MIRROR_VERT", "OFF"));
}

// The device may still hold a queued request when the context, and with it
// the settings object, is gone.
TEST(MirrorRotation, ReplyAfterTheObjectIsGoneIsIgnored)
{
    // Declared outside the block so that it outlives the settings object and keeps both requests.
    FakeDevice device;
    {
        MirrorRotationSettings settings(&device);
        settings.GetRotationSettings(false, "");
        settings.SetRotation(kalo3::Rotate90, "");
    }
    EXPECT_FALSE(device.Answer(0, "ImageSource.Sensor.Rotation=90DEG\r\n"));
    EXPECT_FALSE(device.Answer(1, "[Error 400] x\r\n"));
    // A handled reply to the set would have queued a third request for the read.
    EXPECT_EQ(device.requests.size(), 2u);
}
