// rtsp-probe: one RTSP session (TessalyRtspCommandHandler) driven the way a
// stream context drives it: the owner derives from the session, fills its
// stream URL, calls Restart, and then only runs FdSet, select and Perform,
// taking the session's error record after every Perform. Frames go to files
// (ProbeOutput.h) for ffprobe.
//
//   rtsp-probe URL [--transport udp|tcp|http|https] [--ca FILE] [--http10]
//              [--user U --password P] [--seconds N] [--out DIR]
//
// http and https tunnel RTSP through HTTP(S) to the URL's host and port.
// --ca names the certificate (or CA) to trust for https in place of the
// system's store; the certificate and its host name are always checked.
// --http10 asks for the tunnel's HTTP/1.0 form. (--post-renewal BYTES, a
// test seam, renews HTTP/1.0 POSTs after that many body bytes.) A tunnel
// prints "TUNNEL gets=.. posts=.." at the end.
//
// After N seconds (default 10) it tears the session down and waits 3 s for
// the answer. Prints "STATE a -> b" for every change of state, "TRANSPORT
// ...", "ERROR code text" / "NOTICE code text" for the error record, "VIDEO
// frames=..", "AUDIO frames=.." and "TEARDOWN ok|sent, not answered|not
// sent|failed" (not answered: some servers never answer TEARDOWN; not sent:
// the connection was gone, the server still holds the session). A lost
// connection ends the run at once ("CONNECTION LOST").
// Exits 0 when the session delivered frames, met no error and no transport
// error, and its TEARDOWN was answered cleanly or went unanswered; 1
// otherwise, 2 for a bad command line. The password never appears in its
// output.

#include "foundation/util/DescriptorSet.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "ProbeOutput.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "media/transport/CurlTransport.h"

namespace
{

class CStderrSink : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t) override { std::fprintf(stderr, "[%d] %s\n", level, text); }
};

struct SOptions
{
    std::string url;
    std::string transport = "tcp";
    std::string caFile;
    bool http10 = false;
    uint32_t postRenewal = 0;
    std::string user;
    std::string password;
    bool haveUser = false;
    double seconds = 10;
    std::string out = ".";
};

int64_t MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class CProbeSession : public TessalyRtspCommandHandler, public ipcam::IErrorStatus
{
public:
    CProbeSession(const SOptions& options, CProbeOutput& output)
        : TessalyRtspCommandHandler(1, 1, 0, this), m_options(options), m_output(output)
    {
    }

    // The stream URL as a stream context fills it.
    bool SetUrl()
    {
        if (StreamUrl().ParseStreamAddress(m_options.url) != 0)
            return false;
        StreamUrl().m_scheme = "rtsp";
        if (m_options.haveUser)
        {
            StreamUrl().m_user = m_options.user;
            StreamUrl().m_password = m_options.password;
        }
        StreamUrl().m_transportType = TransportOf(m_options.transport);
        StreamUrl().m_transportGiven = false;
        Settings().http10 = m_options.http10;
        std::printf("URL %s\n", StreamUrl().ToLogString().c_str());
        return true;
    }

    int Run();

    // ---- the session's calls into its owner
    int GetVideoWidth() override { return 0; }
    int GetVideoHeight() override { return 0; }
    bool AcceptSubsession(MediaSubsession* subsession) override
    {
        std::printf("SUBSESSION %s %s control=%s\n", subsession->mediumName(), subsession->codecName(),
                    subsession->controlPath());
        if (std::strcmp(subsession->codecName(), "MPEG4-GENERIC") == 0)
        {
            std::vector<uint8_t> config;
            if (HexToBytes(subsession->fmtp_config(), config))
                m_output.SetAacConfig(config);
        }
        return true;
    }
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t, ext::TimeVal time) override
    {
        m_lastFrameMs = MonotonicMs();
        m_output.Video(GetVideoBuffer().GetData(), length, codecId, frameType, time.tv_sec, time.tv_usec / 1000);
    }
    void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal time) override
    {
        m_lastFrameMs = MonotonicMs();
        const MediaSessionPacketHandler* audio = Handler(ERtspMediaKind::Audio);
        const std::string name = audio != nullptr ? audio->GetName() : std::string();
        m_output.Audio(GetAudioBuffer().GetData(), length, codecId, name, time.tv_sec, time.tv_usec / 1000);
    }
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    void OnSessionState(uint32_t previous, uint32_t state) override
    {
        std::printf("STATE %s -> %s\n", RtspSessionStateName(previous), RtspSessionStateName(state));
        NoteTunnel();
    }
    ~CProbeSession() override
    {
        if (m_tunnelSeen)
            std::printf("TUNNEL gets=%u posts=%u\n", m_tunnelGets, m_tunnelPosts);
    }

    static transport::ETransportType TransportOf(const std::string& name)
    {
        if (name == "udp")
            return transport::TransportRtspUdp;
        if (name == "http")
            return transport::TransportRtspHttp;
        if (name == "https")
            return transport::TransportRtspHttps;
        return transport::TransportRtspTcp;
    }

protected:
    std::shared_ptr<transport::ITransport> CreateTunnelTransport(const transport::ContentStreamFragmentUri& url,
                                                                 const Authenticator& authenticator,
                                                                 std::shared_ptr<transport::Options> options,
                                                                 transport::ErrorCallback onError,
                                                                 transport::StatusCallback onStatus) override
    {
        std::shared_ptr<transport::ITransport> made = TessalyRtspCommandHandler::CreateTunnelTransport(
            url, authenticator, std::move(options), std::move(onError), std::move(onStatus));
        if (auto* tunnel = dynamic_cast<transport::CurlTransport*>(made.get()))
        {
            transport::STunnelTls tls;
            tls.caFile = m_options.caFile;
            tunnel->SetTls(tls);
            tunnel->SetPostRenewalBytes(m_options.postRenewal);
            tunnel->SetPlainBasicNotice([](const std::string& tunnelUrl) {
                std::printf("NOTICE Basic authentication over plain HTTP to %s\n", tunnelUrl.c_str());
            });
        }
        return made;
    }
    void OnError(int code, const std::string& text) override
    {
        std::printf("TRANSPORT ERROR %d %s\n", code, text.c_str());
        m_transportError = true;
    }
    void OnTransportSelected(uint32_t, uint32_t transportType) override
    {
        std::printf("TRANSPORT %u %s\n", transportType, GetTransport() ? GetTransport()->GetTypeName() : "none");
    }

private:
    void Step(int waitMs);
    void TakeRecord();
    // The tunnel's counts, taken while the session still has its transport.
    void NoteTunnel()
    {
        auto* tunnel = dynamic_cast<transport::CurlTransport*>(GetTransport().get());
        if (tunnel == nullptr)
            return;
        m_tunnelSeen = true;
        m_tunnelGets = tunnel->Stats().getStarts;
        if (tunnel->PostSide() != nullptr)
            m_tunnelPosts = tunnel->PostSide()->PostsStarted();
    }

    const SOptions& m_options;
    CProbeOutput& m_output;
    int64_t m_lastFrameMs = 0;
    bool m_failed = false;
    bool m_tearingDown = false;
    bool m_tornDown = false;
    bool m_teardownError = false;
    bool m_teardownNotSent = false;
    bool m_transportError = false;
    bool m_tunnelSeen = false;
    uint32_t m_tunnelGets = 0;
    uint32_t m_tunnelPosts = 0;
};

// The HTTP side of a tunnel, as the manager's loop runs it: transfers,
// their posted completions, and libcurl's descriptors.
int HttpStep(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    ipcam::CCurlHttpRequestExe& requests = ipcam::FindHttpRequestExecutor();
    requests.Perform();
    ipcam::GetDelayedExecutor().RunPosted();
    return requests.FdSet(read, write, except);
}

void CProbeSession::TakeRecord()
{
    const SRtspErrorRecord record = TakeError();
    if (record.code == 0)
        return;
    if (IsNoticeCode(record.code))
    {
        std::printf("NOTICE %d %s\n", record.code, record.text.c_str());
        return;
    }
    std::printf("ERROR %d %s\n", record.code, record.text.c_str());
    if (record.text.compare(0, 13, "RTSP TEARDOWN") == 0)
    {
        m_teardownError = true;
        return;
    }
    // A subsession that could not be initialised leaves the others going.
    if (record.text.compare(0, 16, "RTSP AFTER SETUP") == 0)
        return;
    if (!m_tearingDown)
        m_failed = true;
}

void CProbeSession::Step(int waitMs)
{
    CDescriptorSet readSet, writeSet, exceptSet;
    FdZero(&readSet);
    FdZero(&writeSet);
    FdZero(&exceptSet);
    int highest = FdSet(&readSet, &writeSet, &exceptSet);
    highest = std::max(highest, HttpStep(&readSet, &writeSet, &exceptSet));
    timeval tv{0, static_cast<suseconds_t>(waitMs * 1000)};
    const int n = SelectDescriptors(highest + 1, &readSet, &writeSet, &exceptSet, &tv);
    if (n < 0)
    {
        FdZero(&readSet);
        FdZero(&writeSet);
        FdZero(&exceptSet);
    }
    Perform(&readSet, &writeSet, &exceptSet);
    ipcam::GetDelayedExecutor().RunAllDue();
    TakeRecord();
}

int CProbeSession::Run()
{
    Restart();
    const int64_t start = MonotonicMs();
    const int64_t limit = static_cast<int64_t>(m_options.seconds * 1000);
    bool timedOut = false;
    bool connectionLost = false;
    while (!m_failed)
    {
        Step(50);
        if (GetClient() != nullptr && GetClient()->Failed())
        {
            // The connection is gone: no frame can come any more.
            std::printf("CONNECTION LOST\n");
            connectionLost = true;
            break;
        }
        const int64_t now = MonotonicMs();
        if (now - start >= limit)
            break;
        const bool playing = GetState() == static_cast<uint32_t>(ERtspSessionState::Playing);
        if (!playing && m_lastFrameMs == 0 && now - start > 10000)
        {
            std::printf("START TIMEOUT state %s\n", RtspSessionStateName(GetState()));
            timedOut = true;
            break;
        }
        if (m_lastFrameMs != 0 && now - m_lastFrameMs > 5000)
        {
            std::printf("DATA TIMEOUT\n");
            timedOut = true;
            break;
        }
        if (playing && m_lastFrameMs == 0 && now - start > 10000)
        {
            std::printf("DATA TIMEOUT (nothing received)\n");
            timedOut = true;
            break;
        }
    }
    if (IsStreamNotFound())
        std::printf("STREAM NOT FOUND\n");

    bool clean = false;
    bool unanswered = false;
    if (!m_failed && !timedOut && GetClient() != nullptr)
    {
        m_tearingDown = true;
        Teardown([this](int code, const std::string& text) {
            m_tornDown = true;
            m_teardownNotSent = code != 0 && text.find("not sent") != std::string::npos;
            if (code != 0)
                m_teardownError = true;
            std::printf("TORN DOWN %d %s\n", code, text.c_str());
        });
        const int64_t teardownStart = MonotonicMs();
        while (!m_tornDown && MonotonicMs() - teardownStart < 3000)
            Step(50);
        clean = m_tornDown && !m_teardownError;
        // Silence on a connection that is still up: the session was not
        // at fault (the Stop below sends no second TEARDOWN).
        unanswered = !m_tornDown && GetClient() != nullptr && !GetClient()->Failed();
    }
    Stop();
    std::printf("VIDEO frames=%u file=%s\n", m_output.VideoFrames(), m_output.VideoPath().c_str());
    std::printf("AUDIO frames=%u file=%s\n", m_output.AudioFrames(), m_output.AudioPath().c_str());
    std::printf("TEARDOWN %s\n", clean               ? "ok"
                                 : unanswered        ? "sent, not answered"
                                 : m_teardownNotSent ? "not sent"
                                                     : "failed");
    std::fflush(stdout);
    const bool frames = m_output.VideoFrames() + m_output.AudioFrames() > 0;
    const bool ended = clean || unanswered;
    return ended && frames && !m_failed && !m_transportError && !connectionLost ? 0 : 1;
}

bool ParseArgs(int argc, char** argv, SOptions& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--transport" && hasValue)
            o.transport = argv[++i];
        else if (a == "--ca" && hasValue)
            o.caFile = argv[++i];
        else if (a == "--http10")
            o.http10 = true;
        else if (a == "--post-renewal" && hasValue)
            o.postRenewal = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--user" && hasValue)
        {
            o.user = argv[++i];
            o.haveUser = true;
        }
        else if (a == "--password" && hasValue)
            o.password = argv[++i];
        else if (a == "--seconds" && hasValue)
            o.seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--out" && hasValue)
            o.out = argv[++i];
        else if (!a.empty() && a[0] != '-' && o.url.empty())
            o.url = a;
        else
            return false;
    }
    const bool knownTransport =
        o.transport == "udp" || o.transport == "tcp" || o.transport == "http" || o.transport == "https";
    return !o.url.empty() && knownTransport && o.seconds > 0 && o.seconds <= 3600;
}

}  // namespace

int main(int argc, char** argv)
{
    SOptions options;
    if (!ParseArgs(argc, argv, options))
    {
        std::fprintf(stderr, "usage: rtsp-probe URL [--transport udp|tcp|http|https] [--ca FILE] [--http10] "
                             "[--user U --password P] [--seconds N] [--out DIR]\n");
        return 2;
    }
    mkdir(options.out.c_str(), 0755);
    CProbeOutput output(options.out);
    if (!output.Open())
    {
        std::fprintf(stderr, "rtsp-probe: cannot write to %s\n", options.out.c_str());
        return 2;
    }
    CStderrSink sink;
    SetLogSink(&sink);
    curl_global_init(CURL_GLOBAL_ALL);
    std::unique_ptr<ipcam::IHttpRequestExecutor> requests = ipcam::CreateHttpRequestExecutor("cURL");
    int rc = 2;
    {
        CProbeSession session(options, output);
        if (session.SetUrl())
            rc = session.Run();
        else
            std::fprintf(stderr, "rtsp-probe: not a stream URL\n");
    }
    requests.reset();
    curl_global_cleanup();
    SetLogSink(nullptr);
    return rc;
}
