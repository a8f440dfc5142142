// Camera replies and host edits into the primary context of a real device:
// image, privacy-zone, ROI, motion, audio and speaker replies go to their
// handlers directly and through the device's request list, between host
// Input / Channel / audio elements and builds of the host XML.
//
// Input: records, each starting with '@' and an operation letter at the
// start of the input or of a line; the rest of the record up to the next
// "\n@" is its payload (a camera reply, or a host element as XML or as
// "Attribute=value" / "Child/Attribute=value" lines):
//   I i   OnImageSettings (stream start / notify)   J  OnSetImageSettingsReply
//   P     OnPrivacyMasks                            p  OnSetPrivacyMaskReply
//   R     OnROISettings                             r  OnROIChangeReply
//   M m   OnMotionConfig (stream start / notify)
//   C c   OnMotionChangeReply (reload+ignore 403 / neither)
//   A a   OnAudioSettings (first read / after set)  B  OnSetAudioSettingsReply
//   O     OnAudioOutSettings                        o  OnUpdateAudioOutReply
//   S     stream configuration reply                T  StartStream
//   Q     answers the request in flight             D  answers the next few
//   F     fails the request in flight (status: the payload's number)
//   X x   ApplyInputXml (host / stored)             Y y  ApplyChannelXml
//   U     ApplyAudioChannelXml                      u  ApplyAudioXml
//   G     builds the host XML
//   Z     ends the input: the context goes with its requests still queued,
//         and they are answered with the payload
// After every record: privacy zones and ROI regions within their bounds,
// image values within 0..100, motion region counts bounded, and every
// request URL the device was given starts with "Kalo/element.cgi?action="
// and holds no space or control character. After 'G', every host edit and
// at the end: the host XML (built as "Device" and "Video", and the audio
// element) prints, parses back and prints the same. No log line holds the
// camera password. The device and its request lists are made afresh for
// every input, so memory stays flat.

#include "fuzz_support.h"
#include "control/imaging/CameraMotion.h"
#include "control/imaging/RegionWindow.h"
#include "device/CDevice.h"
#include "device/DeviceEnvironment.h"
#include "device/PrimaryContext.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"
#include "plugin/host/HostBoundary.h"

#include <tinyxml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace
{

using fuzzsupport::Check;
using fuzzsupport::FuzzExecutor;
using fuzzsupport::SRecord;
using fuzzsupport::SplitRecords;

// Most records of one input, answers of one 'D' record, and answers of the
// final drain.
constexpr int kMaxRecords = 48;
constexpr int kAnswersPerDrain = 8;
// A list holds at most CDevice::kMaxListRequests; their re-reads add a few.
constexpr int kFinalDrain = 2 * static_cast<int>(CDevice::kMaxListRequests) + 64;
constexpr int kMaxXmlChildren = 80;

const char kPassword[] = "Pf7uzzPassw0rd";
const char kUrlPrefix[] = "Kalo/element.cgi?action=";

// Whether text holds the password.
bool HoldsPassword(const char* text, std::size_t length)
{
    return fuzzsupport::Holds(text, length, kPassword);
}

// Set while the input itself holds the password (a camera reply may echo
// any text).
bool g_inputHoldsPassword = false;

// Log lines: none may carry the camera password.
class CheckingSink : public ILogSink
{
public:
    void WriteLog(int, const char* text, std::size_t length) override
    {
        if (!g_inputHoldsPassword)
            Check(!HoldsPassword(text, length), "password in a log line", text);
    }
};

extern "C" void IgnoreHost(SHostRecord*, int) {}

// A URL below the device's base address ("http://host:port/").
std::string PathOf(const std::string& url)
{
    const std::size_t scheme = url.find("//");
    if (scheme == std::string::npos)
        return url;
    const std::size_t slash = url.find('/', scheme + 2);
    return slash == std::string::npos ? std::string() : url.substr(slash + 1);
}

bool g_checkUrls = false;
// PFUZZ_TRACE set: request URLs, answers and built host XML go to stderr
// (to follow one input).
const bool g_trace = std::getenv("PFUZZ_TRACE") != nullptr;

void CheckRequestUrl(const std::string& path, const char* how)
{
    if (!g_checkUrls)
        return;
    if (g_trace)
        std::fprintf(stderr, "%s %s\n", how, path.c_str());
    Check(path.compare(0, sizeof kUrlPrefix - 1, kUrlPrefix) == 0, "request URL form", path);
    for (const char c : path)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        Check(u > 0x20 && u != 0x7F, "space or control character in a request URL", path);
    }
}

struct SInFlight
{
    ipcam::HttpDataHandler data;
    ipcam::HttpErrorHandler error;
};

// Holds the request in flight; the input answers it.
class FuzzChannel : public fuzzsupport::FuzzHttpChannelBase
{
public:
    void StartRequest(const std::string& url, unsigned, unsigned, ipcam::HttpSetupFunction setup,
                      ipcam::HttpHeaderLineHandler, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        CheckRequestUrl(PathOf(url), "sent");
        if (setup)
            setup(nullptr);
        m_current.reset(new SInFlight{data, error});
    }
    void Cancel() override { m_current.reset(); }

    bool HasRequest() const { return m_current != nullptr; }
    // Answers the request in flight with a zero-terminated copy of body (the
    // length counts the zero, as the channels hand bodies over).
    bool Reply(const std::string& body)
    {
        if (!m_current)
            return false;
        std::unique_ptr<SInFlight> request = std::move(m_current);
        if (g_trace)
            std::fprintf(stderr, "answer %.60s\n", body.c_str());
        std::unique_ptr<char[]> copy(new char[body.size() + 1]);
        std::memcpy(copy.get(), body.data(), body.size());
        copy[body.size()] = '\0';
        request->data(copy.get(), static_cast<unsigned>(body.size() + 1));
        return true;
    }

    // Ends the request in flight with an error status.
    bool Fail(unsigned short status, const std::string& body)
    {
        if (!m_current)
            return false;
        std::unique_ptr<SInFlight> request = std::move(m_current);
        if (request->error)
            request->error(status, body.c_str(), static_cast<unsigned>(body.size()));
        return true;
    }

private:
    std::unique_ptr<SInFlight> m_current;
};

// The device, with every request queued through its virtual entry points
// checked on the way in (stream requests are checked when sent).
class FuzzDevice : public CDevice
{
public:
    FuzzDevice() : CDevice(1, nullptr) {}
    void QueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                      int skipOnError) override
    {
        CheckRequestUrl(url, "queued");
        CDevice::QueueRequest(name, url, handler, skipOnError);
    }
    void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        CheckRequestUrl(url, "queued");
        CDevice::SendRequest(name, url, handler);
    }
};

class FuzzInput : public IContextInput
{
public:
    bool IsSourcesRead() const override { return true; }
    bool HasAudioInput() const override { return true; }
    int GetValidSourceCount() const override { return 1; }
    bool IsCurrentImageSource(int, const std::string& id) const override { return id == "1"; }
    int GetFisheyeMount() const override { return 0; }
    void BuildPtzXml(TiXmlElement*, int, int) override {}
    uint16_t GetMetadataUrlPort() const override { return 0; }
    void GetAudioInfo() override {}
};

class RuleSink : public IMotionZoneRuleSink
{
public:
    void SetMotionZoneRules(const SAnalyticInputKey&, const std::vector<SMotionZoneRule>& rules) override
    {
        Check(rules.size() >= 2 && rules.size() <= static_cast<std::size_t>(kMaxMotionRegions),
              "motion-zone rule count");
    }
    void RemoveMotionZoneRules(const SAnalyticInputKey&, int) override {}
};

struct SGlobals
{
    CheckingSink sink;
    FuzzExecutor executor;
    FuzzChannel* channel = nullptr; // owned by the device
};

SGlobals& Globals()
{
    static SGlobals* globals = new SGlobals;
    return *globals;
}

void Pump()
{
    FuzzExecutor& executor = Globals().executor;
    for (int i = 0; i < 50; ++i)
    {
        const bool posted = executor.RunPosted();
        executor.RunAllDue();
        if (!posted && !executor.HasPending())
            break;
        if (!posted && Globals().channel != nullptr && Globals().channel->HasRequest())
            break;
    }
}

bool Answer(const std::string& body)
{
    Pump();
    FuzzChannel* channel = Globals().channel;
    if (channel == nullptr || !channel->Reply(body))
        return false;
    Pump();
    return true;
}

const char kDeviceExplain[] =
    "System.ModelName=CamModel X1\r\nSystem.ProductCode=AB100\r\nSystem.Version.Firmware=2.4.1\r\n"
    "Network.MacAddress=00:11:22:33:44:55\r\nStream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=1\r\n";

// The stream configuration the context starts from: H.264 with two valid
// resolutions, so privacy zones have a largest resolution to map to.
KaloResponseMap StartConfiguration()
{
    return {{"Stream.1.Codec", "H264"},
            {"Stream.1.Codec.Valid", "\"MJPEG|H264|H265\""},
            {"Stream.1.Resolution", "1280x720"},
            {"Stream.1.Resolution.Valid", "\"1920x1080|1280x720\""},
            {"Stream.1.FrameRate", "25"},
            {"Stream.1.FrameRate.Valid", "[1..30]"}};
}


// A host element from a payload: XML when it parses as such, otherwise an
// element of the given name with "Attribute=value" lines; "Child/Attribute"
// sets the attribute on the last child of that name, or on a new one when
// the last already has it.
std::unique_ptr<TiXmlElement> HostElement(const std::string& payload, const char* name)
{
    if (!payload.empty() && payload[0] == '<')
    {
        TiXmlDocument document;
        document.Parse(payload.c_str());
        if (const TiXmlElement* root = document.RootElement())
            return std::unique_ptr<TiXmlElement>(static_cast<TiXmlElement*>(root->Clone()));
    }
    std::unique_ptr<TiXmlElement> element(new TiXmlElement(name));
    int children = 0;
    std::size_t begin = 0;
    while (begin < payload.size())
    {
        std::size_t end = payload.find('\n', begin);
        if (end == std::string::npos)
            end = payload.size();
        std::string line = payload.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // TinyXML keeps names and values as given; a NUL would cut them.
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            continue;
        const std::size_t slash = key.find('/');
        if (slash == std::string::npos)
        {
            element->SetAttribute(key, value);
            continue;
        }
        const std::string childName = key.substr(0, slash);
        key = key.substr(slash + 1);
        if (childName.empty() || key.empty())
            continue;
        TiXmlElement* child = nullptr;
        for (TiXmlElement* c = element->FirstChildElement(childName.c_str()); c != nullptr;
             c = c->NextSiblingElement(childName.c_str()))
            child = c;
        if (child == nullptr || child->Attribute(key.c_str()) != nullptr)
        {
            if (++children > kMaxXmlChildren)
                continue;
            child = element->InsertEndChild(TiXmlElement(childName))->ToElement();
        }
        child->SetAttribute(key, value);
    }
    return element;
}

std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

// The element prints, parses back to an element of the same name and prints
// the same again.
void CheckRoundTrip(const TiXmlElement& element)
{
    const std::string text = Print(element);
    TiXmlDocument document;
    document.Parse(text.c_str());
    Check(!document.Error(), "host XML does not parse back", text);
    const TiXmlElement* root = document.RootElement();
    Check(root != nullptr && root->ValueStr() == element.ValueStr(), "host XML root", text);
    Check(Print(*root) == text, "host XML changes on a round trip", text);
    if (g_trace)
        std::fprintf(stderr, "xml %s\n", text.c_str());
}

void BuildAndCheck(PrimaryContext& context)
{
    TiXmlElement device("Device");
    context.BuildXml(&device);
    CheckRoundTrip(device);
    TiXmlElement video("Video");
    context.BuildXml(&video);
    CheckRoundTrip(video);
    for (const bool hasInput : {true, false})
    {
        std::unique_ptr<TiXmlElement> audio(context.BuildAudioXml(hasInput));
        if (audio)
            CheckRoundTrip(*audio);
    }
}

void CheckModel(const PrimaryContext& context)
{
    const SImageSetting* images = context.GetImageSettingRecords();
    for (int i = 0; i < PrimaryContext::kImageSettingCount; ++i)
        if (images[i].value)
            Check(*images[i].value >= 0 && *images[i].value <= 100, "image value outside 0..100",
                  std::to_string(*images[i].value));

    const std::map<int, SWindow>& masks = context.GetPrivacyMaskMap();
    Check(masks.size() <= static_cast<std::size_t>(kMaxRegionWindows), "privacy zone count");
    for (const auto& zone : masks)
        Check(zone.first >= 1 && zone.first <= kMaxRegionWindows, "privacy zone number", std::to_string(zone.first));

    for (const auto& zone : masks)
        for (const SWindowCoordinate* edge : {&zone.second.left, &zone.second.top, &zone.second.right,
                                              &zone.second.bottom})
            Check(!edge->value || std::isfinite(*edge->value), "privacy zone edge not finite");

    // ROI edges are read in host units, 1..10000 (0 for a region never read).
    const SRegionWindowList& roi = context.GetROIRegions();
    Check(roi.count >= 0 && roi.count <= kMaxRegionWindows, "ROI count", std::to_string(roi.count));
    Check(roi.windows.size() == static_cast<std::size_t>(roi.count), "ROI list size");
    for (const SRegionWindow& region : roi.windows)
        for (const SWindowCoordinate* edge : {&region.left, &region.top, &region.right, &region.bottom})
            Check(!edge->value || (*edge->value >= 0.0f && *edge->value <= 10000.0f), "ROI edge outside 0..10000",
                  edge->value ? std::to_string(*edge->value) : std::string());

    const std::size_t maxRegions = static_cast<std::size_t>(kMaxMotionRegions);
    if (const SMotionMaskSettings* m = boost::get<SMotionMaskSettings>(&context.GetMotionSettings()))
        Check(m->masks.size() <= maxRegions, "motion mask region count", std::to_string(m->masks.size()));
    else if (const SMotionWindowSettings* w = boost::get<SMotionWindowSettings>(&context.GetMotionSettings()))
        Check(w->windows.size() <= maxRegions, "motion window region count", std::to_string(w->windows.size()));
}

// A handler call as the device makes it: a zero-terminated copy, exceptions
// caught and dropped.
template <class F> void CallHandler(const std::string& payload, F handler)
{
    std::unique_ptr<char[]> copy(new char[payload.size() + 1]);
    std::memcpy(copy.get(), payload.data(), payload.size());
    copy[payload.size()] = '\0';
    try
    {
        handler(copy.get(), static_cast<unsigned>(payload.size() + 1));
    }
    catch (const std::exception&)
    {
    }
}

void Run(PrimaryContext& context, const SRecord& record)
{
    const std::string& body = record.payload;
    PrimaryContext* c = &context;
    switch (record.op)
    {
    case 'I': CallHandler(body, [c](const char* d, unsigned n) { c->OnImageSettings(d, n, false); }); break;
    case 'i': CallHandler(body, [c](const char* d, unsigned n) { c->OnImageSettings(d, n, true); }); break;
    case 'J': CallHandler(body, [c](const char* d, unsigned n) { c->OnSetImageSettingsReply(d, n); }); break;
    case 'P': CallHandler(body, [c](const char* d, unsigned n) { c->OnPrivacyMasks(d, n); }); break;
    case 'p': CallHandler(body, [c](const char* d, unsigned n) { c->OnSetPrivacyMaskReply(d, n); }); break;
    case 'R': CallHandler(body, [c](const char* d, unsigned n) { c->OnROISettings(d, n); }); break;
    case 'r': CallHandler(body, [c](const char* d, unsigned n) { c->OnROIChangeReply(d, n); }); break;
    case 'M': CallHandler(body, [c](const char* d, unsigned n) { c->OnMotionConfig(d, n, false); }); break;
    case 'm': CallHandler(body, [c](const char* d, unsigned n) { c->OnMotionConfig(d, n, true); }); break;
    case 'C': CallHandler(body, [c](const char* d, unsigned n) { c->OnMotionChangeReply(d, n, true, true); }); break;
    case 'c': CallHandler(body, [c](const char* d, unsigned n) { c->OnMotionChangeReply(d, n, false, false); }); break;
    case 'A': CallHandler(body, [c](const char* d, unsigned n) { c->OnAudioSettings(d, n, false); }); break;
    case 'a': CallHandler(body, [c](const char* d, unsigned n) { c->OnAudioSettings(d, n, true); }); break;
    case 'B': CallHandler(body, [c](const char* d, unsigned n) { c->OnSetAudioSettingsReply(d, n); }); break;
    case 'O': CallHandler(body, [c](const char* d, unsigned n) { c->OnAudioOutSettings(d, n); }); break;
    case 'o': CallHandler(body, [c](const char* d, unsigned n) { c->OnUpdateAudioOutReply(d, n); }); break;
    case 'S':
    {
        KaloResponseMap reply;
        std::vector<std::string> errors;
        ParseKaloResponse(reply, errors, body.c_str(), static_cast<unsigned>(body.size()));
        context.ProcessStreamConfiguration(reply, false);
        break;
    }
    case 'T': context.StartStream(); break;
    case 'Q': Answer(body); break;
    case 'F':
    {
        // The status is the payload's leading number (HTTP or libcurl code).
        unsigned long status = std::strtoul(body.c_str(), nullptr, 10);
        Pump();
        if (Globals().channel != nullptr)
            Globals().channel->Fail(static_cast<unsigned short>(status > 65535 ? 65535 : status), body);
        break;
    }
    case 'D':
        for (int i = 0; i < kAnswersPerDrain && Answer(body); ++i)
        {
        }
        break;
    case 'X': context.ApplyInputXml(HostElement(body, "Input").get(), false, false); break;
    case 'x': context.ApplyInputXml(HostElement(body, "Input").get(), true, true); break;
    case 'Y': context.ApplyChannelXml(HostElement(body, "Channel").get(), false); break;
    case 'y': context.ApplyChannelXml(HostElement(body, "Channel").get(), true); break;
    case 'U': context.ApplyAudioChannelXml(HostElement(body, "AudioChannel").get(), false); break;
    case 'u': context.ApplyAudioXml(HostElement(body, "Input").get()); break;
    case 'G': break; // the build below
    default: return;
    }
    Pump();
    CheckModel(context);
    // The host XML is built on request and after host edits (a build per
    // record would cost most of the run).
    if (std::strchr("GXxYyUu", record.op) != nullptr)
        BuildAndCheck(context);
}

// Drops the device with whatever it still holds; nothing outlives the input.
int Finish(std::unique_ptr<FuzzDevice> device)
{
    device.reset();
    Globals().channel = nullptr;
    Globals().executor.RunPosted();
    Globals().executor.RunAllDue();
    // Tasks the device or the context left behind run (and must find
    // nothing of them) instead of piling up; none may keep coming back.
    FuzzExecutor& executor = Globals().executor;
    for (int i = 0; i < 4 && executor.HasPending(); ++i)
    {
        executor.AdvanceMs(INT64_C(24) * 3600 * 1000);
        executor.RunPosted();
        executor.RunAllDue();
    }
    Check(!executor.HasPending(), "delayed tasks outlive the device");
    executor.AdvanceMs(1);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SGlobals& globals = Globals();
    SetLogSink(&globals.sink);
    SetHostCallback(&IgnoreHost);
    SDeviceEnvironment& env = DeviceEnvironment();
    env = SDeviceEnvironment();
    env.ntpAddress = []() { return std::string(); };
    env.secondsPerConnect = []() { return 300; };
    env.executor = &globals.executor;
    env.pinStorePath = "/dev/null";
    env.channelFactory = [](const SHttpCredentials&) {
        FuzzChannel* channel = new FuzzChannel;
        Globals().channel = channel;
        return channel;
    };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size, kMaxRecords);
    if (records.empty())
        return 0;

    g_checkUrls = false;
    g_inputHoldsPassword = HoldsPassword(reinterpret_cast<const char*>(data), size);
    Globals().channel = nullptr;
    std::unique_ptr<FuzzDevice> device(new FuzzDevice);
    {
        TiXmlDocument document;
        document.Parse((std::string("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"1\" "
                                    "username=\"u\" password=\"") +
                        kPassword + "\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>")
                           .c_str());
        device->ApplyDeviceXml(document.RootElement(), true);
    }
    Answer(kDeviceExplain);
    for (int i = 0; i < 64 && Answer("ok=1\r\n"); ++i)
    {
    }
    g_checkUrls = true;

    FuzzInput input;
    RuleSink rules;
    {
        std::unique_ptr<PrimaryContext> context(new PrimaryContext(device.get(), &input, 0, 0, nullptr));
        context->SetClocks([]() { return 1000u; }, []() { return INT64_C(1700000000000); });
        context->SetToken("Stream.1");
        context->SetCameraStreamNumber(1);
        context->SetMotionZoneRuleSink(&rules);
        context->ProcessStreamConfiguration(StartConfiguration(), false);
        Pump();

        const SRecord* last = nullptr;
        for (const SRecord& record : records)
        {
            if (record.op == 'Z')
            {
                last = &record;
                break;
            }
            Run(*context, record);
        }
        if (last != nullptr)
        {
            // The context goes with its requests still queued: their
            // replies must not reach it.
            context.reset();
            for (int i = 0; i < kFinalDrain && Answer(last->payload); ++i)
            {
            }
            return Finish(std::move(device));
        }

        // Requests still queued reach the channel, and so its check; the
        // re-reads that replies ask for come to an end.
        int answered = 0;
        while (answered < kFinalDrain && Answer(std::string()))
            ++answered;
        Check(answered < kFinalDrain, "requests do not settle");
        CheckModel(*context);
        BuildAndCheck(*context);
    }
    return Finish(std::move(device));
}
