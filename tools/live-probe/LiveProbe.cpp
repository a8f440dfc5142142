// live-probe: one RTSP session through the RTSP/RTP layer, the way the
// stream contexts use it: OPTIONS, DESCRIBE, one SETUP per chosen track (the
// first video and the first audio track), PLAY, keep-alives, TEARDOWN; the
// received units go to files (ProbeWriter.h) for ffprobe/ffmpeg to check.
//
//   live-probe --url rtsp://HOST[:PORT]/PATH [--tcp] [--user U --password P]
//              [--out DIR] [--video-frames N] [--audio-frames N]
//              [--seconds S] [--keepalive S]
//   live-probe --replay CODEC FILE [--out DIR] [--config HEX]
//
// --replay runs recorded RTP payloads (the record form of
// tools/rtspserver/record_packets.py) through the codec's depacketiser and
// writes the units as a live session would.
//
// Prints one "TRACK ..." line per track, "KEEPALIVE sent=N answered=N" and
// "TEARDOWN ok|failed"; exits 0 when every chosen track reached its count
// and TEARDOWN was answered with success.

#include "foundation/util/DescriptorSet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ProbeWriter.h"
#include "foundation/util/Log.h"
#include "media/live/Authenticator.h"
#include "media/live/MediaSession.h"
#include "media/live/RtpDepacketiser.h"
#include "media/live/Transport.h"
#include "media/live/TransportRTSPClient.h"
#include "media/live/UsageEnvironment.h"

namespace
{

class CStderrSink : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t) override { std::fprintf(stderr, "[%d] %s\n", level, text); }
};

// Settings of one run. The replay fields exclude a live session: once replayCodec is set, main
// goes to Replay and the URL is not needed.
struct SOptions
{
    std::string url;
    bool tcp = false;
    std::string user;
    std::string password;
    std::string outDir = ".";
    uint32_t videoFrames = 25;
    uint32_t audioFrames = 25;
    double seconds = 20;
    double keepAlive = 0; // 0: half the session time-out
    std::string replayCodec;
    std::string replayFile;
    std::string config;
};

// One chosen track with its output. Its address is the client data of the frame callbacks, so
// tracks are held through unique_ptr and stay in place when the list grows.
struct STrack
{
    MediaSubsession* subsession = nullptr;
    std::string kind; // "video" or "audio"
    std::string codec;
    std::string path;
    std::unique_ptr<CProbeWriter> writer;
    // A pending read writes into this memory, so it is sized once in Describe and not resized
    // afterwards.
    std::vector<uint8_t> buffer;
    uint32_t wanted = 0;
    // Sum of the bytes that did not fit into the buffer. It is printed at the end and does not
    // fail the run.
    uint32_t truncated = 0;
    bool reading = false;
    class CProbe* probe = nullptr;
};

// Compares names exactly, case included. A codec added here also needs a line in FileSuffix, or
// its file is named "raw".
bool IsSupported(const std::string& kind, const std::string& codec)
{
    static const char* const kVideo[] = {"H264", "H265", "JPEG", "MP4V-ES"};
    static const char* const kAudio[] = {"PCMU", "PCMA", "L16", "G726-32", "MPEG4-GENERIC"};
    if (kind == "video")
    {
        for (const char* c : kVideo)
            if (codec == c)
                return true;
    }
    if (kind == "audio")
    {
        for (const char* c : kAudio)
            if (codec == c)
                return true;
    }
    return false;
}

std::string FileSuffix(const std::string& codec)
{
    if (codec == "H264")
        return "h264";
    if (codec == "H265")
        return "h265";
    if (codec == "JPEG")
        return "mjpeg";
    if (codec == "MP4V-ES")
        return "m4v";
    if (codec == "MPEG4-GENERIC")
        return "aac";
    if (codec == "PCMU")
        return "ul";
    if (codec == "PCMA")
        return "al";
    if (codec == "L16")
        return "s16be";
    if (codec == "G726-32")
        return "g726";
    return "raw";
}

// rtsp://[user[:password]@]host[:port]/path: host and port only.
bool SplitUrl(const std::string& url, std::string& host, uint16_t& port)
{
    const std::string scheme = "rtsp://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // The last @ ends the user part, so a password may contain one: "u:p@q@cam:8554" leaves
    // "cam:8554". This must come before the search for the colon, which would otherwise find the
    // one between user and password.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = 554;
    if (colon != std::string::npos)
    {
        // An empty or non-numeric port reads as 0 and is refused along with values above 65535.
        const long p = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
        if (p <= 0 || p > 65535)
            return false;
        port = static_cast<uint16_t>(p);
    }
    return !host.empty();
}

// Runs the session as a chain of reply handlers. Each handler sends the next request, and Run
// drives the scheduler that calls them until m_finished is set. The handlers get the probe from
// s_probe, the frame callbacks from their track and the keep-alive task from its client data.
class CProbe
{
public:
    explicit CProbe(const SOptions& options) : m_options(options) {}

    int Run();

private:
    static void OnOptions(transport::TransportRTSPClient* client, int code, std::string text);
    static void OnDescribe(transport::TransportRTSPClient* client, int code, std::string text);
    static void OnSetup(transport::TransportRTSPClient* client, int code, std::string text);
    static void OnPlay(transport::TransportRTSPClient* client, int code, std::string text);
    static void OnKeepAlive(transport::TransportRTSPClient* client, int code, std::string text);
    static void OnTeardown(transport::TransportRTSPClient* client, int code, std::string text);
    static void AfterFrame(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                           ext::TimeVal presentationTime, uint32_t durationInMicroseconds, ext::TimeVal sourceTime,
                           ext::FrameFlags flags);
    static void OnSourceClosed(void* clientData);
    static void KeepAliveTask(void* clientData);

    void Fail(const char* what, int code, const char* text);
    void Describe(const char* sdp);
    void SetupNext();
    void StartReading();
    void ReadNext(STrack& track);
    void CheckDone();
    void Teardown();
    void ScheduleKeepAlive();

    static CProbe* s_probe; // the one probe of this process (reply handlers are static)

    SOptions m_options;
    FdSetTaskScheduler* m_scheduler = nullptr;
    UsageEnvironment* m_env = nullptr;
    std::shared_ptr<transport::ITransport> m_transport;
    transport::TransportRTSPClient* m_client = nullptr;
    transport::TransportMediaSession* m_session = nullptr;
    Authenticator m_authenticator;
    std::vector<std::unique_ptr<STrack>> m_tracks;
    // The next track to set up. It is moved on before the request goes out, so the reply handler
    // can simply call SetupNext again.
    std::size_t m_setupIndex = 0;
    // Zero means that no task is pending; Run cancels a task that is left over.
    TaskToken m_keepAliveTask = 0;
    uint32_t m_keepAliveSent = 0;
    uint32_t m_keepAliveAnswered = 0;
    // Set by the PLAY reply and not by the first frame. CheckDone does nothing until then, so no
    // TEARDOWN overtakes that reply.
    bool m_playing = false;
    bool m_teardownSent = false;
    // Ends the loop in Run. It is set by a failure, by the TEARDOWN reply, or when TEARDOWN could
    // not be sent.
    bool m_finished = false;
    bool m_teardownOk = false;
    bool m_failed = false;
};

CProbe* CProbe::s_probe = nullptr;

// Ends the loop without sending TEARDOWN, so the exit code is 1. Reply handlers pass the code they
// were given; the negative codes in the calls below mark failures found on this side.
void CProbe::Fail(const char* what, int code, const char* text)
{
    std::printf("FAILED %s code=%d %s\n", what, code, text != nullptr ? text : "");
    m_failed = true;
    m_finished = true;
}

void CProbe::OnOptions(transport::TransportRTSPClient*, int code, std::string text)
{
    CProbe* p = s_probe;
    if (code != 0)
        p->Fail("OPTIONS", code, text.c_str());
    else
    {
        // The method list in the OPTIONS reply decides which request KeepAliveTask sends later, so
        // it is noted before the session goes on.
        if (std::strstr(text.c_str(), "GET_PARAMETER") != nullptr)
            p->m_client->SetGetParameterSupported(true);
        p->m_client->sendDescribeCommand(OnDescribe, &p->m_authenticator);
    }
}

void CProbe::OnDescribe(transport::TransportRTSPClient*, int code, std::string text)
{
    CProbe* p = s_probe;
    if (code != 0)
        p->Fail("DESCRIBE", code, text.c_str());
    else
        p->Describe(text.c_str());
}

void CProbe::Describe(const char* sdp)
{
    // Builds the session from the SDP and prepares a writer and a buffer per chosen track before
    // any SETUP is sent. A failure on the way leaves through Fail, and no request follows.
    m_session = transport::TransportMediaSession::createNew(*m_env, m_transport, sdp);
    if (m_session == nullptr || !m_session->hasSubsessions())
    {
        Fail("SDP", -1, m_env->getResultMsg());
        return;
    }
    MediaSubsessionIterator it(*m_session);
    bool haveVideo = false;
    bool haveAudio = false;
    while (MediaSubsession* sub = it.next())
    {
        const std::string kind = sub->mediumName();
        const std::string codec = sub->codecName();
        std::printf("SUBSESSION %s %s control=%s\n", kind.c_str(), codec.c_str(), sub->controlPath());
        // Takes the first supported track of each kind. With H264, H265 and PCMU on offer, the
        // H264 and the PCMU track are chosen and the H265 one is only listed.
        if (!IsSupported(kind, codec) || (kind == "video" && haveVideo) || (kind == "audio" && haveAudio))
            continue;
        (kind == "video" ? haveVideo : haveAudio) = true;
        std::unique_ptr<STrack> track(new STrack);
        track->subsession = sub;
        track->kind = kind;
        track->codec = codec;
        track->probe = this;
        track->wanted = kind == "video" ? m_options.videoFrames : m_options.audioFrames;
        track->path = m_options.outDir + "/" + kind + "." + FileSuffix(codec);
        track->writer.reset(new CProbeWriter(codec, track->path));
        // 4 MiB for a video unit and 64 KiB for an audio unit. What goes beyond that is counted as
        // truncated.
        track->buffer.resize(kind == "video" ? 0x400000 : 0x10000);
        // Parameter sets and the config string from the SDP are given to the writer before the
        // first frame can arrive.
        for (const char* key : {"sprop-vps", "sprop-sps", "sprop-pps", "sprop-parameter-sets"})
        {
            const char* value = sub->attrVal_str(key);
            if (value != nullptr && *value != '\0')
                track->writer->SetSprop(key, value);
        }
        if (sub->fmtp_config() != nullptr)
            track->writer->SetConfigHex(sub->fmtp_config());
        if (!track->writer->IsOpen())
        {
            Fail("open output", -1, track->path.c_str());
            return;
        }
        if (!sub->initiate(-1))
        {
            Fail("initiate", -1, m_env->getResultMsg());
            return;
        }
        // Reached only by a track whose file is open and whose subsession is initiated, so later
        // steps need not check either again.
        m_tracks.push_back(std::move(track));
    }
    if (m_tracks.empty())
    {
        Fail("no supported track", -1, "");
        return;
    }
    SetupNext();
}

// Sends one SETUP at a time. Describe makes the first call and each successful reply the next, so
// with two tracks the third call finds none left and goes on to PLAY.
void CProbe::SetupNext()
{
    if (m_setupIndex < m_tracks.size())
    {
        STrack& t = *m_tracks[m_setupIndex++];
        // A return value of 0 means that nothing was sent. No reply would ever come, so the run
        // has to end here and not wait for the time limit.
        if (m_client->sendSetupCommand(*t.subsession, OnSetup, false, m_transport->IsStreamTransport(), false,
                                       true, nullptr) == 0)
            Fail("SETUP not sent", -3, t.subsession->controlPath());
        return;
    }
    // Reading starts before PLAY is sent, because frames may arrive ahead of its reply and need a
    // reader by then.
    StartReading();
    if (m_client->sendPlayCommand(*m_session, OnPlay) == 0)
        Fail("PLAY not sent", -3, "");
}

void CProbe::OnSetup(transport::TransportRTSPClient*, int code, std::string text)
{
    CProbe* p = s_probe;
    if (code != 0)
        p->Fail("SETUP", code, text.c_str());
    else
        p->SetupNext();
}

void CProbe::StartReading()
{
    for (std::unique_ptr<STrack>& t : m_tracks)
    {
        // Register is called on the transport's own subsession type, so the cast has to succeed.
        // The read source is looked at after Register, and ReadNext uses it without a further
        // check.
        transport::TransportMediaSubsession* sub = dynamic_cast<transport::TransportMediaSubsession*>(t->subsession);
        if (sub == nullptr || !sub->Register() || sub->readSource() == nullptr)
        {
            Fail("Register", -1, t->codec.c_str());
            return;
        }
        t->reading = true;
        ReadNext(*t);
    }
}

// Asks for a single unit. AfterFrame asks for the next one, so a track has one read outstanding at
// a time and its buffer is not overwritten while it is being written out.
void CProbe::ReadNext(STrack& t)
{
    t.subsession->readSource()->getNextFrame(t.buffer.data(), static_cast<uint32_t>(t.buffer.size()), AfterFrame, &t,
                                             OnSourceClosed, &t);
}

void CProbe::AfterFrame(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes, ext::TimeVal,
                        uint32_t, ext::TimeVal, ext::FrameFlags flags)
{
    STrack& t = *static_cast<STrack*>(clientData);
    CProbe* p = t.probe;
    t.truncated += numTruncatedBytes;
    // A track that has its frames goes on reading but drops what comes, so its file stops at the
    // wanted count while the other track catches up. The end-of-access-unit flag tells the writer
    // where a frame ends, as one frame may span several units.
    if (t.writer->Frames() < t.wanted)
        t.writer->Write(t.buffer.data(), frameSize, (flags & ext::kFrameEndOfAccessUnit) != 0);
    // Must come before the next read: CheckDone may send TEARDOWN and stop the sources, and no new
    // read may be started after that.
    p->CheckDone();
    if (!p->m_finished && !p->m_teardownSent)
        p->ReadNext(t);
}

// Does not end the run by itself. If the track is still short of its count, CheckDone keeps
// holding back and the time limit in Run ends the session.
void CProbe::OnSourceClosed(void* clientData)
{
    STrack& t = *static_cast<STrack*>(clientData);
    t.reading = false;
    std::printf("SOURCE CLOSED %s\n", t.kind.c_str());
}

void CProbe::OnPlay(transport::TransportRTSPClient*, int code, std::string text)
{
    CProbe* p = s_probe;
    if (code != 0)
        p->Fail("PLAY", code, text.c_str());
    else
    {
        p->m_playing = true;
        p->ScheduleKeepAlive();
    }
}

// Arms one keep-alive. A period from the command line wins; otherwise half the server's time-out
// is used, so 60 gives 30 seconds, and 30 also applies if the server named none.
void CProbe::ScheduleKeepAlive()
{
    double seconds = m_options.keepAlive;
    if (seconds <= 0)
    {
        const unsigned timeout = m_client->sessionTimeoutParameter();
        seconds = timeout > 0 ? timeout / 2 : 30;
    }
    m_keepAliveTask = m_scheduler->scheduleDelayedTask(static_cast<int64_t>(seconds * 1e6), KeepAliveTask, this);
}

void CProbe::KeepAliveTask(void* clientData)
{
    CProbe* p = static_cast<CProbe*>(clientData);
    // The task has fired, so its token is no longer valid and Run must not cancel it.
    p->m_keepAliveTask = 0;
    // Returning before the rescheduling at the end is what stops the chain of keep-alives.
    if (p->m_teardownSent || p->m_finished)
        return;
    // A request counts as sent only if it got a sequence number other than 0. The next one is
    // scheduled either way and does not wait for an answer.
    unsigned cseq = 0;
    if (p->m_client->IsGetParameterSupported())
        cseq = p->m_client->sendGetParameterCommand(*p->m_session, OnKeepAlive, "");
    else
        cseq = p->m_client->sendSetParameterCommand(*p->m_session, OnKeepAlive, "", "");
    if (cseq != 0)
        ++p->m_keepAliveSent;
    p->ScheduleKeepAlive();
}

// A refused keep-alive is printed but is not a failure. If a period was asked for, though,
// CheckDone waits for at least one success, so refusals alone let the run reach its time limit.
void CProbe::OnKeepAlive(transport::TransportRTSPClient*, int code, std::string text)
{
    if (code == 0)
        ++s_probe->m_keepAliveAnswered;
    else
        std::printf("KEEPALIVE answer code=%d %s\n", code, text.c_str());
}

// Called after every frame. Frames that complete a track before the PLAY reply, or before a
// required keep-alive answer, do not end the session; the first frame after that does.
void CProbe::CheckDone()
{
    if (m_teardownSent || m_finished || !m_playing)
        return;
    for (const std::unique_ptr<STrack>& t : m_tracks)
        if (t->writer->Frames() < t->wanted)
            return;
    // Keep-alives asked for at a short period must have been answered once.
    if (m_options.keepAlive > 0 && m_keepAliveAnswered == 0)
        return;
    Teardown();
}

void CProbe::Teardown()
{
    // Set first, as it keeps AfterFrame from reading on, KeepAliveTask from sending and Run from
    // starting a second TEARDOWN at the time limit.
    m_teardownSent = true;
    // The source may be missing: the time limit can strike after the first SETUP was answered but
    // before StartReading registered the tracks.
    for (std::unique_ptr<STrack>& t : m_tracks)
        if (t->subsession->readSource() != nullptr)
            t->subsession->readSource()->stopGettingFrames();
    if (m_client->sendTeardownCommand(*m_session, OnTeardown) == 0)
    {
        std::printf("TEARDOWN not sent\n");
        m_finished = true;
    }
}

void CProbe::OnTeardown(transport::TransportRTSPClient*, int code, std::string text)
{
    CProbe* p = s_probe;
    // The exit code needs this as well as the frame counts, so a refused TEARDOWN fails a run that
    // got all its frames.
    p->m_teardownOk = code == 0;
    if (code != 0)
        std::printf("TEARDOWN answer code=%d %s\n", code, text.c_str());
    p->m_finished = true;
}

// Opens the transport, sends OPTIONS and then runs the event loop until the handlers finish or
// time runs out. Afterwards it prints the result lines and takes everything down in a fixed order.
// Returns 2 for a bad URL, 0 for full success and 1 otherwise.
int CProbe::Run()
{
    // The reply handlers read this pointer, so it is set before any request goes out.
    s_probe = this;
    std::string host;
    uint16_t port = 0;
    if (!SplitUrl(m_options.url, host, port))
    {
        std::fprintf(stderr, "live-probe: not an rtsp:// URL\n");
        return 2;
    }
    m_scheduler = FdSetTaskScheduler::createNew();
    m_env = BasicUsageEnvironment::createNew(*m_scheduler);
    m_authenticator.setUsernameAndPassword(m_options.user, m_options.password);
    auto options = std::make_shared<transport::Options>();
    auto onError = [](int code, const std::string& text) {
        std::printf("TRANSPORT error %d %s\n", code, text.c_str());
    };
    auto onStatus = [this](transport::EConnectionStatus status, transport::EConnectionErrorCode error) {
        // Relies on the order of the status values: the refused status and all that follow it
        // count as the end of the connection.
        if (status >= transport::kConnectionRefused)
            Fail("transport", error, "connection ended");
    };
    if (m_options.tcp)
        m_transport = std::make_shared<transport::StreamsockTransport>(*m_env, host, port, m_authenticator, options,
                                                                       onError, onStatus);
    else
        m_transport = std::make_shared<transport::GroupsockTransport>(*m_env, host, port, m_authenticator, options,
                                                                      onError, onStatus);
    if (m_transport->OpenTunnel() < 0)
    {
        std::printf("FAILED connect\n");
        return 1;
    }
    m_client = transport::TransportRTSPClient::createNew(*m_env, m_transport, 0, "live-probe", m_options.url.c_str());
    if (m_client == nullptr)
    {
        std::printf("FAILED client\n");
        return 1;
    }
    m_client->setUserAgentString("live-probe");
    m_client->sendOptionsCommand(OnOptions, &m_authenticator);

    // The monotonic clock keeps the limits right when the system time is changed during a run.
    const int64_t start = m_scheduler->Clock().MonotonicUs();
    const int64_t limit = static_cast<int64_t>(m_options.seconds * 1e6);
    int64_t teardownAt = 0;
    while (!m_finished)
    {
        const int64_t now = m_scheduler->Clock().MonotonicUs();
        if (now - start > limit && !m_teardownSent)
        {
            std::printf("TIMEOUT after %.1f s\n", m_options.seconds);
            m_failed = true;
            // Without a session identifier the server has nothing to tear down, so the loop is
            // left at once. Otherwise TEARDOWN is still sent, but m_failed stays set and the exit
            // code is 1.
            if (m_session != nullptr && m_client->sessionId().size() > 0)
                Teardown();
            else
                break;
        }
        if (m_teardownSent && teardownAt == 0)
            teardownAt = now;
        // TEARDOWN gets 3 seconds of its own, counted from the first pass that sees it sent, even
        // if the overall limit has already passed.
        if (teardownAt != 0 && now - teardownAt > 3000000)
        {
            std::printf("TEARDOWN unanswered\n");
            break;
        }
        CDescriptorSet readSet, writeSet, exceptSet;
        FdZero(&readSet);
        FdZero(&writeSet);
        FdZero(&exceptSet);
        const int highest = m_scheduler->fdset(&readSet, &writeSet, &exceptSet);
        int64_t waitUs = m_scheduler->NextTaskDelayUs();
        // Waits at most 0.1 s, also when no task gives a delay, so the two time limits above are
        // looked at several times a second on a silent connection.
        if (waitUs < 0 || waitUs > 100000)
            waitUs = 100000;
        timeval tv{static_cast<time_t>(waitUs / 1000000), static_cast<suseconds_t>(waitUs % 1000000)};
        const int n = SelectDescriptors(highest + 1, &readSet, &writeSet, &exceptSet, &tv);
        // After a failed wait the sets do not tell which descriptors are ready. They are emptied,
        // and perform can still run the tasks that are due.
        if (n < 0)
        {
            FdZero(&readSet);
            FdZero(&writeSet);
            FdZero(&exceptSet);
        }
        m_scheduler->perform(&readSet, &writeSet, &exceptSet);
    }

    bool complete = !m_failed;
    for (const std::unique_ptr<STrack>& t : m_tracks)
    {
        std::printf("TRACK %s %s frames=%u units=%u bytes=%llu truncated=%u file=%s\n", t->kind.c_str(),
                    t->codec.c_str(), t->writer->Frames(), t->writer->Units(),
                    static_cast<unsigned long long>(t->writer->Bytes()), t->truncated, t->path.c_str());
        // Checked even when nothing failed outright, since a session can end before a track has
        // all its frames.
        if (t->writer->Frames() < t->wanted)
            complete = false;
        // The writer is destroyed only now, after its counts have been printed and compared.
        t->writer.reset();
    }
    std::printf("KEEPALIVE sent=%u answered=%u\n", m_keepAliveSent, m_keepAliveAnswered);
    std::printf("TEARDOWN %s\n", m_teardownOk ? "ok" : "failed");
    std::fflush(stdout);

    // The task holds a pointer to this probe and uses the client, so it is cancelled before the
    // client is closed.
    if (m_keepAliveTask != 0)
        m_scheduler->unscheduleDelayedTask(m_keepAliveTask);
    // Session and client use the transport and the environment, so they go first. The environment
    // was created on the scheduler, which is therefore deleted last.
    Medium::close(m_session);
    Medium::close(m_client);
    m_transport.reset();
    // One more step releases what the scheduler keeps until a step ends (the
    // transport among them), while the environment those objects use lives.
    m_scheduler->perform(nullptr, nullptr, nullptr);
    m_env->reclaim();
    delete m_scheduler;
    return complete && m_teardownOk ? 0 : 1;
}

bool ParseArgs(int argc, char** argv, SOptions& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option at the very end without its value fails its own test, falls through to the
        // last else and is refused like an unknown one.
        const bool hasValue = i + 1 < argc;
        if (a == "--tcp")
            o.tcp = true;
        else if (a == "--udp")
            o.tcp = false;
        else if (a == "--url" && hasValue)
            o.url = argv[++i];
        else if (a == "--user" && hasValue)
            o.user = argv[++i];
        else if (a == "--password" && hasValue)
            o.password = argv[++i];
        else if (a == "--out" && hasValue)
            o.outDir = argv[++i];
        else if (a == "--video-frames" && hasValue)
            o.videoFrames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--audio-frames" && hasValue)
            o.audioFrames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--seconds" && hasValue)
            o.seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--keepalive" && hasValue)
            o.keepAlive = std::strtod(argv[++i], nullptr);
        else if (a == "--replay" && i + 2 < argc)
        {
            o.replayCodec = argv[++i];
            o.replayFile = argv[++i];
        }
        else if (a == "--config" && hasValue)
            o.config = argv[++i];
        else
            return false;
    }
    // A replay needs neither a URL nor a time limit, so the checks below are skipped for it.
    if (!o.replayCodec.empty())
        return true;
    return !o.url.empty() && o.seconds > 0 && o.seconds <= 600;
}

// Records: [flags][length: 2 bytes big-endian][payload]; flags bit 0 marker,
// bit 1 loss before, bit 2 new timestamp.
int Replay(const SOptions& o)
{
    FILE* in = std::fopen(o.replayFile.c_str(), "rb");
    if (in == nullptr)
    {
        std::printf("FAILED open %s\n", o.replayFile.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    std::size_t n = 0;
    // Stops reading once 64 MiB are held; a longer recording is replayed up to about there.
    while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0 && data.size() < 64u * 1024u * 1024u)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(in);

    transport::SRtpDepacketiserConfig config;
    config.codecName = o.replayCodec;
    // A recording comes without an SDP, so the header layout that fmtp would give is fixed here:
    // 13 bits of size and 3 of index make a 16-bit header per access unit.
    if (o.replayCodec == "MPEG4-GENERIC")
    {
        config.fmtp["sizelength"] = "13";
        config.fmtp["indexlength"] = "3";
        config.fmtp["indexdeltalength"] = "3";
    }
    std::unique_ptr<transport::IRtpDepacketiser> depacketiser = transport::CreateRtpDepacketiser(config);
    const std::string path = o.outDir + "/replay." + FileSuffix(o.replayCodec);
    CProbeWriter writer(o.replayCodec, path);
    if (!writer.IsOpen())
    {
        std::printf("FAILED open %s\n", path.c_str());
        return 1;
    }
    if (!o.config.empty())
        writer.SetConfigHex(o.config);
    transport::CRtpUnitQueue queue;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint32_t refused = 0;
    std::size_t pos = 0;
    // A record needs its three header bytes; one or two bytes left at the end are ignored.
    while (pos + 3 <= data.size())
    {
        const uint8_t flags = data[pos];
        // Big-endian, so the bytes 0x05 0xDC give 1500.
        const std::size_t length = (static_cast<std::size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        // A payload that was cut off ends the replay. Comparing with the bytes that remain avoids
        // a sum that runs past the end of the data.
        if (length > data.size() - pos)
            break;
        // The recording tells only that the time stamp changed, not its value. Records with flags
        // 4, 0, 4 therefore get 3600, 3600 and 7200, which is enough to tell frames apart.
        if (flags & 4)
            timestamp += 3600;
        transport::SRtpPayload payload;
        // Points into the loaded recording without a copy; the vector must not change while the
        // loop runs.
        payload.data = data.data() + pos;
        payload.size = static_cast<uint32_t>(length);
        payload.marker = (flags & 1) != 0;
        payload.lossBefore = (flags & 2) != 0;
        // Numbers run on without a gap even where packets were lost, so the depacketiser learns of
        // a loss from lossBefore alone.
        payload.sequence = sequence++;
        payload.timestamp = timestamp;
        if (!depacketiser->Push(payload, queue))
            ++refused;
        pos += length;
        // One payload may complete no unit, one or several, so the queue is emptied before the
        // next payload is pushed.
        for (; !queue.Empty(); queue.Pop())
        {
            const transport::SRtpUnit& unit = queue.Front();
            writer.Write(unit.bytes.data(), static_cast<uint32_t>(unit.bytes.size()),
                         (unit.flags & transport::kRtpUnitEndOfFrame) != 0);
        }
    }
    std::printf("REPLAY %s frames=%u units=%u refused=%u file=%s\n", o.replayCodec.c_str(), writer.Frames(),
                writer.Units(), refused, path.c_str());
    // Refused payloads do not change the exit code; they show in the printed count.
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    SOptions options;
    if (!ParseArgs(argc, argv, options))
    {
        std::fprintf(stderr, "usage: live-probe --url rtsp://HOST[:PORT]/PATH [--tcp] [--user U --password P] "
                             "[--out DIR] [--video-frames N] [--audio-frames N] [--seconds S] [--keepalive S]\n"
                             "       live-probe --replay CODEC FILE [--out DIR] [--config HEX]\n");
        return 2;
    }
    // A replay needs no network and no log sink, so it leaves before either is set up.
    if (!options.replayCodec.empty())
        return Replay(options);
    CStderrSink sink;
    SetLogSink(&sink);
    CProbe probe(options);
    const int rc = probe.Run();
    // The sink is a local object, so it is unregistered before main returns and destroys it.
    SetLogSink(nullptr);
    return rc;
}
