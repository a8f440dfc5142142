// The camera input's fan-out, host XML routing, stored PTZ elements and
// event routing, on a device with a scripted camera.

#include "input_test_kit.h"
#include "foundation/util/DescriptorSet.h"

#include <tinyxml.h>

using namespace inputtest;

namespace
{

// Hands back the document, not its root, because the document owns the elements. The caller must
// hold on to it while it uses RootElement().
std::unique_ptr<TiXmlDocument> Parse(const std::string& text)
{
    std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument);
    doc->Parse(text.c_str());
    return doc;
}

// Stream printing leaves out indentation and line breaks, so two elements can be compared as plain
// strings.
std::string Print(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.CStr();
}

// Before a context exists the input must still take its loop calls: no descriptor gives -1,
// Perform reports nothing to do, there is no audio element, and an index without a context gives
// the number -1.
TEST_F(InputTest, FanOutWithoutContexts)
{
    Make("1", 1);
    ASSERT_TRUE(Input());
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    EXPECT_EQ(Input()->FdSet(&r, &w, &e), -1);
    EXPECT_FALSE(Input()->Perform(&r, &w, &e));
    Input()->Tick(1000, 0);
    EXPECT_FALSE(Input()->HasPrimaryContext());
    EXPECT_EQ(Input()->BuildAudioXml(), nullptr);
    EXPECT_EQ(Input()->GetContextNumberAt(0), -1);
}

// BuildContextXml takes an index into the existing contexts, not a context number. Contexts 0 and
// 4 sit at indexes 0 and 1, so 2 is one past the end and, like -1, must leave the element empty.
TEST_F(InputTest, BuildContextXmlPastLastContextWritesNothing)
{
    Make("1", 1);
    Input()->GetContext(0);
    Input()->GetContext(4);
    TiXmlElement context("Context");
    Input()->BuildContextXml(&context, 2);
    Input()->BuildContextXml(&context, -1);
    EXPECT_EQ(context.FirstChild(), nullptr);
    // Index 1 writes the codec and a "Video" element for context 4.
    Input()->BuildContextXml(&context, 1);
    EXPECT_TRUE(context.FirstChildElement("Codec"));
    EXPECT_TRUE(context.FirstChildElement("Video"));
    EXPECT_EQ(Input()->GetContextNumberAt(1), 4);
}

// ApplyContextXml takes the context number from its caller. The refused calls must not leave a
// half-made context behind, which the FindContext and GetContextCount checks confirm.
TEST_F(InputTest, ApplyContextXmlRouting)
{
    Make("1", 1);
    // A non-zero number wants a "Context" element.
    auto input = Parse("<Input Number=\"0\"/>");
    EXPECT_FALSE(Input()->ApplyContextXml(input->RootElement(), false, 2));
    EXPECT_EQ(Input()->FindContext(2), nullptr);
    // Out-of-range numbers are refused.
    auto high = Parse("<Context Number=\"16\"><Video><Input Number=\"0\"/></Video></Context>");
    EXPECT_FALSE(Input()->ApplyContextXml(high->RootElement(), false, 16));
    EXPECT_EQ(Input()->GetContextCount(), 0);
    // "Delete" takes the stream away only with a non-zero value.
    auto add = Parse("<Context Number=\"2\"><Video><Input Number=\"0\"/></Video></Context>");
    Input()->ApplyContextXml(add->RootElement(), true, 2);
    EXPECT_TRUE(Input()->IsContextAdded(2));
    EXPECT_EQ(Input()->GetAddedContextCount(), 1);
    auto keep = Parse("<Context Number=\"2\"><Video><Input Number=\"0\" Delete=\"0\"/></Video></Context>");
    Input()->ApplyContextXml(keep->RootElement(), true, 2);
    EXPECT_TRUE(Input()->IsContextAdded(2));
    auto drop = Parse("<Context Number=\"2\"><Video><Input Number=\"0\" Delete=\"1\"/></Video></Context>");
    EXPECT_TRUE(Input()->ApplyContextXml(drop->RootElement(), true, 2));
    EXPECT_FALSE(Input()->IsContextAdded(2));
}

// The host may name a context before the camera has reported its streams. Discovery must then
// adopt that context instead of replacing it or clearing its added mark.
TEST_F(InputTest, HostContextBeforeDiscoveryIsKept)
{
    Make("1", 1);
    auto add = Parse("<Context Number=\"1\"><Video><Input Number=\"0\"/></Video></Context>");
    Input()->ApplyContextXml(add->RootElement(), false, 1);
    ASSERT_TRUE(Input()->IsContextAdded(1));
    // StartCamera is not used because it begins with Make, while the context added above has to
    // stay on the device already made. Requests missing from this table get the kit's default
    // answer.
    RunCamera({{"Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                "&group=Stream.Metadata",
                ExplainReply()},
               {kStreams, "Stream.Count=2\r\n"},
               {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
    ASSERT_TRUE(Input()->IsReady());
    EXPECT_TRUE(Input()->IsContextAdded(1));
    // Context numbers start at 0 and the camera's stream numbers at 1, so context 1 carries the
    // token "Stream.2".
    EXPECT_EQ(Input()->FindContext(1)->GetToken(), "Stream.2");
}

// A PTZ element that arrives before the image sources are known cannot be matched to a source yet.
// It is kept and written back unchanged, so a configuration saved in the meantime does not lose
// it.
TEST_F(InputTest, StoredPtzIsEchoedUntilSourcesAreRead)
{
    Make("1", 1);
    auto ptz = Parse("<PTZ Input=\"0\"><Presets TourEnabled=\"1\"/></PTZ>");
    EXPECT_FALSE(Input()->ApplyContextXml(ptz->RootElement(), true, 0));
    TiXmlElement device("Device");
    Input()->BuildContextXml(&device, 0);
    const TiXmlElement* echoed = device.FirstChildElement("PTZ");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(Print(*echoed), Print(*ptz->RootElement()));
    // Echoed again: the element stays until the sources are read.
    TiXmlElement again("Device");
    Input()->BuildContextXml(&again, 0);
    EXPECT_TRUE(again.FirstChildElement("PTZ"));

    RunCamera({{"Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                "&group=Stream.Metadata",
                ExplainReply()},
               {kStreams, "Stream.Count=1\r\n"},
               {kValid, "Stream.1.ImageSourceId.Valid=1\r\n"}});
    ASSERT_TRUE(Input()->IsReady());
    TiXmlElement after("Device");
    Input()->BuildContextXml(&after, 0);
    // The scripted replies describe no pan or tilt, so with the sources read there is nothing to
    // write, and the stored element must not be echoed any longer.
    EXPECT_EQ(after.FirstChildElement("PTZ"), nullptr);
}

// The PTZ description belongs to an image source, not to a stream. Here stream 1 shows source 1
// and stream 2 shows source 2, so context 0 gets a PTZ element and context 1 gets none until its
// stream changes source.
TEST_F(InputTest, PtzDescriptionFollowsTheStreamsCurrentSource)
{
    StartCamera({{kStreams, "Stream.Count=2\r\n"},
                 {kValid, "Stream.1.ImageSourceId.Valid=\"1|2\"\r\n"},
                 {"Kalo/element.cgi?action=read&group=Stream.1.ImageSourceId&group=Stream.2.ImageSourceId",
                  "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=2\r\n"},
                 // Only source 1 pans and tilts.
                 {"Kalo/ptzfi.cgi?action=explain", "pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\n"}});
    ASSERT_TRUE(Input()->IsReady());
    ASSERT_EQ(ContextNumbers(), (std::vector<int>{0, 1}));
    TiXmlElement device("Device");
    Input()->BuildContextXml(&device, 0);
    EXPECT_TRUE(device.FirstChildElement("PTZ"));
    TiXmlElement context("Context");
    Input()->BuildContextXml(&context, 1);
    EXPECT_EQ(context.FirstChildElement("PTZ"), nullptr);
    EXPECT_EQ(context.FirstChildElement("ZFI"), nullptr);
    // Once the camera shows source 1 on stream 2, context 1 describes it.
    const std::string echo = "Stream.2.ImageSourceId=1\r\n";
    // The length passed on counts the terminating null, hence size() + 1.
    Input()->SetImageSourceIdRsp(echo.c_str(), static_cast<unsigned>(echo.size() + 1));
    TiXmlElement switched("Context");
    Input()->BuildContextXml(&switched, 1);
    EXPECT_TRUE(switched.FirstChildElement("PTZ"));
}

// A command addressed to context 3 must not bring that context into being, or a stray command
// would add a stream nobody configured.
TEST_F(InputTest, CommandForMissingContextCreatesNone)
{
    Make("1", 1);
    auto command = Parse("<Context Number=\"3\"><Video><Input Number=\"0\"><PTZ Pan=\"10\"/></Input></Video></Context>");
    Input()->ApplyCommandXml(command->RootElement());
    EXPECT_EQ(Input()->GetContextCount(), 0);
    auto aux = Parse("<AuxCommand Name=\"x\"/>");
    Input()->ApplyCommandXml(aux->RootElement());
    // The AuxCommand names no context and ends up at context 0, which now exists: index 0 gives
    // the number 0, where an input without contexts gives -1.
    EXPECT_EQ(Input()->GetContextNumberAt(0), 0);
}

// One event of the input is passed on to both contexts, whichever stream they play.
TEST_F(InputTest, MotionReachesContextsAndEndsWithStartedFalse)
{
    Make("1", 1);
    Context* first = Input()->GetContext(0);
    Context* second = Input()->GetContext(1);
    // A state that carries just a changed digital input says nothing about motion and must not
    // start it.
    SInputEventState states;
    states.inputStates[1] = 1;
    Input()->OnInputEvent(states);
    EXPECT_FALSE(first->IsMotion());
    EXPECT_FALSE(second->IsMotion());

    SInputEventState start;
    start.motion = 1;
    start.motionStartSeen = true;
    start.motionMask = {0xff, 0x01};
    Input()->OnInputEvent(start);
    EXPECT_TRUE(first->IsMotion());
    EXPECT_TRUE(second->IsMotion());

    // The closing event sets a motion value but leaves motionStartSeen and the mask at their
    // defaults. Both contexts must drop their motion, not just the first.
    SInputEventState end;
    end.motion = 2;
    Input()->OnInputEvent(end);
    EXPECT_FALSE(first->IsMotion());
    EXPECT_FALSE(second->IsMotion());
}

// Close has two depths. Close(false) ends the ready state and clears the restart mark but keeps
// the sources; Close(true) also forgets the current and wanted sources and the engine id.
TEST_F(InputTest, CloseFullForgetsSourcesAndContinuousSettings)
{
    // The metadata group number (5) and the engine number (2) are both read out of the key names.
    // They differ from each other and from the stream count, so a mix-up shows in the checks
    // below.
    StartCamera({{kStreams, "Stream.Count=2\r\nStream.Metadata.Count=3\r\nStream.Metadata.5.URL=/m\r\n"
                            "Stream.Metadata.5.Transport.Valid=\"HTTP\"\r\nStream.Metadata.5.Transport=HTTP\r\n"
                            "Stream.Metadata.5.AnalyticsEngine.2.Metadata=1\r\n"},
                 {kValid, "Stream.1.ImageSourceId.Valid=\"1|2\"\r\n"},
                 {"Kalo/element.cgi?action=read&group=Stream.1.ImageSourceId&group=Stream.2.ImageSourceId",
                  "Stream.1.ImageSourceId=1\r\nStream.2.ImageSourceId=2\r\n"}});
    ASSERT_TRUE(Input()->IsReady());
    EXPECT_EQ(Input()->GetContinuousConfig().engineId, 2);
    Input()->SetMetadataRestart();
    Input()->Close(false);
    EXPECT_FALSE(Input()->IsReady());
    EXPECT_FALSE(Input()->IsMetadataRestart());
    // Two streams, each with its current source, survive the partial close.
    EXPECT_EQ(Input()->GetCurrentSources().size(), 2u);
    Input()->Close(true);
    EXPECT_TRUE(Input()->GetCurrentSources().empty());
    EXPECT_TRUE(Input()->GetWantedSources().empty());
    EXPECT_EQ(Input()->GetContinuousConfig().engineId, -1);
    // The group name outlives even the full close, although the engine id beside it falls back to
    // -1.
    EXPECT_EQ(Input()->GetContinuousConfig().group, "Stream.Metadata.5");
    // Contexts and controllers stay for the next discovery.
    EXPECT_EQ(Input()->GetContextCount(), 2);
    EXPECT_EQ(Input()->GetPTZControls().size(), 2u);
}

} // namespace
