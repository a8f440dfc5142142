/*
 * Runs a plug-in module the way its host would: it loads the shared library, calls Load and Open,
 * keeps Read on a thread of its own, and ends with Close and Unload. Records the module sends
 * through the callback are copied on the calling thread into a queue under the mutex. The main
 * thread takes them out whenever it waits, checks them, traces and prints them, and counts frames.
 * The script's steps run on that same thread, sending files to the module and waiting for records
 * or frame counts, so the steps and the record processing need no lock between them. Malformed
 * records, failed steps and the way Read ended decide the exit code.
 */
#include "HostSession.h"

#include "RecordCheck.h"
#include "Streams.h"
#include "Trace.h"

#include <tinyxml2.h>

#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace c3host
{

// A run with hundreds of cameras is sent hundreds of large descriptions:
// each is parsed once, and printed only when the host is not quiet.
bool ReadXml(const SReceivedRecord& r, bool pretty, std::string& kind, std::string& text, std::string& root)
{
    // The outputs depend on the result: kind is set either way, text is the parser's message on
    // failure and the printed document on success if pretty is asked for, and root is written only
    // on success.
    tinyxml2::XMLDocument doc;
    // An empty record has no data pointer to rely on, so "" is parsed in its place; tinyxml2
    // reports that as an error, which makes an empty document not well-formed.
    const bool wellFormed =
        doc.Parse(r.data.empty() ? "" : reinterpret_cast<const char*>(r.data.data()), r.data.size()) ==
        tinyxml2::XML_SUCCESS;
    const tinyxml2::XMLElement* element = doc.RootElement();
    // The name of the root's first child is what tells document kinds apart, so for
    // <Orvedo><A/></Orvedo> the name passed on is "A".
    const tinyxml2::XMLElement* first = element != nullptr ? element->FirstChildElement() : nullptr;
    kind = DocumentKindOf(r.kind, wellFormed, first != nullptr ? first->Name() : nullptr);
    if (!wellFormed)
    {
        text = doc.ErrorStr() ? doc.ErrorStr() : "parse error";
        return false;
    }
    root = element != nullptr ? element->Name() : "";
    if (pretty)
    {
        // No file and not compact: the printer collects an indented text in memory. It dies with
        // this block, so the text is copied out.
        tinyxml2::XMLPrinter printer(nullptr, false);
        doc.Print(&printer);
        text = printer.CStr();
    }
    return true;
}

namespace
{

typedef std::chrono::steady_clock Clock;

// 16 MiB of record data in one batch; from there on Drain hands freed memory back to the system.
const uint64_t kTrimAfterBytes = 16u << 20;
// Processed records kept for the next ones (a few frames' worth: the spare
// storage shows in the RSS this host reports).
const std::size_t kSpareRecords = 64;
// 4 MiB, counted by the capacity of the data vectors and not by their size, since the capacity is
// what stays allocated.
const std::size_t kSpareBytes = 4u << 20;

// Set by the signal handler and polled by Pump, which is how a signal ends a wait or a sleep.
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int)
{
    // A signal handler may do very little, so it stores a flag and leaves all reaction to the main
    // thread.
    g_interrupted.store(true);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Stream buffer iterators take the bytes as they are, without skipping white space. An empty
    // file succeeds with no bytes.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string Hex32(uint32_t v)
{
    char buf[16];
    // Always eight digits: 4096 becomes 0x00001000, eleven bytes with the terminator.
    std::snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

std::string HexPointer(const void* p)
{
    char buf[24];
    // The width follows the pointer size, two digits a byte: 16 digits in a 64-bit process, 8 in a
    // 32-bit one. Null prints as all zeros.
    std::snprintf(buf, sizeof(buf), "0x%0*llx", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::string Indent(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    std::string line;
    // Each line gets its own newline, so the result ends with one even when the text does not; an
    // empty text stays empty.
    while (std::getline(in, line))
        out += "    " + line + "\n";
    return out;
}

// What the scenario needs of a record once the record itself has gone back to the spares.
struct SHistoryEntry
{
    uint64_t sequence;
    RecordKind kind;
    std::string document; // announcement, description, event, document
    std::string text;
};

struct SForbidden
{
    std::string kind;
    // Kept beside the compiled expression, which cannot give its source back, for the message when
    // it matches.
    std::string pattern;
    std::regex re;
    int line;
};

// A standing answer: a Write of the text whenever a record matches.
struct SAnswer
{
    // Takes the same words as a wait step; see Matches.
    std::string kind;
    std::regex re;
    uint32_t address;
    // Names the answer in the output and the trace; the file is not opened again when the answer
    // is sent.
    std::string file;
    // A template: Substitute fills in the match's groups anew for each record.
    std::string text;
    int line;
};

// text with $1..$9 replaced by the match's groups and $$ by $.
std::string Substitute(const std::string& text, const std::smatch& match)
{
    // With group 1 being "42", "id=$1 cost $$5" becomes "id=42 cost $5". A '$' before any other
    // character, or at the very end, is copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '$' && i + 1 < text.size())
        {
            const char next = text[i + 1];
            if (next == '$')
            {
                out += '$';
                ++i;
                continue;
            }
            if (next >= '1' && next <= '9')
            {
                // One digit only, so "$12" is group 1 followed by a 2. A group the expression does
                // not have is replaced by nothing.
                const std::size_t group = static_cast<std::size_t>(next - '0');
                if (group < match.size())
                    out += match[group].str();
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

class CHostSession;
// The callback gets no context argument, so it finds the session here. Set before Load and cleared
// after Unload.
std::atomic<CHostSession*> g_session{nullptr};

class CHostSession
{
public:
    CHostSession(const SHostOptions& options, std::FILE* out)
        : m_options(options), m_out(out), m_start(Clock::now())
    {
    }

    int Run();
    static void Callback(SHostRecord* record, int reserved);

private:
    // The vector sits behind a pointer so that the address given to the module does not change
    // when this entry moves into the map.
    struct SBuffer
    {
        std::unique_ptr<std::vector<uint8_t>> bytes;
        std::string what;
    };

    // Milliseconds since the session was made, on a steady clock that changes of the system time
    // do not move. The start never changes, so any thread may ask.
    int64_t NowMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    }
    // The attribute counts the hidden this as argument 1, so the format is 2 and its values start
    // at 3.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SayAt(int64_t ms, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void VSay(int64_t ms, const char* format, va_list args);
    void Trace(const std::string& action, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        m_trace.WriteLine(HostActionToJson(NowMs(), action, fields));
    }

    bool LoadModule();
    void OnRecord(const SHostRecord* record);
    // Processes every record the callback queued so far (main thread).
    void Drain();
    void Process(SReceivedRecord& record);
    // Lets records flow for up to ms, or until done() holds.
    template <typename Done> bool Pump(uint32_t ms, Done done);
    bool RunStep(const SStep& step, std::size_t index);
    bool Send(const SStep& step, std::size_t index);
    void SendBytes(bool config, uint32_t address, std::vector<uint8_t> bytes, const std::string& file);
    bool Matches(const std::string& kind, const SHistoryEntry& entry) const;
    void PrintStreams();
    void PrintMemory();

    // A reference, so the caller's options must outlive the session.
    const SHostOptions& m_options;
    std::FILE* m_out;
    const Clock::time_point m_start;
    CTraceWriter m_trace;
    CStreamTable m_streams;

    std::string m_modulePath; // absolute, resolved before any change of directory
    void* m_library = nullptr;
    HostLoadFunction m_load = nullptr;
    HostUnloadFunction m_unload = nullptr;
    HostOpenFunction m_open = nullptr;
    HostCloseFunction m_close = nullptr;
    HostReadFunction m_read = nullptr;
    HostWriteFunction m_write = nullptr;
    HostIoctlFunction m_ioctl = nullptr;

    // Filled by the callback on any thread.
    std::mutex m_mutex;
    // Notified for a record that ends an empty queue, and when Read returns.
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<SReceivedRecord>> m_queue;
    // The first record gets 1, so a cursor of 0 lies before all of them.
    uint64_t m_sequence = 0;
    // Copied bytes taken from the module and not yet processed (records
    // queued or in the batch being processed).
    uint64_t m_waitingRecords = 0;
    // Added to by the data size in OnRecord and reduced by the size after processing in Drain.
    // Processing must therefore leave a record's data as long as it was, or the count drifts.
    uint64_t m_waitingBytes = 0;
    uint64_t m_waitingPeakBytes = 0; // since the last memory report
    // Guarded by the mutex as well: the main thread puts records in, the module's threads take
    // them out.
    std::vector<std::unique_ptr<SReceivedRecord>> m_spare;
    std::size_t m_spareBytes = 0; // data capacity of the spare records

    // Main thread only.
    std::vector<std::vector<uint8_t>> m_files; // step files, read before the run
    // Keyed by the address the module was given, which is also what its buffer-consumed record
    // names.
    std::map<const void*, SBuffer> m_outstanding;
    // Records a wait may still match: kept only while a wait step is ahead
    // (a long run with hundreds of cameras sends hundreds of descriptions),
    // and those at or before the cursor are let go after each wait.
    std::vector<SHistoryEntry> m_history;
    uint64_t m_cursor = 0; // waits match records after this sequence
    std::size_t m_lastWaitStep = 0; // index + 1 of the script's last wait step, 0 for none
    std::size_t m_stepIndex = 0;    // the step being run
    std::vector<SForbidden> m_forbidden;
    std::vector<SAnswer> m_answers;
    // Records that failed a check, plus one if Load filled the plug-in record wrongly.
    uint64_t m_malformed = 0;
    bool m_scenarioFailed = false;
    // Set by the reader thread when Read comes back; the main thread polls it while closing.
    std::atomic<bool> m_readReturned{false};
    std::atomic<bool> m_closed{false};
    int64_t m_lastStatsMs = 0;
    uint64_t m_lastStatsFrames = 0;
};

void CHostSession::VSay(int64_t ms, const char* format, va_list args)
{
    // 12345 ms prints as "[   12.345] ". The flush at the end puts every line out at once, so it
    // is not lost if the module then brings the process down.
    std::fprintf(m_out, "[%9.3f] ", static_cast<double>(ms) / 1000.0);
    std::vfprintf(m_out, format, args);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

void CHostSession::Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VSay(NowMs(), format, args);
    va_end(args);
}

// For lines about a record: they show when it arrived, not when the main thread got to it, so
// times in the output can step back a little.
void CHostSession::SayAt(int64_t ms, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VSay(ms, format, args);
    va_end(args);
}

void CHostSession::Callback(SHostRecord* record, int /*reserved*/)
{
    // Null outside a run, when records are simply ignored.
    CHostSession* session = g_session.load();
    if (session == nullptr)
        return;
    // No exception may leave the callback into the module.
    try
    {
        session->OnRecord(record);
    }
    catch (...)
    {
        std::fprintf(stderr, "corvane3-host: failed to take a record\n");
    }
}

void CHostSession::OnRecord(const SHostRecord* record)
{
    // Everything the record points to is copied here, during the callback,
    // into a record this host has processed before when one is spare (its
    // storage kept), so that taking a frame costs the module's thread a copy
    // and no allocation.
    std::unique_ptr<SReceivedRecord> copy;
    {
        // The lock covers only the taking of a spare. The copy of the data is made without it, so
        // a large frame does not hold up the main thread or another module thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spare.empty())
        {
            copy = std::move(m_spare.back());
            m_spare.pop_back();
            m_spareBytes -= copy->data.capacity();
        }
    }
    if (copy)
    {
        // The vector is set aside while the record is reset, because assigning a fresh record
        // would throw its storage away; clear() empties it but keeps the capacity.
        std::vector<uint8_t> data = std::move(copy->data);
        *copy = SReceivedRecord();
        data.clear();
        copy->data = std::move(data);
    }
    else
    {
        copy.reset(new SReceivedRecord());
    }
    CheckAndCopyRecord(record, *copy);
    // Stamped on the module's thread, so time spent in the queue does not show in it.
    copy->receivedMs = NowMs();
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbered under the same lock that queues it, so queue order and number order agree even
        // with several module threads. Waits rely on this.
        copy->sequence = ++m_sequence;
        ++m_waitingRecords;
        m_waitingBytes += copy->data.size();
        m_waitingPeakBytes = std::max(m_waitingPeakBytes, m_waitingBytes);
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(copy));
    }
    // The main thread waits only on an empty queue (Pump), so only the
    // record that ends the emptiness has to wake it: the module's thread
    // does not pay a wake-up per frame.
    if (wasEmpty)
        m_cv.notify_all();
}

void CHostSession::Drain()
{
    for (;;)
    {
        // The whole queue is swapped out and processed without the lock. That is required, not
        // just quicker: processing can call Write, the module may send a record from inside that
        // call, and the callback would then lock the mutex this thread already held.
        std::deque<std::unique_ptr<SReceivedRecord>> batch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            batch.swap(m_queue);
        }
        // Records that came in during processing are picked up by another round; only an empty
        // queue ends the loop.
        if (batch.empty())
            break;
        uint64_t bytes = 0;
        for (auto& r : batch)
        {
            Process(*r);
            bytes += r->data.size();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waitingRecords -= batch.size();
            m_waitingBytes -= bytes;
            for (auto& r : batch)
            {
                // A full count ends the search, but a record too large for the byte limit is only
                // passed over, as a smaller one may still fit. With 3.5 MiB spare, a 1 MiB record
                // is freed and a 200 kB one is kept.
                if (m_spare.size() >= kSpareRecords)
                    break;
                if (m_spareBytes + r->data.capacity() > kSpareBytes)
                    continue;
                m_spareBytes += r->data.capacity();
                // Leaves a null entry in the batch; the records not kept are freed by clear()
                // below.
                m_spare.push_back(std::move(r));
            }
        }
        // A large batch (this host fell behind) is given back to the system
        // once processed, so that the RSS this host reports is what the
        // process holds now, not the high-water mark of its own queue.
        batch.clear();
        if (bytes >= kTrimAfterBytes)
            malloc_trim(0);
    }
    // There is no timer: the report is looked at after each drain, at most every five seconds, and
    // is left out when no frame has come since the last one.
    const int64_t now = NowMs();
    if (now - m_lastStatsMs >= 5000)
    {
        m_lastStatsMs = now;
        if (m_streams.TotalFrames() != m_lastStatsFrames)
        {
            m_lastStatsFrames = m_streams.TotalFrames();
            PrintStreams();
            PrintMemory();
        }
    }
}

void CHostSession::PrintMemory()
{
    // What the process holds, and how much of it are records the module
    // handed over that this host has not processed yet (a host thread
    // that falls behind holds frames here, not the module).
    unsigned long long rssKb = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line reads like "VmRSS:   12345 kB"; strtoull skips the blanks and stops at the unit.
    // Without such a line the report shows 0.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            rssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t peak = 0;
    {
        // Copied under the lock and printed after it, so that output does not block the callback.
        std::lock_guard<std::mutex> lock(m_mutex);
        records = m_waitingRecords;
        bytes = m_waitingBytes;
        peak = m_waitingPeakBytes;
        // The next peak starts from what is waiting now, not from 0: with 5000 bytes still queued,
        // the next report shows at least 5000.
        m_waitingPeakBytes = bytes;
    }
    Say("memory: rss %llu kB, %llu records of %llu bytes waiting for the host, at most %llu bytes since the last "
        "report", rssKb, static_cast<unsigned long long>(records), static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(peak));
}

void CHostSession::PrintStreams()
{
    for (const auto& s : m_streams.Streams())
        Say("stream %s", s.second.Summary().c_str());
}

void CHostSession::Process(SReceivedRecord& r)
{
    // The order matters here: the XML and buffer checks add their errors first, so that both the
    // trace line and the test for a malformed record see them.
    std::string document;
    std::string pretty;
    const bool xml = r.Ok() && (r.kind == RecordKind::Event || r.kind == RecordKind::Document);
    if (xml)
    {
        // The body is formatted only when it will be printed. On failure the same string brings
        // back the parser's message.
        std::string root;
        if (!ReadXml(r, !m_options.quiet, document, pretty, root))
            r.errors.push_back("document is not well-formed XML: " + pretty);
        else if (root != "Orvedo")
            r.errors.push_back("document root is not \"Orvedo\"");
    }
    if (r.Ok() && r.kind == RecordKind::BufferConsumed)
    {
        // Looked up by address alone, so a buffer given back twice is an error the second time,
        // its entry being gone.
        auto it = m_outstanding.find(reinterpret_cast<const void*>(static_cast<uintptr_t>(r.dataPointer)));
        if (it == m_outstanding.end())
        {
            r.errors.push_back("buffer-consumed record for a buffer the host does not hold");
        }
        else
        {
            SayAt(r.receivedMs, "buffer consumed: %s", it->second.what.c_str());
            // Frees the bytes; from here the module must no longer read them.
            m_outstanding.erase(it);
        }
    }

    // The test spares building the JSON when no trace was asked for.
    if (m_trace.IsOpen())
        m_trace.WriteLine(RecordToJson(r, xml ? &document : nullptr));

    if (!r.Ok())
    {
        // Malformed records stop here: they reach the trace and the count, but not the streams,
        // the waits, the forbidden patterns or the answers.
        ++m_malformed;
        std::string all;
        for (const auto& e : r.errors)
            all += (all.empty() ? "" : "; ") + e;
        SayAt(r.receivedMs, "MALFORMED record %llu (command %u, size %u): %s", static_cast<unsigned long long>(r.sequence),
            r.command, r.size, all.c_str());
        return;
    }

    switch (r.kind)
    {
    case RecordKind::Log:
        SayAt(r.receivedMs, "log %3d %s", r.level, r.Text().c_str());
        break;
    case RecordKind::Event:
    case RecordKind::Document:
        if (m_options.quiet)
            SayAt(r.receivedMs, "%s (command %u, %u bytes)", document.c_str(), r.command, r.length);
        else
            std::fprintf(m_out, "[%9.3f] %s (command %u, %u bytes):\n%s", static_cast<double>(r.receivedMs) / 1000.0,
                         document.c_str(), r.command, r.length, Indent(pretty).c_str());
        break;
    case RecordKind::Video:
    case RecordKind::Audio:
        m_streams.Add(r);
        // The low 24 bits of the format select the codec name. Milliseconds are padded to three
        // digits, so 12 s and 7 ms print as 12.007.
        if (m_options.printFrames)
            SayAt(r.receivedMs, "%s %s %s type %u flags 0x%02x %u bytes time %u.%03u extra %u", KindName(r.kind),
                Hex32(r.source).c_str(), CodecName(r.kind, r.format & 0xFFFFFFu), r.frameType, r.frameFlags,
                r.length, r.seconds, static_cast<unsigned>(r.milliseconds), r.extraLength);
        break;
    case RecordKind::BufferConsumed:
    case RecordKind::Unknown:
        break;
    }

    // Frames and returned buffers carry nothing a pattern could match, and keeping them would fill
    // the history.
    if (r.kind == RecordKind::Video || r.kind == RecordKind::Audio || r.kind == RecordKind::BufferConsumed)
        return;
    // The step index counts from 0 and the last wait is stored plus one. With the last wait at
    // index 3 the limit is 4: records are kept during steps 0 to 3 and dropped from step 4 on.
    if (m_stepIndex >= m_lastWaitStep && m_forbidden.empty() && m_answers.empty())
        return; // nothing looks at the record's text any more
    SHistoryEntry entry;
    entry.sequence = r.sequence;
    entry.kind = r.kind;
    entry.document = document;
    entry.text = r.Text();
    // A match fails the scenario but does not stop it; the run goes on and the exit code tells.
    // Only records processed after the forbid step are tested.
    for (const SForbidden& f : m_forbidden)
    {
        if (Matches(f.kind, entry) && std::regex_search(entry.text, f.re))
        {
            Say("scenario: forbidden %s /%s/ (line %d) seen", f.kind.c_str(), f.pattern.c_str(), f.line);
            m_scenarioFailed = true;
        }
    }
    // Standing answers go out from here, on the host's own thread.
    for (const SAnswer& a : m_answers)
    {
        // The match points into entry.text, so the entry may move into the history only after all
        // answers are done. Every answer that matches is sent, not just the first.
        std::smatch match;
        if (!Matches(a.kind, entry) || !std::regex_search(entry.text, match, a.re))
            continue;
        const std::string text = Substitute(a.text, match);
        Say("scenario: answer of line %d to record %llu", a.line, static_cast<unsigned long long>(entry.sequence));
        // Calls into the module from within processing. A record it sends during the call is
        // queued for the next round of Drain, not processed here.
        SendBytes(false, a.address, std::vector<uint8_t>(text.begin(), text.end()), a.file);
    }
    if (m_stepIndex < m_lastWaitStep)
        m_history.push_back(std::move(entry));
}

bool CHostSession::Matches(const std::string& kind, const SHistoryEntry& e) const
{
    // "any" takes log records too, while "document" takes events and documents of whatever kind.
    if (kind == "any")
        return true;
    if (kind == "log")
        return e.kind == RecordKind::Log;
    if (kind == "document")
        return e.kind == RecordKind::Event || e.kind == RecordKind::Document;
    return e.document == kind; // event, description, announcement
}

// True only when done() holds; false when the time is up or a signal came. As records are drained
// and done() is asked before the clock is read, a limit of 0 still takes what is already queued.
template <typename Done> bool CHostSession::Pump(uint32_t ms, Done done)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        Drain();
        if (done())
            return true;
        if (g_interrupted.load() || Clock::now() >= end)
            return false;
        // Emptiness is tested again under the lock, or a record queued since the drain could be
        // slept over. The sleep is cut into pieces of at most 100 ms because the signal handler
        // notifies nobody.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_queue.empty())
            m_cv.wait_until(lock, std::min(end, Clock::now() + std::chrono::milliseconds(100)));
    }
}

// A refused buffer does not fail the step: it is printed and traced, and the script goes on.
bool CHostSession::Send(const SStep& step, std::size_t index)
{
    SendBytes(step.type == SStep::Config, step.address, m_files[index], step.file);
    return true;
}

void CHostSession::SendBytes(bool config, uint32_t address, std::vector<uint8_t> content, const std::string& file)
{
    std::unique_ptr<std::vector<uint8_t>> bytes(new std::vector<uint8_t>(std::move(content)));
    // An empty file is sent as a null pointer with length 0, and nothing is held for it.
    const void* data = bytes->empty() ? nullptr : bytes->data();
    const uint32_t length = static_cast<uint32_t>(bytes->size());
    // The module keeps the pointer until it gives the buffer back with a
    // buffer-consumed record, so the host holds the bytes until then.
    SBuffer buffer;
    buffer.what = (config ? "config " : "write " + Hex32(address) + " ") + file;
    if (data)
    {
        // Moving the unique_ptr leaves the vector and its storage where they are, so data stays
        // valid for the call below.
        buffer.bytes = std::move(bytes);
        m_outstanding[data] = std::move(buffer);
    }
    int rc;
    uint32_t accepted;
    if (config)
    {
        SIoctlRequest request;
        std::memset(&request, 0, sizeof(request));
        request.m_code = kIoctlConfigurationDocument;
        request.m_length = length;
        request.m_data = data;
        SIoctlResult result;
        // Zeroed first, so a module that writes no answer counts as not having accepted.
        std::memset(&result, 0, sizeof(result));
        rc = m_ioctl(&request, &result);
        accepted = result.m_accepted;
    }
    else
    {
        SWriteRequest request;
        std::memset(&request, 0, sizeof(request));
        request.m_length = length;
        request.m_data = data;
        request.m_address = address;
        SWriteResult result;
        std::memset(&result, 0, sizeof(result));
        rc = m_write(&request, &result);
        accepted = result.m_accepted;
    }
    const char* call = config ? "IOCTL" : "Write";
    // Only an accepted value of exactly 1 counts. The return code is shown and traced but decides
    // nothing.
    Say("%s %s (%u bytes): returned %d, %s", call, config ? file.c_str() : (Hex32(address) + " " + file).c_str(),
        length, rc, accepted == 1 ? "accepted" : "not accepted");
    Trace(config ? "ioctl" : "write",
          {{"file", JsonString(file)},
           {"address", JsonString(Hex32(address))},
           {"length", std::to_string(length)},
           {"data", JsonString(HexPointer(data))},
           {"returned", std::to_string(rc)},
           {"accepted", std::to_string(accepted)}});
    // Without this a refused buffer would be listed at the end as never given back.
    if (accepted != 1 && data)
        m_outstanding.erase(data); // refused: the module keeps nothing
}

// False ends the script and fails the scenario.
bool CHostSession::RunStep(const SStep& step, std::size_t index)
{
    switch (step.type)
    {
    case SStep::Config:
    case SStep::Write:
        return Send(step, index);
    case SStep::Sleep:
        // The condition never holds, so the pump's result says nothing here; only a signal makes a
        // sleep fail.
        Pump(step.milliseconds, [] { return false; });
        return !g_interrupted.load();
    case SStep::Forbid:
    {
        SForbidden f;
        f.kind = step.waitKind;
        f.pattern = step.pattern;
        // Compiled once here, as it is applied to each later record until the run ends.
        f.re = std::regex(step.pattern, std::regex::ECMAScript);
        f.line = step.line;
        m_forbidden.push_back(f);
        return true;
    }
    case SStep::Wait:
    {
        const std::regex re(step.pattern, std::regex::ECMAScript);
        // Lives across the calls of the condition below, so each history entry is tested once per
        // wait while the history grows.
        std::size_t scanned = 0;
        bool found = false;
        const bool ok = Pump(step.milliseconds, [&] {
            for (; scanned < m_history.size(); ++scanned)
            {
                const SHistoryEntry& e = m_history[scanned];
                // Records from before this step can satisfy it, as long as they came after the
                // last match; one that arrived during an earlier sleep is not missed.
                if (e.sequence <= m_cursor || !Matches(step.waitKind, e) || !std::regex_search(e.text, re))
                    continue;
                m_cursor = e.sequence;
                found = true;
                return true;
            }
            return false;
        });
        if (ok && found)
        {
            // Drops the match and everything before it: a match at index 2 of 5 erases three
            // entries and keeps two. Waits must therefore follow the order of arrival, since a
            // record passed over cannot satisfy a later one.
            m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(scanned) + 1);
            Say("scenario: line %d: %s /%s/ seen", step.line, step.waitKind.c_str(), step.pattern.c_str());
            return true;
        }
        Say("scenario: line %d: no %s matching /%s/ within %.1f s", step.line, step.waitKind.c_str(),
            step.pattern.c_str(), step.milliseconds / 1000.0);
        return false;
    }
    case SStep::Frames:
    {
        // Counts from the start of the run, as the table is not reset between steps: a step for
        // 100 frames is met at once if 100 are already in.
        auto count = [&] { return step.anyAddress ? m_streams.TotalFrames() : m_streams.FramesFor(step.address); };
        if (Pump(step.milliseconds, [&] { return count() >= step.count; }))
        {
            Say("scenario: line %d: %llu frames seen", step.line, static_cast<unsigned long long>(count()));
            return true;
        }
        Say("scenario: line %d: %llu of %llu frames within %.1f s", step.line,
            static_cast<unsigned long long>(count()), static_cast<unsigned long long>(step.count),
            step.milliseconds / 1000.0);
        return false;
    }
    case SStep::Answer:
    {
        SAnswer a;
        a.kind = step.waitKind;
        a.re = std::regex(step.pattern, std::regex::ECMAScript);
        a.address = step.address;
        a.file = step.file;
        // The file was read before the run; each later match sends this text with its own groups
        // filled in.
        a.text.assign(m_files[index].begin(), m_files[index].end());
        a.line = step.line;
        m_answers.push_back(a);
        return true;
    }
    // Run leaves its loop before it would run this step.
    case SStep::Close:
        return true;
    }
    return false;
}

bool CHostSession::LoadModule()
{
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a run; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    m_library = dlopen(m_modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr)
    {
        // Asked once and kept, because dlerror clears its message when read.
        const char* e = dlerror();
        Say("cannot load %s: %s", m_options.module.c_str(), e ? e : "unknown error");
        return false;
    }
    struct SEntry
    {
        const char* name;
        // The address of the member to fill, seen as void** so that one loop serves functions of
        // different types.
        void** slot;
    };
    const SEntry entries[] = {
        {"Load", reinterpret_cast<void**>(&m_load)},   {"Unload", reinterpret_cast<void**>(&m_unload)},
        {"Open", reinterpret_cast<void**>(&m_open)},   {"Close", reinterpret_cast<void**>(&m_close)},
        {"Read", reinterpret_cast<void**>(&m_read)},   {"Write", reinterpret_cast<void**>(&m_write)},
        {"IOCTL", reinterpret_cast<void**>(&m_ioctl)},
    };
    bool ok = true;
    // Goes on after a missing name, so that one run reports all of them.
    for (const SEntry& e : entries)
    {
        *e.slot = dlsym(m_library, e.name);
        if (*e.slot == nullptr)
        {
            Say("module exports no %s", e.name);
            ok = false;
        }
    }
    if (!ok)
    {
        dlclose(m_library);
        m_library = nullptr;
    }
    return ok;
}

int CHostSession::Run()
{
    // Everything named on the command line is read before the module runs
    // (and before any change of directory).
    m_files.resize(m_options.steps.size());
    for (std::size_t i = 0; i < m_options.steps.size(); ++i)
    {
        const SStep& s = m_options.steps[i];
        // Each wait overwrites the one before, which leaves the last.
        if (s.type == SStep::Wait)
            m_lastWaitStep = i + 1;
        if ((s.type == SStep::Config || s.type == SStep::Write || s.type == SStep::Answer) &&
            !ReadFile(s.file, m_files[i]))
        {
            Say("cannot read %s", s.file.c_str());
            return ExitUsage;
        }
    }
    if (!m_options.trace.empty() && !m_trace.Open(m_options.trace))
    {
        Say("cannot write trace %s", m_options.trace.c_str());
        return ExitUsage;
    }
    if (!m_options.mediaDir.empty() && !m_streams.SetMediaDir(m_options.mediaDir))
    {
        Say("cannot use media directory %s", m_options.mediaDir.c_str());
        return ExitUsage;
    }
    std::string module = m_options.module;
    if (module.find('/') == std::string::npos)
        module = "./" + module; // dlopen would search the library path otherwise
    // Gives an absolute path, still right after the change to the working directory, and fails if
    // the file does not exist.
    char resolved[PATH_MAX];
    if (realpath(module.c_str(), resolved) == nullptr)
    {
        Say("cannot find module %s", m_options.module.c_str());
        return ExitModuleNotLoadable;
    }
    m_modulePath = resolved;

    std::string previousDir;
    if (!m_options.workdir.empty())
    {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)))
            previousDir = cwd;
        // The result is not looked at, since the directory may well exist already; chdir tells
        // whether it can be used.
        mkdir(m_options.workdir.c_str(), 0755);
        if (chdir(m_options.workdir.c_str()) != 0)
        {
            Say("cannot enter working directory %s", m_options.workdir.c_str());
            return ExitUsage;
        }
    }
    // A destructor, so the old directory comes back on every return below. With no working
    // directory given the name is empty and nothing is done.
    struct SRestoreDir
    {
        std::string dir;
        ~SRestoreDir()
        {
            if (!dir.empty() && chdir(dir.c_str()) != 0)
                std::perror("chdir");
        }
    } restoreDir{previousDir};

    if (!LoadModule())
        return ExitModuleNotLoadable;

    // Must come before Load, which hands the callback to the module: records may arrive from then
    // on.
    g_session.store(this);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnInterrupt;
    struct sigaction oldInt, oldTerm;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    // Load: the module fills the plug-in record and leaves the rest alone.
    SHostInfo info;
    std::memset(&info, 0, sizeof(info));
    info.m_callback = &CHostSession::Callback;
    SPluginInfo plugin;
    std::memset(&plugin, 0, sizeof(plugin));
    int rc = m_load(&info, &plugin);
    Say("Load returned %d: plug-in id %s, words %s %s %s %s, word54 %u", rc, Hex32(plugin.m_pluginId).c_str(),
        Hex32(plugin.m_loadWord3).c_str(), Hex32(plugin.m_loadWord4).c_str(), Hex32(plugin.m_loadWord5).c_str(),
        Hex32(plugin.m_loadWord6).c_str(), static_cast<unsigned>(plugin.m_word54));
    Trace("load", {{"returned", std::to_string(rc)},
                   {"plugin_id", JsonString(Hex32(plugin.m_pluginId))},
                   {"load_word3", JsonString(Hex32(plugin.m_loadWord3))},
                   {"load_word4", JsonString(Hex32(plugin.m_loadWord4))},
                   {"load_word5", JsonString(Hex32(plugin.m_loadWord5))},
                   {"load_word6", JsonString(Hex32(plugin.m_loadWord6))},
                   {"word54", std::to_string(plugin.m_word54)}});
    // Counts as malformed but does not stop the run; Open is called all the same.
    if (plugin.m_loadWord5 != kPluginInfoWord5 || plugin.m_word54 != kPluginInfoWord54 ||
        HostAddressPluginByte(plugin.m_pluginId) == 0)
    {
        Say("MALFORMED plug-in record from Load (expected word5 0x02000010, word54 257, a plug-in byte)");
        ++m_malformed;
    }

    rc = m_open();
    Say("Open returned %d", rc);
    Trace("open", {{"returned", std::to_string(rc)}});
    // Takes the records sent during Load and Open before the first step starts.
    Drain();

    std::thread reader([this] {
        // Named, so that tools can find the module's loop thread in /proc.
        pthread_setname_np(pthread_self(), "c3-read");
        // Read is expected to stay inside the module until Close, hence its own thread beside the
        // script.
        const int r = m_read();
        m_readReturned.store(true);
        if (!m_closed.load())
            std::fprintf(stderr, "corvane3-host: Read returned %d before Close\n", r);
        // Wakes the pump that waits for this flag after Close.
        m_cv.notify_all();
    });

    bool stepsOk = true;
    for (std::size_t i = 0; i < m_options.steps.size() && stepsOk; ++i)
    {
        const SStep& step = m_options.steps[i];
        // Ends the script here; steps after it are not run.
        if (step.type == SStep::Close)
            break;
        m_stepIndex = i;
        stepsOk = RunStep(step, i);
    }
    // Past every wait, so from now on records are no longer added to the history.
    m_stepIndex = m_options.steps.size();
    if (!stepsOk)
        m_scenarioFailed = true;
    // The extra running time follows only a script that succeeded: 2 seconds pump for 2000 ms, and
    // frames go on being counted.
    if (stepsOk && m_options.seconds > 0)
        Pump(static_cast<uint32_t>(m_options.seconds * 1000.0), [] { return false; });
    // Taken before Close is called: a Read that has returned by now did so on its own, which
    // decides the exit code below.
    const bool earlyReturn = m_readReturned.load();

    // Set before the call, so that a Read returning during Close is not reported as early.
    m_closed.store(true);
    Trace("closing", {});
    rc = m_close();
    Say("Close returned %d", rc);
    Trace("close", {{"returned", std::to_string(rc)}});
    // Records sent while the module winds down are still processed, since the pump drains as it
    // waits.
    Pump(m_options.closeTimeoutMs, [this] { return m_readReturned.load(); });
    if (!m_readReturned.load())
    {
        Say("Read did not return within %.1f s after Close", m_options.closeTimeoutMs / 1000.0);
        Trace("read-stuck", {});
        // Destroying a joinable thread would end the process. The thread is still inside the
        // module's code, so Unload and dlclose are left out on this path.
        reader.detach();
        m_trace.Close();
        return ExitReadMisbehaved;
    }
    reader.join();
    // Takes what was queued between the last drain and the end of the thread.
    Drain();
    Say("Read returned");
    Trace("read-returned", {});

    rc = m_unload();
    Say("Unload returned %d", rc);
    Trace("unload", {{"returned", std::to_string(rc)}});
    // Records sent from within Unload still count, so the session is cleared only after this. The
    // library is closed last, when none of its functions will be called again.
    Drain();
    g_session.store(nullptr);
    dlclose(m_library);
    m_library = nullptr;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);

    PrintStreams();
    // All records are processed by now, so what is left was accepted and not given back. It is
    // reported without changing the exit code.
    if (!m_outstanding.empty())
        Say("%u buffer(s) never given back by the module", static_cast<unsigned>(m_outstanding.size()));
    m_outstanding.clear();
    Say("%llu records, %llu malformed", static_cast<unsigned long long>(m_sequence),
        static_cast<unsigned long long>(m_malformed));
    m_trace.Close();

    // The first reason that applies wins: with both a malformed record and a failed wait, the
    // result is ExitMalformed.
    if (earlyReturn)
        return ExitReadMisbehaved;
    if (m_malformed)
        return ExitMalformed;
    if (m_scenarioFailed || g_interrupted.load())
        return ExitScenarioFailed;
    return ExitClean;
}

} // namespace

int RunHost(const SHostOptions& options, std::FILE* out)
{
    // A signal from an earlier run in this process must not end the new one.
    g_interrupted.store(false);
    CHostSession session(options, out);
    return session.Run();
}

} // namespace c3host
