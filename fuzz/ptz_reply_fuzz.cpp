// PTZ camera replies: whatever the camera sends to the capability, mark,
// explain and status requests, the controller's state stays within its
// bounds and its host XML reads back.
#include "control/ptz/PTZControl.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Works without assert, so the checks also hold in builds that define NDEBUG; the abort is what
// makes the fuzzer record the input as a crash.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Stands in for the camera connection: requests are stored rather than sent, and the harness plays
// the camera by looking up a stored handler and calling it with fuzzed bytes.
class FuzzDevice : public kalo3::IPtzDevice
{
public:
    void QueueRequest(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
                      int) override
    {
        Check(url.compare(0, 5, "Kalo/") == 0, "request URL below Kalo/");
        Check(url.find_first_of("\r\n") == std::string::npos, "no line end in a URL");
        requests.push_back({requestName, handler});
    }
    bool QueueNamedCommand(const char* requestName, const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook&) override
    {
        // Named commands share the same list and URL checks; the error hook is dropped, so a
        // request failure is never reported back.
        QueueRequest(requestName, url, handler, 1);
        return true;
    }
    bool HasActiveRequests() const override { return false; }
    bool IsZoomOperation() const override { return false; }
    bool CheckResponse(const char*, unsigned, const char*) override { return false; }
    const std::string& GetName() const override { return name; }
    uint32_t GetDeviceId() const override { return 1; }
    bool IsAreaZoomTiltKept() const override { return false; }
    int GetValidImageSourceCount(int) const override { return 1; }

    // Searches from the newest request back, so when a name was queued twice the later handler
    // answers. An unknown name gives an empty handler, which the caller has to test or rule out.
    ipcam::ReplyHandler Find(const std::string& requestName) const
    {
        for (std::size_t i = requests.size(); i-- > 0;)
            if (requests[i].first == requestName)
                return requests[i].second;
        return ipcam::ReplyHandler();
    }

    std::vector<std::pair<std::string, ipcam::ReplyHandler>> requests;
    std::string name = "fuzz";
};

void CheckMarks(const std::map<int, std::string>& marks)
{
    Check(marks.size() <= static_cast<std::size_t>(kMaxPtzMarks), "mark count bounded");
    for (const auto& mark : marks)
    {
        Check(mark.first >= 0, "camera mark numbers are not negative");
        Check(mark.second.size() <= kMaxPtzMarkName, "mark name bounded");
        // The explicit length 3 keeps the zero byte in the search set; without it the string would
        // end before the zero.
        Check(mark.second.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "mark name is one line");
        // An accepted mark prints back as a line that reads the same.
        int number = -1;
        std::string name;
        // For example, mark 3 named Gate is printed as "id=3,name=Gate" and must parse back to 3
        // and Gate.
        Check(ParseMarkLine("id=" + std::to_string(mark.first) + ",name=" + mark.second, &number, &name),
              "mark line reads back");
        Check(number == mark.first && name == mark.second, "mark line round trip");
    }
}

void CheckRange(const SPtzRange& range)
{
    // Only equal ends are refused, on either the camera or the host side; a range whose minimum
    // lies above its maximum passes.
    if (range.IsPresent())
        Check(range.cameraMin.value != range.cameraMax.value && range.hostMin.value != range.hostMax.value,
              "a present range is not degenerate");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Bits 0 to 2 pick the scenario and bit 6 the controller's first argument: 0x43 runs case 3
    // with "2".
    const uint8_t selector = data[0];
    // The body as the request queue hands it over: text, a zero, and a
    // length that counts it; selector bit 7 drops the zero (a body whose
    // own last byte is a zero is terminated all the same).
    std::vector<char> body(data + 1, data + size);
    if ((selector & 0x80) == 0)
        body.push_back('\0');
    // A one-byte input with bit 7 set leaves the body empty, so emptiness is tested before back().
    const bool terminated = !body.empty() && body.back() == '\0';
    const unsigned length = static_cast<unsigned>(body.size());

    // Declared before the controller, which is given its address, so that it is destroyed after
    // it.
    FuzzDevice device;
    CPTZControl control((selector & 0x40) ? "2" : "", 0, &device);
    const char* const full = "pansp.Valid=[-100..100]\r\ntiltsp.Valid=[-100..100]\r\nzoom.Valid=[1..30]\r\n";
    // The extra 1 copies the closing zero, so the size passed on counts it just as the fuzzed
    // body's length does.
    std::string fullReply(full, full + std::strlen(full) + 1);

    switch (selector & 0x07)
    {
    case 0:
        control.HandlePTZConfiguration(body.data(), length);
        if (!terminated)
            Check(control.GetSupportMask() == 0 && !control.IsPanAvailable(), "an unterminated reply has no keys");
        break;
    case 1:
        // No configuration reply has been handled here, so this request must already have been
        // queued while the controller was constructed.
        device.Find("GotoPresetMark")(body.data(), length);
        break;
    case 2:
        device.Find("ReadPatternMarks")(body.data(), length);
        break;
    case 3:
    case 4:
        // A well-formed capability reply comes first, so that the explain request looked up next
        // has been queued; only the replies after it are fuzzed.
        control.HandlePTZConfiguration(fullReply.data(), static_cast<unsigned>(fullReply.size()));
        device.Find((selector & 0x07) == 3 ? "ExplainPresets" : "ExplainPatterns")(body.data(), length);
        Check(control.GetPresets().GetMaxCount() >= 0 && control.GetPresets().GetMaxCount() <= kMaxPtzMarks,
              "preset count bounded");
        Check(control.GetPatterns().GetMaxCount() >= 0 && control.GetPatterns().GetMaxCount() <= kMaxPtzMarks,
              "pattern count bounded");
        // Whether the marks are read depends on the fuzzed explain reply, hence the test; the same
        // body then serves as the marks reply.
        if (ipcam::ReplyHandler read = device.Find("ReadMarks"))
            read(body.data(), length);
        break;
    // Selectors 5 to 7: the same bytes act first as capabilities and then as status, so the status
    // is read against whatever keys they set up.
    default:
        control.HandlePTZConfiguration(body.data(), length);
        control.HandlePTZStatus(body.data(), length);
        break;
    }

    // From here on the checks run for every scenario, including those that never touched marks or
    // zoom.
    CheckMarks(control.GetPresets().GetMarks());
    CheckMarks(control.GetPatterns().GetMarks());
    Check(control.GetZoomMode() >= 0 && control.GetZoomMode() <= 2, "zoom mode 0 to 2");
    // No bit may be set in the lens mask alone: with support 0110, a lens mask of 0100 passes and
    // 1000 fails.
    Check((control.GetZfiMask() & ~control.GetSupportMask()) == 0, "a lens input is a supported input");
    Check(control.GetStatusKeys().size() <= kMaxPtzListEntries, "status keys bounded");
    CheckRange(control.GetZoomPositionRange());

    // The host XML prints and parses back.
    TiXmlElement ptz("PTZ");
    control.BuildPTZXml(&ptz, 0);
    TiXmlPrinter printer;
    ptz.Accept(&printer);
    TiXmlDocument reread;
    reread.Parse(printer.CStr());
    // The root test also catches output that parses without an error yet holds no element.
    Check(!reread.Error() && reread.RootElement() != nullptr, "PTZ element reads back");
    return 0;
}
