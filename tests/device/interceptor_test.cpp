// Product-line interceptors.

#include "DeviceTestKit.h"

using namespace devicetest;

namespace
{

// A bare context with fixed numbers. A negative cameraStream selects the usual pairing of stream +
// 1, so FakeContext(0, 1) plays camera stream 2, while FakeContext(0, 1, 5) plays camera stream 5.
class FakeContext : public IDeviceContext
{
public:
    FakeContext(int input, int stream, int cameraStream = -1)
        : m_input(input), m_stream(stream), m_cameraStream(cameraStream < 0 ? stream + 1 : cameraStream)
    {
    }
    int GetInputNumber() const override { return m_input; }
    int GetStreamNumber() const override { return m_stream; }
    int GetCameraStreamNumber() const override { return m_cameraStream; }
    bool IsPrimary() const override { return m_stream == 0; }

private:
    int m_input, m_stream, m_cameraStream;
};

std::string Print(const TiXmlElement& e)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    e.Accept(&printer);
    return printer.CStr();
}

// Returns a copy because the document owns the root and is destroyed on return. The text must hold
// a root element, since the pointer is dereferenced unchecked.
TiXmlElement Parse(const char* xml)
{
    TiXmlDocument doc;
    doc.Parse(xml);
    return *doc.RootElement();
}

// Trimming applies to a "Codec" element of stream 1 on an input the device has. Stream 2 keeps its
// three resolutions, input 5 does not exist on this one-input device, and an "Encoder" root is
// left alone.
TEST_F(DeviceTest, BrixoKeepsOneResolution)
{
    Make("1", 1);
    BrixoInterceptor brixo(m_device.get());
    static_cast<FakeInput*>(m_device->GetInput(0))->addedContexts = 2;
    struct SCase
    {
        const char* xml;
        int stream;
        int input;
        int resolutions;
    } cases[] = {
        {"<Codec><Resolution a=\"1\"/><Resolution a=\"2\"/><Resolution a=\"3\"/></Codec>", 1, 0, 1},
        {"<Codec><Resolution a=\"1\"/><Resolution a=\"2\"/><Resolution a=\"3\"/></Codec>", 2, 0, 3},
        {"<Codec><Resolution a=\"1\"/><Resolution a=\"2\"/><Resolution a=\"3\"/></Codec>", 1, 5, 3},
        {"<Encoder><Resolution a=\"1\"/><Resolution a=\"2\"/></Encoder>", 1, 0, 2},
    };
    for (const auto& c : cases)
    {
        TiXmlElement element = Parse(c.xml);
        FakeContext context(c.input, c.stream);
        brixo.AdjustCodecXml(&element, &context);
        int n = 0;
        for (const TiXmlElement* e = element.FirstChildElement("Resolution"); e; e = e->NextSiblingElement("Resolution"))
            ++n;
        EXPECT_EQ(n, c.resolutions) << c.xml << c.stream;
        // When the list is cut down to one, the survivor must be the first entry, not just some
        // entry.
        if (n == 1)
        {
            EXPECT_STREQ(element.FirstChildElement("Resolution")->Attribute("a"), "1");
        }
    }
    m_calls.clear();
    // The camera stream is switched, not the context number: context 1 plays
    // camera stream 5 here.
    FakeContext second(0, 1, 5), missing(3, 1);
    brixo.OnStreamStart(&second);
    brixo.OnStreamStart(&missing);
    brixo.OnContextConfigured(&second, false);
    // Three notices lead to two calls. The stream switch carries 5, the camera stream, and not the
    // context's number 1; the context on the absent input 3 adds nothing.
    EXPECT_EQ(m_calls, (std::vector<std::string>{"0 SetStreamEnable 5 1", "0 GetPrivacyMasks"}));
    uint8_t flag = 7;
    // The flag stays at 7, so a return value of 0 alone does not tell whether the flag was
    // written; the Zenit interceptor below also returns 0 but sets it to 0.
    EXPECT_EQ(brixo.QueryFlag(0, 0, &flag), 0);
    EXPECT_EQ(flag, 7);
}

// MinStandard follows the encoder channel's Standard when it is "0" and the stream is not stream
// 0: "0" with a channel of "2" becomes "2". A minimum of "1" stays although the channel has "2",
// and a missing channel or encoder changes nothing.
TEST_F(DeviceTest, ZenitRaisesMinimumStandard)
{
    ZenitInterceptor zenit(nullptr);
    struct SCase
    {
        const char* xml;
        int stream;
        const char* minStandard;
    } cases[] = {
        {"<Codec MinStandard=\"0\"><Encoder><Channel Standard=\"2\"/></Encoder></Codec>", 1, "2"},
        {"<Codec MinStandard=\"1\"><Encoder><Channel Standard=\"2\"/></Encoder></Codec>", 1, "1"},
        {"<Codec MinStandard=\"0\"><Encoder/></Codec>", 1, "0"},
        {"<Codec MinStandard=\"0\"/>", 1, "0"},
        {"<Codec MinStandard=\"0\"><Encoder><Channel Standard=\"2\"/></Encoder></Codec>", 0, "0"},
        {"<Codec MinStandard=\"0\"><Encoder><Channel Standard=\"0\"/></Encoder></Codec>", 1, "0"},
    };
    for (const auto& c : cases)
    {
        TiXmlElement element = Parse(c.xml);
        FakeContext context(0, c.stream);
        zenit.AdjustCodecXml(&element, &context);
        EXPECT_STREQ(element.Attribute("MinStandard"), c.minStandard) << c.xml << " " << Print(element);
    }
    uint8_t flag = 7;
    EXPECT_EQ(zenit.QueryFlag(0, 0, &flag), 0);
    EXPECT_EQ(flag, 0);
}

// The Zenit test is case-sensitive and wants the name at the start of the model. The Brixo test
// ignores case and finds its mark inside a longer name, but "BX-" with an arbitrary number is not
// enough.
TEST_F(DeviceTest, ProductLineTests)
{
    EXPECT_TRUE(IsZenitInterceptorModel("ZenitBox 2"));
    EXPECT_FALSE(IsZenitInterceptorModel("Outdoor ZenitBox"));
    EXPECT_FALSE(IsZenitInterceptorModel("zenitbox"));
    EXPECT_TRUE(IsBrixoModel("x-bx-5100-y"));
    EXPECT_TRUE(IsBrixoModel("BRIXO"));
    EXPECT_FALSE(IsBrixoModel("BX-9999"));
}

} // namespace
