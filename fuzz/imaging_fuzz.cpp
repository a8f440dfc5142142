// Imaging models fed with camera replies: the motion explain reply and its
// mask texts, the rotation and WDR/exposure replies, and region window texts.
// Whatever the camera sends, parsing either fails cleanly or yields values
// within their bounds, mask grids survive the trip to the host and back, and
// no host request built afterwards carries more parameters than it should.
#include "control/imaging/CameraMotion.h"
#include "control/imaging/MirrorRotationSettings.h"
#include "control/imaging/MotionSettings.h"
#include "control/imaging/MotionUpdateParts.h"
#include "control/imaging/RegionWindow.h"
#include "control/imaging/WDRSettings.h"
#include "foundation/util/KaloResponse.h"
#include "foundation/util/StringUtil.h"

#include <boost/lexical_cast.hpp>
#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Runs one input through the imaging models as a camera reply, both as parsed key and value pairs
// and as the raw body. CheckMotion follows the pairs from camera config to settings to XML and
// back, and passes the masks it finds to CheckMask. CheckRotation and CheckWdr give the body to a
// model, then apply host XML and inspect the URLs that SSink has gathered. Each value in the reply
// is also tried as a mask and as a window text. A refusal by the expected exception ends that
// check quietly.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Stands in for the device: requests are recorded instead of sent. Replies reach the models by
// direct calls to their Rsp methods, not through the stored handlers.
struct SSink : kalo3::BasicDevice
{
    void SendRequest(const char*, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        urls.push_back(url);
        handlers.push_back(handler);
    }
    void Log(LogLevel, const char*) override {}
    std::vector<std::string> urls;
    std::vector<ipcam::ReplyHandler> handlers;
};

std::size_t Count(const std::string& text, char c)
{
    std::size_t n = 0;
    for (char t : text)
        n += t == c ? 1 : 0;
    return n;
}

// Takes a mask text from camera form to grid, to host text, and back to camera form. Most
// arbitrary texts may be refused, which is why invalid_argument counts as a clean end.
void CheckMask(const std::string& text)
{
    SMotionMaskGrid grid;
    try
    {
        grid = ParseMotionMask(text, SMaskSizeRange());
    }
    catch (const std::invalid_argument&)
    {
        return;
    }
    Check(grid.width >= 0 && grid.width <= kMaxMotionMaskSide && grid.height >= 0 &&
              grid.height <= kMaxMotionMaskSide,
          "grid within its bound");
    // Rows are padded to whole bytes: a width of 22 gives a pitch of 3, so 18 rows take 54 bytes.
    const std::size_t pitch = (static_cast<std::size_t>(grid.width) + 7) / 8;
    Check(grid.bytes.size() == pitch * static_cast<std::size_t>(grid.height), "grid holds height rows");
    if (grid.bytes.empty())
        return;
    // Four characters for each started group of three bytes: 54 bytes need 72, 4 bytes need 8. The
    // resize then trims the buffer to the length the encoder returns.
    std::string host((grid.bytes.size() + 2) / 3 * 4, '\0');
    host.resize(EncodeSixBitText(grid.bytes.data(), static_cast<unsigned>(grid.bytes.size()), &host[0],
                                 static_cast<unsigned>(host.size())));
    const uint32_t w = static_cast<uint32_t>(grid.width);
    const uint32_t h = static_cast<uint32_t>(grid.height);
    Check(IsValidHostMotionMask(host.c_str(), w, h), "our own host text is accepted");
    const std::string part = FormatMotionMask(1, host.c_str(), w, h);
    // The 6 skips ".Mask=" itself, leaving the bare mask text that ParseMotionMask expects. This
    // relies on FormatMotionMask writing that key.
    const std::string camera = part.substr(part.find(".Mask=") + 6);
    Check(ParseMotionMask(camera, SMaskSizeRange()).bytes == grid.bytes, "mask round trip");
}

void CheckMotion(const KaloResponseMap& values)
{
    SCameraMotionConfig config;
    try
    {
        config = ParseMotionExplain(values, -1, false);
    }
    catch (const std::invalid_argument&)
    {
        return;
    }
    Check(config.enabledState >= 0 && config.enabledState <= 2, "flag state");
    // Holds one way: state 1 requires enabled, but enabled may also be set in states 0 and 2.
    Check(config.enabledState != 1 || config.enabled, "switch on means enabled");
    if (const std::vector<SCameraMotionMask>* masks = config.Masks())
    {
        Check(masks->size() <= static_cast<std::size_t>(kMaxMotionRegions), "region bound");
        for (const SCameraMotionMask& m : *masks)
            CheckMask(m.mask);
    }
    const uint16_t size[2] = {1920, 1080};
    MotionSettings settings;
    try
    {
        // A "rotated" key in the reply sets the last argument, so the input itself can reach both
        // cases.
        settings = CameraMotionToSettings(config, size, {1, 5, 100, -7}, values.count("rotated") != 0);
    }
    catch (const std::invalid_argument&)
    {
        return;
    }
    // The pointer form of boost::get gives null when the settings hold another alternative, and
    // the bounds are then skipped.
    if (const SMotionWindowSettings* w = boost::get<SMotionWindowSettings>(&settings))
        for (const SMotionWindow& win : w->windows)
            Check(win.left >= 0 && win.left <= 10000 && win.top >= 0 && win.top <= 10000 && win.right >= 0 &&
                      win.right <= 10000 && win.bottom >= 0 && win.bottom <= 10000,
                  "window within 0..10000");
    TiXmlElement channel("Channel");
    WriteMotionSettingsXml(settings, &channel);
    MotionSettings back = ReadMotionSettingsXml(&channel);
    // Compares which alternative came back, not its contents. A channel left without attributes is
    // let through, as the form may then differ.
    Check(back.which() == settings.which() || channel.FirstAttribute() == nullptr, "form survives the host");
}

void CheckRotation(const std::string& body)
{
    SSink sink;
    kalo3::MirrorRotationSettings rotation(&sink);
    // The length includes the terminating zero that c_str() supplies; GetWDRSettingsRsp is called
    // the same way.
    rotation.GetRotationSettingsRsp(body.c_str(), static_cast<unsigned>(body.size() + 1));
    // Depends on the enum order: orientations from Rotate90 upwards count as rotated.
    Check(rotation.IsRotated() == (rotation.GetOrientation() >= kalo3::Rotate90), "rotated flag");
    TiXmlElement input("Input");
    rotation.ToXML(&input);
    TiXmlElement host("Input");
    TiXmlElement mirror("Mirror");
    // The host's wish is fixed, so what varies in the resulting URLs comes from the camera's
    // reply.
    mirror.SetAttribute("Value", "3");
    host.InsertEndChild(mirror);
    rotation.FromXML(&host, false, [](bool) {}, "");
    for (const std::string& url : sink.urls)
        Check(Count(url, '&') == 1, "one rotation parameter");
}

// Puts one arbitrary host text into the WDR and exposure attributes after the model has taken the
// camera's reply, so both sources can influence the URLs checked at the end.
void CheckWdr(const std::string& body, const std::string& hostText)
{
    SSink sink;
    kalo3::wdr::WDRSettings wdr(&sink);
    wdr.GetWDRSettingsRsp(body.c_str(), static_cast<unsigned>(body.size() + 1));
    TiXmlElement input("Input");
    wdr.ToXML(&input);
    wdr.AddExposureProfileOptions(&input);

    TiXmlElement host("Input");
    TiXmlElement element("WDR");
    element.SetAttribute("Auto", hostText);
    element.SetAttribute("Value", hostText);
    host.InsertEndChild(element);
    TiXmlElement templ("Template");
    templ.SetAttribute("ID", "1");
    TiXmlElement property("Property");
    property.SetAttribute("Value", hostText);
    templ.InsertEndChild(property);
    host.InsertEndChild(templ);
    wdr.FromXML(&host, false, "");
    wdr.SetExposureMode(&host, false);
    for (const std::string& url : sink.urls)
    {
        Check(url.find_first_of(" \r\n#") == std::string::npos, "no raw separators in a URL");
        // A host text such as "1&a=2" must not add a parameter of its own, so the number of '&'
        // stays bounded.
        Check(Count(url, '&') <= 3, "no injected parameters");
    }
}

void CheckWindow(const std::string& text)
{
    SWindow w;
    try
    {
        ParseRegionWindow(w, text, 10000, 10000, 100, 100, 1, 1, 0, 0);
    }
    catch (const boost::bad_lexical_cast&)
    {
        // The parser has to store its zeros before converting, since these dereferences need
        // values to be present even after a throw.
        Check(*w.left.value == 0.0f && *w.bottom.value == 0.0f, "failed parse leaves zeros");
        return;
    }
    // The 1 to 10000 bound applies where a minimum was stored; a coordinate without one must still
    // have a value.
    for (const SWindowCoordinate* c : {&w.left, &w.top, &w.right, &w.bottom})
        Check(c->value && (!c->min || (*c->value >= 1.0f && *c->value <= 10000.0f)), "host value within range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, body.data(), body.size());

    CheckMotion(values);
    CheckRotation(body);
    const std::size_t newline = body.find('\n');
    // The first line doubles as host text, while the whole body remains the camera's reply.
    CheckWdr(body, newline == std::string::npos ? body : body.substr(0, newline));
    // Trying every value under any key lets the input reach these parsers without first forming a
    // valid motion reply.
    for (const auto& pair : values)
    {
        CheckMask(pair.second);
        CheckWindow(pair.second);
    }
    return 0;
}
