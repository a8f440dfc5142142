// A whole RTSP session (TessalyRtspCommandHandler with its RTSP client, media
// session, RTP sources, RTCP and payload handlers) fed a scripted server's
// bytes: the replies (CSeq matching, 401 and the retry, Session, Content-Base,
// the SDP, SETUP's Transport, PLAY's Scale and Range), interleaved RTP and
// RTCP, UDP datagrams, transport failures and status reports, time passing,
// restarts and teardowns.
//
// Input: records, each starting with '@' and an operation letter at the
// start of the input or of a line; the payload runs to the next "\n@":
//   S  bytes from the server (RTSP text and '$' frames, split as a TCP
//      connection would deliver them; a partial message waits for the next S)
//   U  a UDP RTP datagram (first payload byte: which subsession), C  RTCP
//   T  time passes: the payload's number of milliseconds (at most 10 minutes)
//   R  Restart   X  Stop   D  Teardown   F  the transport fails
//   W  the transport reports "waiting" (0), E  "established" (2)
//   M  as the first record: "udp" makes RTP travel in datagrams
//   O  URL options for the next connect ("key=value" lines)
// The session starts (Restart) before the first record.
//
// Invariants, after every record: the state is one of the session's states;
// the error record's text is bounded and free of control characters; the
// client never waits for more than kMaxPendingRequests requests; every
// request written is "METHOD URI RTSP/1.0" with a safe URI, CSeq numbers rise
// by one, and no header line holds a control character; video and audio
// frames reach the owner only while Playing, within their buffer, with a
// valid type and microseconds; a teardown calls back at most once; the
// camera password appears in no request and no log line; the RTSP layer
// logs at most a few lines per connection, each naming the session. At the
// end the registry of clients is empty.

#include <cstdint>
#include "foundation/util/DescriptorSet.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "foundation/util/Log.h"
#include "media/live/RtpSource.h"
#include "media/live/Transport.h"
#include "media/live/TransportRTSPClient.h"
#include "media/rtsp/ClientRegistry.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

using fuzzsupport::FuzzClock;
using fuzzsupport::Holds;
using fuzzsupport::Check;
using fuzzsupport::SRecord;
using fuzzsupport::SplitRecords;

constexpr int kMaxRecords = 64;
const char kPassword[] = "Rf7uzzSessPw";
const char kLogPrefix[] = "Device 3 input 1 stream 2: ";


bool g_inputHoldsPassword = false;
unsigned g_logLines = 0;
// RFUZZ_TRACE set: every request head and log line goes to stderr (to
// follow one input, or to write a seed).
const bool g_trace = std::getenv("RFUZZ_TRACE") != nullptr;

class CheckingSink : public ILogSink
{
public:
    void WriteLog(int, const char* text, std::size_t length) override
    {
        ++g_logLines;
        if (g_trace)
            std::fprintf(stderr, "log %s\n", text);
        if (!g_inputHoldsPassword)
            Check(!Holds(text, length, kPassword), "password in a log line", text);
        Check(std::strncmp(text, kLogPrefix, sizeof kLogPrefix - 1) == 0, "log line without its session", text);
    }
};

// Every request the client wrote: checked as it is written.
struct SWire
{
    unsigned lastCSeq = 0;
    unsigned requests = 0;
};

void CheckRequest(SWire& wire, const uint8_t* data, uint32_t length)
{
    const std::string text(reinterpret_cast<const char*>(data), length);
    if (!g_inputHoldsPassword)
        Check(!Holds(text.data(), text.size(), kPassword), "password in a request");
    const std::size_t headEnd = text.find("\r\n\r\n");
    Check(headEnd != std::string::npos, "request without a head end");
    if (g_trace)
        std::fprintf(stderr, "request %s\n", text.substr(0, headEnd).c_str());
    const std::size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    Check(sp1 != std::string::npos && sp2 > sp1 && line.compare(sp2, std::string::npos, " RTSP/1.0") == 0,
          "request line", line);
    Check(transport::IsSafeRequestUri(line.substr(sp1 + 1, sp2 - sp1 - 1)), "unsafe request URI", line);
    // Header lines: no control character but the CRLF that ends them (and
    // tabs, which a camera's quoted realm may hold).
    for (std::size_t i = 0; i < headEnd; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            Check(i + 1 < text.size() && text[i + 1] == '\n', "bare CR in a request head");
        else if (c == '\n')
            Check(i > 0 && text[i - 1] == '\r', "bare LF in a request head");
        else
            Check((c >= 0x20 && c != 0x7f) || c == '\t', "control character in a request head", line);
    }
    const std::size_t cseq = text.find("\r\nCSeq: ");
    Check(cseq != std::string::npos && cseq < headEnd, "request without CSeq");
    const unsigned number = static_cast<unsigned>(std::strtoul(text.c_str() + cseq + 8, nullptr, 10));
    Check(number == wire.lastCSeq + 1 || wire.lastCSeq == 0, "CSeq out of order", line);
    // A new client starts from 1 again.
    wire.lastCSeq = number;
    ++wire.requests;
}

// The transport of the session: no socket; the input is the server.
class FuzzTransport : public transport::BaseTransport
{
public:
    FuzzTransport(UsageEnvironment& env, const Authenticator& authenticator,
                  std::shared_ptr<transport::Options> options, transport::ErrorCallback onError,
                  transport::StatusCallback onStatus, bool datagram, SWire& wire)
        : BaseTransport(env, authenticator, std::move(options), std::move(onError), std::move(onStatus)),
          m_datagram(datagram),
          m_wire(wire)
    {
        wire.lastCSeq = 0;
    }
    const char* GetTypeName() const override { return "FuzzTransport"; }
    int SendRequest(const uint8_t* data, uint32_t length, transport::TransportRTSPClient* client) override
    {
        m_client = client;
        if (m_failed)
            return -1;
        CheckRequest(m_wire, data, length);
        return static_cast<int>(length);
    }
    bool RegisterChannels(std::shared_ptr<transport::ChannelRecord> record) override
    {
        if (!record)
            return false;
        for (const auto& r : m_records)
            if (r == record)
                return true;
        m_records.push_back(record);
        return true;
    }
    void UnregisterChannels(const transport::ChannelRecord& record) override
    {
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
            if (it->get() == &record)
            {
                m_records.erase(it);
                return;
            }
    }
    bool SendInterleaved(const uint8_t*, uint32_t, uint8_t) override { return !m_failed; }
    bool SendRtcp(const transport::ChannelRecord&, const uint8_t*, uint32_t) override { return !m_failed; }
    bool SendRtp(const transport::ChannelRecord&, const uint8_t*, uint32_t) override { return !m_failed; }
    bool OpenDatagramPorts(transport::ChannelRecord& record) override
    {
        if (!m_datagram)
            return false;
        m_nextPort = static_cast<uint16_t>(m_nextPort + 2);
        record.m_clientRtpPort = m_nextPort;
        record.m_clientRtcpPort = static_cast<uint16_t>(m_nextPort + 1);
        return true;
    }
    bool SetDatagramPeer(transport::ChannelRecord& record, uint16_t rtp, uint16_t rtcp) override
    {
        record.m_serverRtpPort = rtp;
        record.m_serverRtcpPort = rtcp;
        return m_datagram;
    }
    bool IsStreamTransport() const override { return !m_datagram; }
    bool IsTunnelTransport() const override { return true; }

    // Bytes of the server's connection, as StreamsockTransport dispatches them.
    void Receive(const std::string& bytes)
    {
        if (m_failed)
            return;
        // Handlers may reset what this object holds: work on a copy.
        std::string now;
        now.swap(m_pending);
        now += bytes;
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(now.data());
        const uint8_t* end = begin + now.size();
        bool overflow = false;
        const uint8_t* rest = transport::RtpDeInterleave(
            begin, end,
            [this](const uint8_t* data, uint32_t length) {
                if (m_client && !m_failed)
                    m_client->incomingDataHandler(data, length);
            },
            [this](uint8_t channel, const uint8_t* data, uint32_t length) {
                std::shared_ptr<transport::ChannelRecord> r = Find(channel, true);
                if (r && r->m_rtcpInstance)
                    r->m_rtcpInstance->injectReport(data, length, transport::AddrInfo());
            },
            [this](uint8_t channel, const uint8_t* data, uint32_t length) {
                std::shared_ptr<transport::ChannelRecord> r = Find(channel, false);
                if (r && r->m_rtpSource)
                    Deliver(r, data, length);
            },
            &overflow);
        if (m_failed)
            return;
        if (overflow)
        {
            Fail("RTSP message beyond its size limit");
            return;
        }
        m_pending.assign(reinterpret_cast<const char*>(rest), static_cast<std::size_t>(end - rest));
    }
    void Datagram(bool rtcp, const std::string& bytes)
    {
        if (bytes.empty() || m_records.empty() || m_failed)
            return;
        std::shared_ptr<transport::ChannelRecord> r =
            m_records[static_cast<unsigned char>(bytes[0]) % m_records.size()];
        const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data()) + 1;
        const uint32_t length = static_cast<uint32_t>(bytes.size() - 1);
        if (rtcp && r->m_rtcpInstance)
            r->m_rtcpInstance->injectReport(data, length, transport::AddrInfo());
        else if (!rtcp && r->m_rtpSource)
            Deliver(r, data, length);
    }
    void Fail(const std::string& text)
    {
        if (m_failed)
            return;
        m_failed = true;
        m_pending.clear();
        ReportError(-static_cast<int>(transport::kConnectionErrorLost), text);
        ReportStatus(transport::kConnectionFailed, transport::kConnectionErrorLost);
        if (m_client)
            m_client->OnTransportFailure(transport::kRtspConnectionFailed, text);
    }
    void Status(transport::EConnectionStatus status) { ReportStatus(status, transport::kConnectionErrorNone); }

private:
    std::shared_ptr<transport::ChannelRecord> Find(uint8_t channel, bool rtcp) const
    {
        for (const auto& r : m_records)
            if ((rtcp ? r->m_rtcpChannel : r->m_rtpChannel) == channel)
                return r;
        return nullptr;
    }
    static void Deliver(const std::shared_ptr<transport::ChannelRecord>& record, const uint8_t* data, uint32_t length)
    {
        std::shared_ptr<transport::ChannelRecord> keep = record;
        transport::TransportBufferedPacket* packet = keep->m_rtpSource->GetFreePacket();
        if (packet == nullptr)
            return;
        packet->reset();
        if (!packet->appendData(data, length))
            return;
        keep->m_rtpSource->PacketReceived(packet);
    }

    bool m_datagram;
    SWire& m_wire;
    bool m_failed = false;
    uint16_t m_nextPort = 5000;
    std::string m_pending;
    std::vector<std::shared_ptr<transport::ChannelRecord>> m_records;
};


class FuzzSession : public TessalyRtspCommandHandler, public ipcam::IErrorStatus
{
public:
    FuzzSession(FuzzClock* clock, bool datagram)
        : TessalyRtspCommandHandler(3, 1, 2, this, clock), m_datagram(datagram)
    {
        StreamUrl().ParseStreamAddress("rtsp://127.0.0.1:554/stream");
        StreamUrl().m_scheme = "rtsp";
        StreamUrl().m_transportType = transport::TransportRtspHttp;
        StreamUrl().m_transportGiven = true;
        StreamUrl().m_user = "fuzzuser";
        StreamUrl().m_password = kPassword;
        Settings().backchannelEnabled = true;
    }
    ~FuzzSession() override { m_current = nullptr; }

    int GetVideoWidth() override { return 640; }
    int GetVideoHeight() override { return 480; }
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t, ext::TimeVal time) override
    {
        Check(GetState() == static_cast<uint32_t>(ERtspSessionState::Playing), "video frame outside Playing");
        Check(length <= GetVideoBuffer().GetCapacity(), "video frame beyond its buffer");
        Check(frameType <= 4, "video frame type");
        Check(codecId >= 1 && codecId <= 11, "video codec id");
        Check(time.tv_usec >= 0 && time.tv_usec < 1000000, "video frame microseconds");
        ++frames;
    }
    void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal time) override
    {
        Check(GetState() == static_cast<uint32_t>(ERtspSessionState::Playing), "audio frame outside Playing");
        Check(length <= GetAudioBuffer().GetCapacity(), "audio frame beyond its buffer");
        Check(codecId >= 1 && codecId <= 11, "audio codec id");
        Check(time.tv_usec >= 0 && time.tv_usec < 1000000, "audio frame microseconds");
        ++frames;
    }
    void OnMetadata(const uint8_t*, uint32_t length, ext::TimeVal) override
    {
        Check(length <= GetMetadataBuffer().GetCapacity(), "metadata beyond its buffer");
    }
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    void OnError(int, const std::string& text) override { CheckText(text, "error sink text"); }
    void OnTransportSelected(uint32_t, uint32_t) override {}

    FuzzTransport* Transport() const { return m_current; }
    void SetOption(const std::string& key, const std::string& value) { StreamUrl().m_query[key] = value; }
    unsigned Connections() const { return m_connections; }

    void CheckState()
    {
        const uint32_t state = GetState();
        Check(state == 0 || state == 1 || state == 3 || state == 4 || state == 5 || state == 6 || state == 7 ||
                  state == 9,
              "session state", std::to_string(state));
        const SRtspErrorRecord record = TakeError();
        CheckText(record.text, "error record text");
        if (GetClient() != nullptr)
            Check(GetClient()->PendingRequestCount() <= transport::kMaxPendingRequests, "pending requests");
        Check(ClientRegistry::Size() <= 1, "registry entries");
    }

    uint64_t frames = 0;
    SWire wire;

protected:
    std::shared_ptr<transport::ITransport> CreateTunnelTransport(
        const transport::ContentStreamFragmentUri&, const Authenticator& authenticator,
        std::shared_ptr<transport::Options> options, transport::ErrorCallback onError,
        transport::StatusCallback onStatus) override
    {
        auto t = std::make_shared<FuzzTransport>(*Environment(), authenticator, std::move(options), std::move(onError),
                                                 std::move(onStatus), m_datagram, wire);
        t->SetRequestUrl("rtsp://127.0.0.1:554/stream");
        m_current = t.get();
        m_keep = t;
        ++m_connections;
        return t;
    }

private:
    static void CheckText(const std::string& text, const char* what)
    {
        Check(text.size() <= kRtspPeerTextMax + 64, what, text.substr(0, 80));
        for (char c : text)
        {
            const unsigned char u = static_cast<unsigned char>(c);
            Check(u >= 0x20 && u != 0x7f, what, text.substr(0, 80));
        }
        if (!g_inputHoldsPassword)
            Check(!Holds(text.data(), text.size(), kPassword), "password in an error text");
    }

    bool m_datagram;
    FuzzTransport* m_current = nullptr;
    // The last transport made stays alive until the next one (the client
    // and the session share it; Close drops theirs).
    std::shared_ptr<FuzzTransport> m_keep;
    unsigned m_connections = 0;
};

void Step(FuzzSession& session, int passes = 3)
{
    for (int i = 0; i < passes; ++i)
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        session.FdSet(&r, &w, &e);
        // No descriptor is ever ready: the input is delivered directly.
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        session.Perform(&r, &w, &e);
        session.CheckState();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static CheckingSink sink;
    SetLogSink(&sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<SRecord> records = SplitRecords(reinterpret_cast<const char*>(data), size, kMaxRecords);
    g_inputHoldsPassword = Holds(reinterpret_cast<const char*>(data), size, kPassword);
    g_logLines = 0;
    const bool datagram = !records.empty() && records[0].op == 'M' && records[0].payload.compare(0, 3, "udp") == 0;

    FuzzClock clock;
    {
        FuzzSession session(&clock, datagram);
        session.Restart();
        Step(session);
        int callbacks = 0;
        int teardowns = 0;
        for (const SRecord& record : records)
        {
            if (g_trace)
                std::fprintf(stderr, "record %c (%zu bytes), state %s\n", record.op, record.payload.size(),
                             RtspSessionStateName(session.GetState()));
            FuzzTransport* t = session.Transport();
            switch (record.op)
            {
            case 'S':
                if (t != nullptr && session.GetClient() != nullptr)
                    t->Receive(record.payload);
                break;
            case 'U':
            case 'C':
                if (t != nullptr && session.GetClient() != nullptr)
                    t->Datagram(record.op == 'C', record.payload);
                break;
            case 'T':
            {
                const unsigned long ms = std::strtoul(record.payload.c_str(), nullptr, 10);
                const int64_t us = static_cast<int64_t>(ms > 600000 ? 600000 : ms) * 1000;
                clock.AdvanceUs(us);
                break;
            }
            case 'R': session.Restart(); break;
            case 'X': session.Stop(); break;
            case 'D':
                ++teardowns;
                session.Teardown([&callbacks](int, const std::string&) { ++callbacks; });
                break;
            case 'F':
                if (t != nullptr && session.GetClient() != nullptr)
                    t->Fail("connection lost");
                break;
            case 'W':
            case 'E':
                if (t != nullptr && session.GetClient() != nullptr)
                    t->Status(record.op == 'W' ? transport::kConnectionWaiting : transport::kConnectionEstablished);
                break;
            case 'O':
            {
                std::size_t begin = 0;
                while (begin < record.payload.size())
                {
                    std::size_t end = record.payload.find('\n', begin);
                    if (end == std::string::npos)
                        end = record.payload.size();
                    const std::string line = record.payload.substr(begin, end - begin);
                    const std::size_t eq = line.find('=');
                    if (eq != std::string::npos && eq > 0)
                        session.SetOption(line.substr(0, eq), line.substr(eq + 1));
                    begin = end + 1;
                }
                break;
            }
            default: break;
            }
            Step(session);
            Check(callbacks <= teardowns, "teardown called back more than once");
        }
        if (g_trace)
            std::fprintf(stderr, "frames %llu, connections %u\n", static_cast<unsigned long long>(session.frames),
                         session.Connections());
        // Whatever was in flight is answered or dropped, and the session ends.
        clock.AdvanceUs(60000000);
        Step(session);
        session.Stop();
        Step(session, 1);
        Check(g_logLines <= (session.Connections() + 1) * (transport::kMaxLoggedUnusableReplies + 1),
              "log lines per connection", std::to_string(g_logLines));
    }
    Check(ClientRegistry::Size() == 0, "registry entries after the session");
    return 0;
}
