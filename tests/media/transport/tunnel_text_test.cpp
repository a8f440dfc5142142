// The texts of the RTSP-over-HTTP tunnel: Base64, status lines, header
// lines and challenges of the GET's response heads.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/transport/RtspOverHttpGetChannel.h"
#include "media/transport/TunnelBase64.h"
#include "media/transport/TunnelHttpHead.h"

namespace
{

// Checks the tunnel's text handling without a network: the Base64 encoder, the status line parser,
// the collector of response headers and the splitter of challenge values. Most tests run a table
// of inputs through one function; the header tests feed lines to a GET channel and record what its
// callbacks receive. Encode calls the encoder twice, first without a buffer to learn the size and
// then with one of exactly that size, and requires both calls to agree.
std::string Encode(const std::string& bytes, uint32_t lineLength, uint32_t* needed = nullptr)
{
    const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t error = 7;
    const uint32_t size = ipcam::Base64Encode(in, static_cast<uint32_t>(bytes.size()), nullptr, 0, lineLength, &error);
    EXPECT_EQ(error, 0u);
    if (needed != nullptr)
        *needed = size;
    std::string out(size, '?');
    const uint32_t written =
        ipcam::Base64Encode(in, static_cast<uint32_t>(bytes.size()),
                            reinterpret_cast<uint8_t*>(&out[0]), size, lineLength, &error);
    EXPECT_EQ(written, size);
    EXPECT_EQ(error, 0u);
    return out;
}

TEST(TunnelBase64, EncodesGroupsPaddingAndLines)
{
    // With a line length, CR LF goes between lines and never after the last: 12 bytes give two
    // lines of 8 characters, while 6 bytes fill one line exactly and get no break. The input 24 01
    // 01 2c is the '$' header of a 300-byte frame on channel 1.
    struct
    {
        std::string in;
        uint32_t lineLength;
        std::string out;
    } cases[] = {
        {"", 0, ""},
        {"a", 0, "YQ=="},
        {"ab", 0, "YWI="},
        {"abc", 0, "YWJj"},
        {std::string("\x24\x01\x01\x2c", 4), 0, "JAEBLA=="},
        {std::string("\xff\xfe\x00", 3), 0, "//4A"},
        {"abcdefghijkl", 8, "YWJjZGVm\r\nZ2hpamts"},
        {"abcdefghijk", 8, "YWJjZGVm\r\nZ2hpams="},
        {"abcdef", 8, "YWJjZGVm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encode(c.in, c.lineLength), c.out) << c.in;

    uint32_t needed = 0;
    const std::string sixteen = Encode(std::string(16, 'x'), 0, &needed);
    // 16 bytes are five full groups and one byte over, so six groups of four characters with two
    // of padding.
    EXPECT_EQ(needed, 24u);
    EXPECT_EQ(sixteen.substr(22), "==");
}

TEST(TunnelBase64, TooSmallBufferWritesNothingAndReportsError)
{
    const uint8_t in[3] = {'a', 'b', 'c'};
    uint8_t out[3] = {'-', '-', '-'};
    uint32_t error = 0;
    // Three bytes need four characters. A buffer that is too short gives size 0 and error 1,
    // whereas a null buffer of size 0 is a question for the size and no error.
    EXPECT_EQ(ipcam::Base64Encode(in, 3, out, sizeof out, 0, &error), 0u);
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(out[0], '-');
    EXPECT_EQ(ipcam::Base64Encode(in, 3, nullptr, 0, 0, &error), 4u);
    EXPECT_EQ(error, 0u);
}

TEST(TunnelResponseStatus, StatusLineTable)
{
    // Protocol is 1 for RTSP and 0 otherwise, and version holds the minor number only. The code is
    // kept in 16 bits, so 70000 becomes 4464, and a code that is not a number becomes 0.
    struct
    {
        std::string line;
        int protocol;
        int version;
        int code;
        std::string reason;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\n", 1, 0, 200, "OK"},
        {"HTTP/1.1 401 Unauthorized\r\n", 0, 1, 401, "Unauthorized"},
        {"HTTP/1.0 302 Found\r\n", 0, 0, 302, "Found"},
        {"HTTP/2 200 \r\n", 0, 0, 200, ""},             // a version without minor part keeps 0
        {"HTTP/1.1 200\r\n", 0, 1, 200, ""},            // no reason phrase
        {"HTTP/1.1 404 Not Found", 0, 0, 0, ""},        // no CR LF: nothing read
        {"HTTP/1.1\r\n", 0, 0, 0, ""},                  // no space
        {"ICY 200 OK\r\n", 0, 0, 200, "OK"},            // no '/': HTTP 1.0
        {"HTTP/1.1 abc Strange\r\n", 0, 1, 0, "Strange"},
        {"HTTP/1.1 70000 Big\r\n", 0, 1, 70000 & 0xFFFF, "Big"},
        {"HTTP/1.1 200 O\rK\r\n", 0, 1, 200, "OK"},          // a stray CR stays out of the reason
    };
    for (const auto& c : cases)
    {
        const ipcam::ResponseStatus s(c.line.data(), static_cast<uint32_t>(c.line.size()));
        EXPECT_EQ(s.protocol, c.protocol) << c.line;
        EXPECT_EQ(s.version, c.version) << c.line;
        EXPECT_EQ(s.code, c.code) << c.line;
        EXPECT_EQ(s.reason, c.reason) << c.line;
    }
}

TEST(TunnelHeaderLines, HeadsReachTheHandlerWithTheirOwnHeaders)
{
    std::vector<std::pair<int, ipcam::HttpHeaderMap>> heads;
    std::vector<std::vector<std::string>> challenges;
    // The head handler needs the channel that is still being constructed, so it goes through this
    // pointer, which must be set before the first header line is fed.
    ipcam::CRtspOverHttpGetChannel* self = nullptr;
    ipcam::CRtspOverHttpGetChannel get(
        "http://cam/x",
        [&](const ipcam::ResponseStatus& s, const ipcam::HttpHeaderMap& h) {
            heads.emplace_back(s.code, h);
            challenges.push_back(self->GetChallengeSchemes());
            return true;
        },
        nullptr, nullptr, nullptr, nullptr);
    self = &get;
    // An empty line ends a head and calls the handler; a bare LF does so too. Of two headers with
    // the same name the map keeps the first, but both add to the challenge schemes.
    const char* lines[] = {
        "HTTP/1.1 401 Unauthorized\r\n",
        "WWW-Authenticate: Basic realm=\"a\"\r\n",
        "www-authenticate: Digest realm=\"a, b\", nonce=\"n\"\r\n",  // the second stays out of the map
        "Location:   http://cam/y  \r\n",
        "NoColonHere\r\n",
        "\r\n",
        "HTTP/1.1 200 OK\r\n",   // a new head: map cleared
        "X-Only: 1\r\n",
        "HTTP/1.1 20\r\n",       // 13 bytes: no status line (the map stays)
        "\n",
    };
    for (const char* line : lines)
        get.OnHeaderLine(line, static_cast<uint32_t>(std::strlen(line)));
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].first, 401);
    // Lookups ignore letter case, while the stored name keeps the spelling that was received.
    EXPECT_EQ(heads[0].second.at("WWW-AUTHENTICATE"), "Basic realm=\"a\"");
    EXPECT_EQ(heads[0].second.find("Location")->first, "Location");
    EXPECT_EQ(heads[0].second.at("location"), "http://cam/y");
    EXPECT_EQ(heads[0].second.count("NoColonHere"), 0u);
    EXPECT_EQ(challenges[0], (std::vector<std::string>{"Basic", "Digest"}));
    EXPECT_EQ(heads[1].first, 200);
    EXPECT_EQ(heads[1].second.size(), 1u);
    EXPECT_EQ(heads[1].second.count("X-Only"), 1u);
    // The schemes belong to one head only; the new status line cleared those of the 401.
    EXPECT_TRUE(challenges[1].empty());
}

TEST(TunnelHeaderLines, ErrorsBelow200ReachTheStatusCallbackOnly)
{
    std::vector<int> statuses;
    // The inner scope ends before the checks, because the destructor makes a callback of its own.
    std::vector<int> ends;
    {
        ipcam::CRtspOverHttpGetChannel get(
            "http://cam/x", nullptr, nullptr, nullptr, nullptr,
            [&](int code, const char*, uint32_t) { statuses.push_back(code); },
            [&](int status) { ends.push_back(status); });
        get.OnError(7, "Couldn't connect", 16);
        get.OnError(401, "", 0);
    }
    // 7 from the error, 0 ("closed") from the destructor; the 401 only ends.
    EXPECT_EQ(statuses, (std::vector<int>{7, 0}));
    EXPECT_EQ(ends, (std::vector<int>{401}));
}

TEST(TunnelChallenges, SchemesOfAChallengeValue)
{
    // A comma inside quotes does not split the value, and neither a parameter such as nonce="n"
    // nor a token such as abc== is taken for a scheme. Schemes keep their spelling and order.
    struct
    {
        std::string value;
        std::vector<std::string> schemes;
    } cases[] = {
        {"Digest", {"Digest"}},
        {"digest realm=\"x\"", {"digest"}},
        {"Basic realm=\"cam\"", {"Basic"}},
        {"Digest realm=\"a,b\", nonce=\"n\", qop=\"auth\", Basic realm=\"a\"", {"Digest", "Basic"}},
        {"Negotiate abc==, Basic realm=x", {"Negotiate", "Basic"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipcam::ChallengeSchemes(c.value), c.schemes) << c.value;
}

}  // namespace
