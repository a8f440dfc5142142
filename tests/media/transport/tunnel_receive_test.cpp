// The tunnel's receive path: GET body pieces into the receive buffer, split
// into RTSP texts and '$' frames in the session's step; buffer growth, the
// receive pause, the stream's own head as the only source of stream bytes,
// and what an unreadable stream does. Also the URL, the cookie and the
// options the transport reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/live/Base64.h"
#include "media/transport/CurlTransport.h"
#include "media/transport/TunnelTestLoop.h"

using tunneltest::CTunnelLoop;
using tunneltest::CTunnelTestPeer;

namespace
{

// Feeds bytes straight into the transport as if libcurl had received them and checks what the
// splitter makes of them. OnGetResponseHead decides whether the following bytes belong to the
// stream, OnGetData stores them, and Service cuts them into RTSP texts and '$' frames that show up
// in Stats(). Frame builds one such frame: '$', the channel, a two-byte length with the high byte
// first, then the payload, so 300 becomes 0x01 0x2C. The later tests build transports without
// opening them and read the URL, cookie and options.
std::string Frame(uint8_t channel, std::size_t payload)
{
    std::string f;
    f.push_back('$');
    f.push_back(static_cast<char>(channel));
    f.push_back(static_cast<char>(payload >> 8));
    f.push_back(static_cast<char>(payload & 0xFF));
    f.append(payload, '\x80');
    return f;
}

// Content-Length must match the ten digits of the body, because the splitter finds the end of the
// text by it; a changed body needs a changed number.
const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n0123456789";

// The line end is added here because a ResponseStatus reads nothing from a line that lacks CR LF.
ipcam::ResponseStatus Status(const char* line)
{
    const std::string text = std::string(line) + "\r\n";
    return ipcam::ResponseStatus(text.data(), static_cast<uint32_t>(text.size()));
}

class CReceive : public ::testing::Test
{
protected:
    // Nothing is opened here; a test gives the transport its head and data by hand, or calls
    // OpenTunnel itself. Errors are kept as the code, a space and the text.
    std::shared_ptr<transport::CurlTransport> Make(const std::string& options = "",
                                                   const std::string& urlText = "rtsp://cam/stream")
    {
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress(urlText);
        url.m_transportType = transport::TransportRtspHttp;
        return std::make_shared<transport::CurlTransport>(
            loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(options),
            [this](int code, const std::string& text) { errors.push_back(std::to_string(code) + " " + text); },
            [this](transport::EConnectionStatus s, transport::EConnectionErrorCode) { statuses.push_back(s); });
    }
    // The stream's head, then the pieces, each followed by a step.
    void Feed(transport::CurlTransport& t, const std::vector<std::string>& pieces, bool service = true)
    {
        // With service false the pieces pile up unsplit, which lets a test look at the buffer
        // itself.
        for (const std::string& piece : pieces)
        {
            t.OnGetData(piece.data(), static_cast<uint32_t>(piece.size()));
            if (service)
                t.Service();
        }
    }

    CTunnelLoop loop;
    std::vector<std::string> errors;
    std::vector<transport::EConnectionStatus> statuses;
};

TEST_F(CReceive, PiecesBecomeTextsAndFramesWhateverTheirCuts)
{
    // Even channels count as RTP and odd ones as RTCP. The incomplete frame is 404 bytes long, so
    // its first 300 must wait in the buffer. The garbage ends in a blank line and therefore counts
    // as a text of its own, giving 2. The large piece is two frames of 60004 and 59996 bytes,
    // 120000 together, which is more than the initial buffer holds.
    struct
    {
        const char* name;
        std::vector<std::string> pieces;
        uint32_t texts;
        uint32_t rtp;
        uint32_t rtcp;
        uint32_t left;
    } cases[] = {
        {"empty piece", {""}, 0, 0, 0, 0},
        {"text with a body", {kReply}, 1, 0, 0, 0},
        {"text, frames, text", {kReply + Frame(0, 100) + Frame(1, 28) + kReply}, 2, 1, 1, 0},
        {"frame cut in its header", {Frame(0, 50).substr(0, 3), Frame(0, 50).substr(3)}, 0, 1, 0, 0},
        {"text cut in its body", {kReply.substr(0, kReply.size() - 4), kReply.substr(kReply.size() - 4)}, 1, 0, 0,
         0},
        {"incomplete frame stays", {Frame(2, 400).substr(0, 300)}, 0, 0, 0, 300},
        {"garbage before a text", {"\r\n\r\nxyz\r\n\r\n" + kReply}, 2, 0, 0, 0},
        {"120000-byte piece", {Frame(0, 60000) + Frame(2, 59992)}, 0, 2, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new transport for each case starts the counters at zero and leaves no bytes over from
        // the case before.
        auto t = Make();
        t->OnGetResponseHead(Status("HTTP/1.1 200 OK"), ipcam::HttpHeaderMap());
        Feed(*t, c.pieces);
        EXPECT_EQ(t->Stats().rtspMessages, c.texts);
        EXPECT_EQ(t->Stats().rtpPackets, c.rtp);
        EXPECT_EQ(t->Stats().rtcpPackets, c.rtcp);
        EXPECT_EQ(t->GetReceiveBuffer().Used(), c.left);
        EXPECT_TRUE(errors.empty());
    }
    // Splitting one stream at every byte gives the same.
    const std::string stream = kReply + Frame(0, 7) + kReply + Frame(1, 3);
    auto t = Make();
    t->OnGetResponseHead(Status("HTTP/1.1 200 OK"), ipcam::HttpHeaderMap());
    // Single bytes put a cut at every possible place: inside the '$' header, inside a header line,
    // between CR and LF and inside a body.
    for (char c : stream)
        Feed(*t, {std::string(1, c)});
    EXPECT_EQ(t->Stats().rtspMessages, 2u);
    EXPECT_EQ(t->Stats().rtpPackets + t->Stats().rtcpPackets, 2u);
    EXPECT_EQ(t->Stats().droppedPackets, 2u);  // no channel is registered
}

TEST_F(CReceive, BufferGrowsToWhatAPieceNeedsRoundedUp)
{
    // The capacity starts at 65536 and grows to the next multiple of 4096 that holds all unread
    // bytes: 66000 needs 17 blocks, 69632, and 120000 needs 30 blocks, 122880.
    struct
    {
        const char* name;
        std::vector<std::string> pieces;
        uint32_t capacity;
        uint32_t used;
    } cases[] = {
        {"fits the initial size", {std::string(65000, 'x')}, 65536, 65000},
        // 65000 used, 1000 more: grown to 69632 and kept, not dropped.
        {"small piece past the capacity", {std::string(65000, 'x'), std::string(1000, 'x')}, 69632, 66000},
        {"120000-byte piece", {std::string(120000, 'x')}, 122880, 120000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto t = Make();
        t->OnGetResponseHead(Status("HTTP/1.1 200 OK"), ipcam::HttpHeaderMap());
        // Without a service step nothing is consumed, so Used() is exactly the sum of the pieces.
        Feed(*t, c.pieces, false);
        EXPECT_EQ(t->GetReceiveBuffer().Capacity(), c.capacity);
        EXPECT_EQ(t->GetReceiveBuffer().Used(), c.used);
    }
}

TEST_F(CReceive, OnlyTheStreamsOwnHeadCarriesStreamBytes)
{
    auto t = Make();
    // One transport goes through all the heads. If the bytes after a refused head were merely
    // stored, they would be split later and the final count would be 4 instead of 1.
    for (const char* line : {"HTTP/1.1 401 Unauthorized", "HTTP/1.1 302 Found", "HTTP/1.1 500 Oops"})
    {
        t->OnGetResponseHead(Status(line), ipcam::HttpHeaderMap());
        Feed(*t, {kReply});
    }
    EXPECT_EQ(t->Stats().rtspMessages, 0u);
    // An RTSP status line with code 200 opens the stream just as an HTTP one does, for cameras
    // that answer the GET that way.
    t->OnGetResponseHead(Status("RTSP/1.0 200 OK"), ipcam::HttpHeaderMap());
    Feed(*t, {kReply});
    EXPECT_EQ(t->Stats().rtspMessages, 1u);
}

TEST_F(CReceive, AMessageBeyondItsBoundEndsTheTunnel)
{
    auto t = Make();
    t->OnGetResponseHead(Status("HTTP/1.1 200 OK"), ipcam::HttpHeaderMap());
    // 300000 bytes without a line end or a '$' can never become a text or a frame, so without a
    // bound the buffer would keep growing.
    const std::string endless(100000, 'a');
    Feed(*t, {endless, endless, endless});
    // One error only, although three pieces were fed: once the tunnel has failed, later pieces are
    // ignored and the buffer is emptied.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(statuses.back(), transport::kConnectionFailed);
    EXPECT_EQ(t->GetReceiveBuffer().Used(), 0u);
    // Nothing more is taken.
    Feed(*t, {kReply});
    EXPECT_EQ(t->Stats().rtspMessages, 0u);
}

TEST_F(CReceive, ReceivingPausesNearTheMaximumAndResumesOnceServed)
{
    // A real peer and an established tunnel are used here, because pausing and resuming act on a
    // running transfer.
    CTunnelTestPeer peer;
    auto t = Make("", peer.Url());
    ASSERT_EQ(t->OpenTunnel(), 0);
    ASSERT_TRUE(loop.RunUntil(peer, [&] { return t->GetTunnelState() == transport::TunnelEstablished; }));
    const std::string piece = Frame(0, 60000);
    std::size_t fed = 0;
    while (!t->IsReceivePaused())
    {
        // Keeps the loop finite should the pause never come; 20 pieces of 60004 bytes are about
        // 1.2 MB.
        ASSERT_LT(fed, 20u);
        t->OnGetData(piece.data(), static_cast<uint32_t>(piece.size()));
        ++fed;
    }
    // Paused once less than one libcurl buffer is left below the maximum.
    EXPECT_LT(t->GetReceiveBuffer().RoomToMaximum(), transport::CurlTransport::kCurlBufferSize);
    // One step must empty the whole backlog, lift the pause and count each frame fed, which shows
    // that pausing loses nothing.
    t->Service();
    EXPECT_FALSE(t->IsReceivePaused());
    EXPECT_EQ(t->Stats().rtpPackets, fed);
    EXPECT_TRUE(errors.empty());
}

TEST(TunnelUrl, TunnelUrlTable)
{
    CTunnelLoop loop;
    // A tunnel port other than 0 wins over the port text, so 8443 beats 8080. Without it the text
    // counts, and an empty text or "0" falls back to 443 or 80 by transport type. The scheme
    // follows the secure option alone: with "TRUE" the type still gives 443 but the scheme stays
    // http. User and password are left out of the URL, while path and query are kept.
    struct
    {
        std::string url;
        uint32_t type;
        uint16_t tunnelPort;
        std::string port;
        const char* options;
        std::string expected;
    } cases[] = {
        {"rtsp://cam/stream1", transport::TransportRtspHttps, 0, "", "secure=true", "https://cam:443/stream1"},
        {"rtsp://cam/stream1", transport::TransportRtspHttp, 0, "", "secure=false", "http://cam:80/stream1"},
        {"rtsp://cam/s", transport::TransportRtspHttp, 0, "0", "", "http://cam:80/s"},
        {"rtsp://cam/s", transport::TransportRtspHttps, 8443, "8080", "secure=true", "https://cam:8443/s"},
        {"rtsp://cam/s", transport::TransportRtspHttp, 0, "8080", "", "http://cam:8080/s"},
        {"rtsp://cam/s", transport::TransportRtspHttps, 0, "", "secure=TRUE", "http://cam:443/s"},  // exact values only
        {"rtsp://user:pw@cam/a/b?x=1", transport::TransportRtspHttp, 0, "", "", "http://cam:80/a/b?x=1"},
        // The port text: whole digits, ten at most, 0 to 65535.
        {"rtsp://cam/s", transport::TransportRtspHttp, 0, "65535", "", "http://cam:65535/s"},
        {"rtsp://cam/s", transport::TransportRtspHttp, 0, "0000000080", "", "http://cam:80/s"},
    };
    for (const auto& c : cases)
    {
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress(c.url);
        url.m_transportType = static_cast<transport::ETransportType>(c.type);
        url.m_tunnelPort = c.tunnelPort;
        url.m_port = c.port;
        transport::CurlTransport t(loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(c.options),
                                   nullptr, nullptr);
        EXPECT_EQ(t.BuildTunnelUrl(), c.expected) << c.url << " " << c.options;
    }
    transport::ContentStreamFragmentUri bad;
    bad.ParseStreamAddress("rtsp://cam/s");
    // By the table above this port would win over the text, yet each bad text still throws: the
    // text is checked even where its value would not be used.
    bad.m_tunnelPort = 554;
    // "4294967296" is 2 to the 32nd and would wrap to 0 in 32 bits, and the last text overflows 64
    // bits as well. "00000000080" has the value 80 but eleven digits, one above the limit.
    for (const char* port : {"80x", "99999", "65536", " 12", "+12", "-1", "0x10", "4294967296", "00000000080",
                             "99999999999999999999"})
    {
        bad.m_port = port;
        transport::CurlTransport t(loop.Env(), bad, Authenticator(), std::make_shared<transport::Options>(), nullptr,
                                   nullptr);
        EXPECT_ANY_THROW(t.BuildTunnelUrl()) << port;
    }
}

// The 16 bytes of a UUID make 24 Base64 characters, of which the last two are padding; the cookie
// is what remains without them.
TEST(TunnelCookie, TwentyTwoBase64CharactersOfAVersion4Uuid)
{
    std::string previous;
    for (int i = 0; i < 64; ++i)
    {
        const std::string cookie = transport::CurlTransport::MakeCookie();
        ASSERT_EQ(cookie.size(), 22u);
        EXPECT_EQ(cookie.find('='), std::string::npos);
        EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
        // The padding is put back so that the decoder gets whole groups of four again.
        const std::vector<uint8_t> bytes = base64Decode(cookie + "==", false);
        ASSERT_EQ(bytes.size(), 16u);
        // The upper half of byte 6 holds the UUID version, 4, and the top two bits of byte 8 hold
        // the variant, binary 10, so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(bytes[6] >> 4, 4);
        EXPECT_EQ(bytes[8] >> 6, 2);
        EXPECT_NE(cookie, previous);
        previous = cookie;
    }
}

TEST(TunnelOptions, FlagsCountOnlyForTheirExactValues)
{
    CTunnelLoop loop;
    // Other letter case does not count, and "true1" shows that a value which merely begins with
    // the right word does not either.
    struct
    {
        const char* options;
        bool secure;
        bool backchannel;
    } cases[] = {
        {"", false, false},
        {"secure=true,backchannel_audio=supported", true, true},
        {"secure=True,backchannel_audio=Supported", false, false},
        {"secure=true1,backchannel_audio=unsupported", false, false},
    };
    for (const auto& c : cases)
    {
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress("rtsp://cam/s");
        transport::CurlTransport t(loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(c.options),
                                   nullptr, nullptr);
        EXPECT_EQ(t.IsSecure(), c.secure) << c.options;
        EXPECT_EQ(t.IsBackchannelSupported(), c.backchannel) << c.options;
        // These hold whatever the options say, and constructing a transport opens nothing.
        EXPECT_TRUE(t.IsTunnelTransport());
        EXPECT_TRUE(t.IsStreamTransport());
        EXPECT_EQ(t.GetTunnelState(), transport::TunnelNotOpened);
    }
}

}  // namespace
