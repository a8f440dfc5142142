// The GET side of the RTSP-over-HTTP tunnel: response heads (status lines,
// header lines, challenges) and the stream behind the head, split into RTSP
// texts and '$' frames by the tunnel's receive buffer.
//
// Input: the head lines up to the first empty line, one byte of piece size,
// then the stream. Invariants: a parsed status's reason holds no CR or LF;
// header names hold no CR or LF and values no blanks at their ends;
// challenge schemes are tokens; the receive buffer never
// holds more than its maximum; and feeding the stream in pieces of any size
// gives the same texts, frames and rest as feeding it whole (when neither
// run ended the tunnel). The whole input as an answer without an HTTP head
// never reaches the data handler, and is reported at most once, with
// CURLE_UNSUPPORTED_PROTOCOL and a text without control bytes of bounded
// length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/live/UsageEnvironment.h"
#include "media/transport/CurlTransport.h"
#include "media/transport/RtspOverHttpGetChannel.h"

namespace
{

UsageEnvironment& Env()
{
    static FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    return *env;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckHead(const ipcam::ResponseStatus& status, const ipcam::HttpHeaderMap& headers,
               const ipcam::CRtspOverHttpGetChannel& get)
{
    if (status.reason.find_first_of("\r\n") != std::string::npos)
        abort();
    for (const auto& h : headers)
    {
        if (h.first.find_first_of("\r\n:") != std::string::npos)
            abort();
        if (!h.second.empty() && (IsBlank(h.second.front()) || IsBlank(h.second.back())))
            abort();
    }
    for (const std::string& scheme : get.GetChallengeSchemes())
    {
        if (scheme.empty())
            abort();
        for (char c : scheme)
            if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr)
                abort();
    }
}

struct SOutcome
{
    transport::STunnelStats stats;
    uint32_t left = 0;
    bool failed = false;
};

SOutcome Feed(const std::string& stream, std::size_t piece)
{
    transport::ContentStreamFragmentUri url;
    url.ParseStreamAddress("rtsp://cam/s");
    SOutcome out;
    auto t = std::make_shared<transport::CurlTransport>(
        Env(), url, Authenticator(), std::make_shared<transport::Options>(),
        [&out](int, const std::string&) { out.failed = true; },
        [](transport::EConnectionStatus, transport::EConnectionErrorCode) {});
    const std::string head = "HTTP/1.1 200 OK\r\n";
    t->OnGetResponseHead(ipcam::ResponseStatus(head.data(), static_cast<uint32_t>(head.size())),
                         ipcam::HttpHeaderMap());
    for (std::size_t at = 0; at < stream.size(); at += piece)
    {
        const std::string part = stream.substr(at, piece);
        t->OnGetData(part.data(), static_cast<uint32_t>(part.size()));
        if (t->GetReceiveBuffer().Used() > transport::CurlTransport::kReceiveMaximum)
            abort();
        t->Service();
    }
    out.stats = t->Stats();
    out.left = t->GetReceiveBuffer().Used();
    return out;
}

void CheckHeadless(const std::string& input)
{
    int reports = 0;
    ipcam::CRtspOverHttpGetChannel get(
        "http://cam/s", [](const ipcam::ResponseStatus&, const ipcam::HttpHeaderMap&) { return false; },
        [](const char*, uint32_t) -> bool { abort(); }, nullptr, nullptr,
        [&reports](int code, const char* text, uint32_t length) {
            if (code == 0)
                return;  // the destructor's "closed"
            ++reports;
            if (code != CURLE_UNSUPPORTED_PROTOCOL || text == nullptr || std::strlen(text) != length ||
                length > ipcam::CRtspOverHttpGetChannel::kHeadlessLineMax + 64)
                abort();
            for (uint32_t i = 0; i < length; ++i)
                if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)
                    abort();
        });
    const std::size_t piece = input.empty() ? 1 : 1 + static_cast<uint8_t>(input[0]) % 32;
    for (std::size_t at = 0; at < input.size(); at += piece)
    {
        const std::string part = input.substr(at, piece);
        get.OnData(part.data(), static_cast<uint32_t>(part.size()));
    }
    if (reports > 1)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckHeadless(input);
    std::size_t headEnd = input.find("\r\n\r\n");
    headEnd = headEnd == std::string::npos ? input.size() : headEnd + 4;

    ipcam::CRtspOverHttpGetChannel* self = nullptr;
    ipcam::CRtspOverHttpGetChannel get(
        "http://cam/s",
        [&self](const ipcam::ResponseStatus& status, const ipcam::HttpHeaderMap& headers) {
            CheckHead(status, headers, *self);
            return false;
        },
        nullptr, nullptr, nullptr, nullptr);
    self = &get;
    std::size_t at = 0;
    while (at < headEnd)
    {
        std::size_t end = input.find('\n', at);
        end = end == std::string::npos || end >= headEnd ? headEnd : end + 1;
        get.OnHeaderLine(input.data() + at, static_cast<uint32_t>(end - at));
        at = end;
    }
    CheckHead(get.GetStatus(), ipcam::HttpHeaderMap(), get);

    if (headEnd >= input.size())
        return 0;
    const std::size_t piece = 1 + static_cast<uint8_t>(input[headEnd]);
    const std::string stream = input.substr(headEnd + 1);
    const SOutcome whole = Feed(stream, stream.size() + 1);
    const SOutcome cut = Feed(stream, piece);
    if (whole.failed || cut.failed)
        return 0;
    if (whole.stats.rtspMessages != cut.stats.rtspMessages || whole.stats.rtpPackets != cut.stats.rtpPackets ||
        whole.stats.rtcpPackets != cut.stats.rtcpPackets || whole.left != cut.left)
        abort();
    if ((whole.stats.rtpPackets + whole.stats.rtcpPackets) * 4 + whole.stats.rtspMessages > stream.size())
        abort();
    return 0;
}
