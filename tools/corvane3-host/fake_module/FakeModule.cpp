// A stand-in plug-in module for testing the test host: it speaks the host
// boundary (records, entry points, buffer hand-back) and sends each kind of
// record on request, including malformed ones. Write data is read as lines
// of commands:
//   log LEVEL TEXT | event | description | video N | h265 N | audio N
//   bad-size | bad-version | bad-log-nul | bad-extra | bad-format | bad-xml
//   bad-root | bad-consumed | bad-audio
// Built only with the tests.

#include "plugin/host/HostRecords.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// C linkage keeps the entry point names unmangled for lookup by name, and default visibility
// exports them even if the build hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// One queued request from Write or IOCTL. data is only borrowed: the host's buffer has to stay
// valid until Handle sends the buffer-consumed record for it.
struct SMessage
{
    bool config;
    const void* data;
    uint32_t length;
    uint32_t address;
};

// Set by Load and read without a lock by Call, so Load has to finish before another entry point
// runs.
HostCallback g_callback = nullptr;
// Ends the Read loop. Close sets it and only Load clears it, so Read after a Close returns at once
// unless Load has run again.
std::atomic<bool> g_stop{false};
// Guards g_queue, which the host's calling threads fill and the Read thread drains.
std::mutex g_mutex;
std::condition_variable g_cv;
std::deque<SMessage> g_queue;

void Init(SHostRecord& r, uint32_t command, uint32_t format, const void* data, uint32_t length, uint32_t source)
{
    // Clears the payload too, so whatever a caller does not set reaches the host as zero. It must
    // precede the assignments, and lets one record be filled twice, as bad-extra does.
    std::memset(&r, 0, sizeof(r));
    r.m_size = kHostRecordSize;
    r.m_version = kHostRecordVersion;
    r.m_length = length;
    // Only the pointer is stored, so the data must outlive the Call that follows.
    r.m_data = data;
    r.m_source = source;
    r.m_command = command;
    r.m_format = format;
}

// The record lives on the sender's stack, so the host has to copy what it needs before the
// callback returns. Without a callback the record is dropped.
void Call(SHostRecord& r)
{
    if (g_callback)
        g_callback(&r, 0);
}

void Log(int level, const std::string& text)
{
    // 511 characters plus the NUL counted below make 512: a text of 600 characters is cut to 511
    // and sent with length 512.
    std::string t = text.substr(0, 511);
    SHostRecord r;
    Init(r, HostCommandLogText, kHostFormatLogText, t.c_str(), static_cast<uint32_t>(t.size() + 1), kHostPluginId);
    r.m_payload.m_log.m_level = level;
    Call(r);
}

void Document(uint32_t command, const std::string& xml)
{
    SHostRecord r;
    // Unlike log text, XML is sent without its NUL: the length is exactly the number of
    // characters.
    Init(r, command, kHostFormatXml, xml.data(), static_cast<uint32_t>(xml.size()), kHostPluginId);
    Call(r);
}

void Media(uint32_t command, uint32_t bits, const std::vector<uint8_t>& bytes, uint32_t source, uint32_t seconds,
           uint16_t ms, uint8_t type, const std::vector<uint8_t>& extra)
{
    SHostRecord r;
    Init(r, command, kHostFormatMedia | bits, bytes.data(), static_cast<uint32_t>(bytes.size()), source);
    SHostMediaPayload& m = r.m_payload.m_media;
    m.m_payloadSize = kHostPayloadSize;
    m.m_payloadVersion = kHostPayloadVersion;
    m.m_seconds = seconds;
    m.m_milliseconds = ms;
    // type and extra apply to video only; for audio these payload fields keep the zeros from Init.
    if (command == HostCommandVideoFrame)
    {
        m.m_frameType = type;
        m.m_frameFlags = 0x80;
        // The clamped count is used for both the length field and the copy, so the copy cannot
        // overrun m_extraData. The 200 bytes from the video command become 128.
        const uint32_t n = extra.size() > kHostExtraDataMax ? kHostExtraDataMax : static_cast<uint32_t>(extra.size());
        m.m_extraLength = n;
        if (n)
            std::memcpy(m.m_extraData, extra.data(), n);
    }
    Call(r);
}

const char kAnnouncement[] =
    "<?xml ?><Orvedo Delta=\"0\"><Modules><Module Name=\"fake\" ID=\"4587520\" Version=\"0.0\" /></Modules></Orvedo>";
const char kDescription[] =
    "<?xml ?><Orvedo Delta=\"0\"><Devices ID=\"4587520\" Description=\"Fake\" MaxDevices=\"255\" />"
    "<Analytics ID=\"4587520\" /></Orvedo>";
// The first child is "Devices", as in the description, so only the command number tells the two
// apart.
const char kEvent[] = "<?xml ?><Orvedo><Devices ID=\"4587520\"><Device Number=\"1\" Connected=\"1\" "
                      "Time=\"1700000000\" Milliseconds=\"5\" Status=\"0\" /></Devices></Orvedo>";

// A key frame holds a parameter set pair and an IDR slice, 23 bytes with start codes; other frames
// hold one slice, 7 bytes. n ends the last unit so that successive frames differ, repeating after
// 256.
std::vector<uint8_t> H264Frame(bool key, int n)
{
    std::vector<uint8_t> f;
    auto nal = [&f](std::initializer_list<uint8_t> bytes) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), bytes);
    };
    if (key)
    {
        nal({0x67, 0x42, 0x00, 0x1e});
        nal({0x68, 0xce, 0x38, 0x80});
        nal({0x65, 0x88, static_cast<uint8_t>(n)});
    }
    else
    {
        nal({0x41, 0x9a, static_cast<uint8_t>(n)});
    }
    return f;
}

void Command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // A count verb without a readable number fails its condition and ends in the last branch,
    // which logs it as an unknown command.
    int n = 0;
    SHostRecord r;
    if (verb == "log")
    {
        int level = 0;
        in >> level;
        std::string text;
        std::getline(in, text);
        // getline keeps the blank after the level, so one character is dropped: "log 50 hello"
        // sends "hello". The empty case is separate because substr(1) on an empty string throws.
        Log(level, text.empty() ? text : text.substr(1));
    }
    else if (verb == "event")
        Document(HostCommandEventDocument, kEvent);
    else if (verb == "description")
        Document(HostCommandDescriptionDocument, kDescription);
    else if (verb == "video" && (in >> n))
    {
        const std::vector<uint8_t> motion(200, 0xAB); // more than the host's 128 bytes
        // Every fifth frame is a key frame, so video 6 sends keys at 0 and 5. Seconds and
        // milliseconds both advance: frame 2 is stamped 2 s and 80 ms after frame 0. Only frame 0
        // carries extra data.
        for (int i = 0; i < n; ++i)
            Media(HostCommandVideoFrame, 0x40, H264Frame(i % 5 == 0, i), MakeHostAddress(1, 0, 0), 1700000000u + i,
                  static_cast<uint16_t>(i * 40 % 1000), i % 5 == 0 ? 1 : 2, i == 0 ? motion : std::vector<uint8_t>());
    }
    else if (verb == "h265" && (in >> n))
    {
        // These frames share one time stamp, so the host's rate by time stamp stays 0 for this
        // stream. Stream number 1 keeps it apart from the video command's stream 0.
        for (int i = 0; i < n; ++i)
        {
            // Without a start code: the host must add one in the media file.
            std::vector<uint8_t> f = {0x26, 0x01, static_cast<uint8_t>(i)};
            Media(HostCommandVideoFrame, 0, f, MakeHostAddress(1, 0, 1), 1700000000u, 0, 1, {});
        }
    }
    else if (verb == "audio" && (in >> n))
    {
        // Each frame has its own fill byte and a stamp 20 ms later: frame 3 is 160 bytes of 0xFC
        // at 60 ms.
        for (int i = 0; i < n; ++i)
            Media(HostCommandAudioFrame, 0x80, std::vector<uint8_t>(160, static_cast<uint8_t>(0xFF - i)),
                  MakeHostAddress(1, kHostAudioInOffset), 1700000000u, static_cast<uint16_t>(i * 20), 0, {});
    }
    else if (verb == "bad-size")
    {
        Init(r, HostCommandLogText, kHostFormatLogText, "x", 2, kHostPluginId);
        // Overwritten after Init so that only the size is off; text and length are a proper
        // one-character log with its NUL.
        r.m_size = 180;
        Call(r);
    }
    else if (verb == "bad-version")
    {
        Init(r, HostCommandLogText, kHostFormatLogText, "x", 2, kHostPluginId);
        r.m_version = 2;
        Call(r);
    }
    else if (verb == "bad-log-nul")
    {
        // Length 3 covers the letters only, leaving the literal's NUL outside the data.
        Init(r, HostCommandLogText, kHostFormatLogText, "abc", 3, kHostPluginId);
        Call(r);
    }
    else if (verb == "bad-extra")
    {
        const std::vector<uint8_t> f = H264Frame(true, 0);
        // A regular frame goes first, then the same bytes with an extra length of 129, one more
        // than the 128 the host keeps.
        Media(HostCommandVideoFrame, 0x40, f, MakeHostAddress(1, 0), 0, 0, 1, {});
        Init(r, HostCommandVideoFrame, kHostFormatMedia | 0x40, f.data(), static_cast<uint32_t>(f.size()),
             MakeHostAddress(1, 0));
        r.m_payload.m_media.m_payloadSize = kHostPayloadSize;
        r.m_payload.m_media.m_payloadVersion = 1;
        r.m_payload.m_media.m_extraLength = 129;
        Call(r);
    }
    else if (verb == "bad-audio")
    {
        const std::vector<uint8_t> a(8, 1);
        // Built by hand because Media leaves the frame type zero for audio, and a nonzero type is
        // the point here.
        Init(r, HostCommandAudioFrame, kHostFormatMedia | 0x80, a.data(), 8, MakeHostAddress(1, 16));
        r.m_payload.m_media.m_payloadSize = kHostPayloadSize;
        r.m_payload.m_media.m_payloadVersion = 1;
        r.m_payload.m_media.m_frameType = 1;
        Call(r);
    }
    else if (verb == "bad-format")
    {
        // Event XML under the log text format; the - 1 leaves out the array's NUL.
        Init(r, HostCommandEventDocument, kHostFormatLogText, kEvent, sizeof(kEvent) - 1, kHostPluginId);
        Call(r);
    }
    else if (verb == "bad-xml")
        Document(HostCommandEventDocument, "<?xml ?><Orvedo><Devices></Orvedo>");
    else if (verb == "bad-root")
        Document(HostCommandEventDocument, "<?xml ?><Other />");
    else if (verb == "bad-consumed")
    {
        // An address that never came from a Write or IOCTL buffer.
        static const char unknown[] = "not the host's";
        Init(r, HostCommandBufferConsumed, kHostFormatNone, unknown, 0, kHostPluginId);
        Call(r);
    }
    else if (!verb.empty())
        Log(75, "fake: unknown command " + verb);
}

void Handle(const SMessage& m)
{
    // The buffer goes back to the host first; its bytes are read before.
    std::string text(static_cast<const char*>(m.data), m.length);
    SHostRecord r;
    Init(r, HostCommandBufferConsumed, kHostFormatNone, m.data, 0, kHostPluginId);
    // After this call m.data must not be read again, since the host may free or reuse the buffer.
    // The code below needs only the copied text and the length and address held in m.
    Call(r);
    if (m.config)
    {
        Log(25, "fake: configuration of " + std::to_string(m.length) + " bytes");
        Document(HostCommandDescriptionDocument, kDescription);
        return;
    }
    // Only data for device 0 is run as commands; for other devices a log record reports the size
    // and device, which shows where the write was routed.
    if (HostAddressDevice(m.address) != 0)
    {
        Log(0, "fake: " + std::to_string(m.length) + " bytes for device " +
                   std::to_string(HostAddressDevice(m.address)));
        return;
    }
    std::istringstream lines(text);
    std::string line;
    // Commands run in order on the Read thread, so their callbacks arrive there. A last line
    // without a line feed still runs, and blank lines do nothing.
    while (std::getline(lines, line))
        Command(line);
}

void Post(const SMessage& m)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.push_back(m);
    g_cv.notify_all();
}

} // namespace

FAKE_EXPORT int Load(SHostInfo* info, SPluginInfo* plugin)
{
    // Without host info the callback is null and later records are dropped.
    g_callback = info ? info->m_callback : nullptr;
    g_stop.store(false);
    if (plugin)
    {
        plugin->m_pluginId = kHostPluginId;
        plugin->m_loadWord3 = 0x1000068u;
        plugin->m_loadWord4 = 0x3000080u;
        plugin->m_loadWord5 = kPluginInfoWord5;
        plugin->m_loadWord6 = 0x2000010u;
        plugin->m_word54 = kPluginInfoWord54;
    }
    return 0;
}

FAKE_EXPORT int Unload()
{
    // This neither sets g_stop nor wakes Read, so Close has to come first.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.clear();
    return 0;
}

FAKE_EXPORT int Open()
{
    Log(25, "fake: open");
    // Both documents reach the host before Open returns, on the caller's thread, with the
    // announcement first.
    Document(HostCommandDescriptionDocument, kAnnouncement);
    Document(HostCommandDescriptionDocument, kDescription);
    return 0;
}

FAKE_EXPORT int Close()
{
    // Close does not wait for Read, which may still be handling a message when this returns.
    g_stop.store(true);
    g_cv.notify_all();
    return 0;
}

FAKE_EXPORT int Read()
{
    while (!g_stop.load())
    {
        SMessage m;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            // g_stop is set without the mutex, so a notification can slip in just before the wait
            // starts; the 50 ms limit ensures the flag is still noticed.
            g_cv.wait_for(lock, std::chrono::milliseconds(50), [] { return g_stop.load() || !g_queue.empty(); });
            // Reached on a timeout or a stop with nothing queued; the loop condition then decides
            // whether to go on.
            if (g_queue.empty())
                continue;
            m = g_queue.front();
            g_queue.pop_front();
        }
        // Handled after the lock is released: a callback that calls Write or IOCTL would otherwise
        // deadlock on the mutex.
        Handle(m);
    }
    Log(0, "Plug-in Read thread exiting.");
    return 0;
}

FAKE_EXPORT int Write(SWriteRequest* request, SWriteResult* result)
{
    // A request refused here leaves the result untouched and is not queued, so no buffer-consumed
    // record follows for it.
    if (!request || request->m_address == kHostPluginId || request->m_length == 0)
        return 0;
    // Queued before m_accepted is set, so the Read thread may hand the buffer back before Write
    // returns.
    Post(SMessage{false, request->m_data, request->m_length, request->m_address});
    if (result)
        result->m_accepted = 1;
    return 0;
}

FAKE_EXPORT int IOCTL(SIoctlRequest* request, SIoctlResult* result)
{
    if (!request || request->m_length == 0 || request->m_code != kIoctlConfigurationDocument)
        return 0;
    // The address 0 is a filler: Handle tests the config flag first and never looks at it.
    Post(SMessage{true, request->m_data, request->m_length, 0});
    if (result)
        result->m_accepted = 1;
    return 0;
}
