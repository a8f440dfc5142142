/*
 * Checks the text side of an RTSP client: response parsing and printing, Transport and Session
 * headers, URL handling, the split of a TCP byte stream into messages and '$' frames, option
 * strings, and Basic and Digest login. Most tests are tables of input and expected result, with
 * rows placed on both sides of a limit. Parsers return a bool and fill an output argument, so
 * tests assert the bool before they read the output. Messages pass from RtpDeInterleave through
 * ScanRtspHead to ParseRtspResponse, and these must agree on where a message ends. Tests share no
 * state, as each builds its own objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/live/Authenticator.h"
#include "media/live/RtspMessage.h"
#include "media/live/Transport.h"

namespace
{
using namespace transport;

TEST(RtspResponseParser, ParsesStatusHeadersAndBody)
{
    // The body "v=0\r\n" is 5 bytes counting its line end, which is what Content-Length announces.
    const std::string text =
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://h/s/\r\nContent-Length: 5\r\n\r\nv=0\r\n";
    SRtspResponse r;
    ASSERT_TRUE(ParseRtspResponse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), r));
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.CSeq(), 3);
    // Header() returns a pointer that is null when the name is absent, so the null check must stop
    // the test before the next line dereferences it. The two spellings show that names match in
    // any case.
    ASSERT_NE(r.Header("content-base"), nullptr);
    EXPECT_EQ(*r.Header("CONTENT-BASE"), "rtsp://h/s/");
    EXPECT_EQ(r.body, "v=0\r\n");
    // What was accepted prints back to an equivalent message.
    const std::string again = FormatRtspResponse(r);
    SRtspResponse r2;
    ASSERT_TRUE(ParseRtspResponse(reinterpret_cast<const uint8_t*>(again.data()), again.size(), r2));
    EXPECT_EQ(r2.statusCode, 200);
    EXPECT_EQ(r2.body, r.body);
}

TEST(RtspResponseParser, RefusesWhatIsNotAResponse)
{
    // Each entry breaks one rule. The status must be three plain digits from 100 up, so "099",
    // "+20" and "-20" fail although each is three characters long, and two blanks before the
    // status fail as well. "short" holds 5 of the 10 body bytes announced, and an incomplete body
    // is refused rather than returned cut off.
    const char* bad[] = {
        "GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 1\r\n\r\n",  // a request from the server
        "RTSP/1.0 2x0 OK\r\n\r\n",
        "RTSP/1.0 099 Low\r\n\r\n",
        "RTSP/1.0 +20 OK\r\n\r\n",
        "RTSP/1.0 -20 OK\r\n\r\n",
        "RTSP/1.0  200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",
        "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort",
        "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\n",  // head not terminated
    };
    for (const char* text : bad)
    {
        SRtspResponse r;
        // A new string for each entry, so that the check for a non-empty reason can't pass on text
        // left by the entry before it.
        std::string error;
        EXPECT_FALSE(ParseRtspResponse(reinterpret_cast<const uint8_t*>(text), strlen(text), r, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(RtspResponseParser, BareLineFeedsAreAccepted)
{
    const std::string text = "RTSP/1.0 404 Not Found\nCSeq: 9\n\n";
    SRtspResponse r;
    ASSERT_TRUE(ParseRtspResponse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), r));
    EXPECT_EQ(r.statusCode, 404);
    EXPECT_EQ(r.CSeq(), 9);
}

// One row of the Transport table. The port columns hold channel numbers for TCP and server ports
// for UDP, so one pair of fields serves both.
struct STransportCase
{
    const char* header;
    // The expected return value of ParseTransportHeader. When it is false the remaining columns
    // are not compared.
    bool ok;
    bool tcp;
    int rtp, rtcp;  // interleaved or server ports, -1 when absent
};

TEST(TransportHeader, ParsesTable)
{
    // A single number implies its successor as the RTCP half: interleaved=4 gives 4 and 5,
    // server_port=7000 gives 7000 and 7001. At the top of the range there is no successor, so
    // 65535 and channel 255 are used for both halves. Length is limited apart from value:
    // 0000000001 has ten digits and is read as 1, while 00000000001 has eleven and is refused. An
    // ssrc of nine hex digits doesn't fit 32 bits.
    const STransportCase cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, 0, 1},
        {"RTP/AVP/TCP;unicast;interleaved=4", true, true, 4, 5},
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B3C4D", true, false, 6970, 6971},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=7000", true, false, 7000, 7001},
        {"RTP/AVP;unicast;destination=10.9.9.9;server_port=6970-6971", true, false, 6970, 6971},
        {"RTP/AVP/TCP;interleaved=256-257", false, true, -1, -1},
        {"RTP/AVP;server_port=70000-70001", false, false, -1, -1},
        {"RTP/AVP;ssrc=123456789", false, false, -1, -1},
        // Ports and channels: whole decimals of ten digits at most.
        {"RTP/AVP;server_port=65535", true, false, 65535, 65535},
        {"RTP/AVP;server_port=0000000001-65535", true, false, 1, 65535},
        {"RTP/AVP;server_port=1-65536", false, false, -1, -1},
        {"RTP/AVP;server_port=00000000001-2", false, false, -1, -1},
        {"RTP/AVP;server_port=+1-2", false, false, -1, -1},
        {"RTP/AVP;server_port=1-+2", false, false, -1, -1},
        {"RTP/AVP;server_port=1x-2", false, false, -1, -1},
        {"RTP/AVP;server_port=-", false, false, -1, -1},
        {"RTP/AVP;server_port=4294967296", false, false, -1, -1},
        {"RTP/AVP/TCP;interleaved=255", true, true, 255, 255},
        {"RTP/AVP/TCP;interleaved=0x10", false, true, -1, -1},
        {"RAW/RAW/UDP;unicast", false, false, -1, -1},
    };
    for (const STransportCase& c : cases)
    {
        SRtspTransport t;
        ASSERT_EQ(ParseTransportHeader(c.header, t), c.ok) << c.header;
        // After a refusal the contents of t are not part of what is tested.
        if (!c.ok)
            continue;
        EXPECT_EQ(t.tcp, c.tcp) << c.header;
        if (t.tcp)
        {
            EXPECT_EQ(t.interleavedRtp, c.rtp) << c.header;
            EXPECT_EQ(t.interleavedRtcp, c.rtcp) << c.header;
        }
        else
        {
            EXPECT_EQ(t.serverRtpPort, c.rtp) << c.header;
            EXPECT_EQ(t.serverRtcpPort, c.rtcp) << c.header;
        }
    }
    SRtspTransport t;
    // The ssrc is read as hexadecimal without a prefix, so the text 1A2B3C4D becomes 0x1A2B3C4D.
    ASSERT_TRUE(ParseTransportHeader("RTP/AVP;unicast;server_port=1-2;ssrc=1A2B3C4D", t));
    EXPECT_TRUE(t.haveSsrc);
    EXPECT_EQ(t.ssrc, 0x1A2B3C4Du);
}

TEST(TransportHeader, BuildsWhatItParses)
{
    SRtspTransport t;
    t.tcp = true;
    t.haveInterleaved = true;
    t.interleavedRtp = 2;
    t.interleavedRtcp = 3;
    EXPECT_EQ(BuildTransportHeader(t), "RTP/AVP/TCP;unicast;interleaved=2-3");
    // The tcp flag is left at its default, which selects plain RTP/AVP with client_port in place
    // of interleaved channels.
    SRtspTransport u;
    u.haveClientPort = true;
    u.clientRtpPort = 50000;
    u.clientRtcpPort = 50001;
    EXPECT_EQ(BuildTransportHeader(u), "RTP/AVP;unicast;client_port=50000-50001");
}

// CSeq() gives -1 for a value it can't use. 2147483647 is the largest accepted and 2147483648 is
// one too many. 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits. As with
// ports, ten digits with leading zeros are accepted and eleven are not, even when the value is 12.
TEST(RtspResponse, CSeqIsAWholeDecimalUpToInt32Max)
{
    struct SCase
    {
        const char* text;
        int cseq;
    };
    const SCase cases[] = {
        {"12", 12},        {"2147483647", 2147483647}, {"0000000012", 12}, {"", -1},
        {" 12", -1},       {"+12", -1},                {"-1", -1},         {"12x", -1},
        {"0x10", -1},      {"2147483648", -1},         {"4294967296", -1}, {"00000000012", -1},
        {"99999999999999999999", -1},
    };
    for (const SCase& c : cases)
    {
        SRtspResponse r;
        // The value is stored directly, so text such as " 12" reaches CSeq() exactly as written,
        // without passing through ParseRtspResponse.
        r.headers.emplace_back("CSeq", c.text);
        EXPECT_EQ(r.CSeq(), c.cseq) << c.text;
    }
}

TEST(SessionHeader, IdAndTimeout)
{
    std::string id;
    // Starts at a value that no case expects, so a match proves that the call wrote it.
    unsigned timeout = 99;
    ASSERT_TRUE(ParseSessionHeader("A1b2.c3;timeout=30", id, timeout));
    EXPECT_EQ(id, "A1b2.c3");
    EXPECT_EQ(timeout, 30u);
    ASSERT_TRUE(ParseSessionHeader("xyz", id, timeout));
    EXPECT_EQ(timeout, 0u) << "no timeout= is reported as 0; the client applies 60 s";
    EXPECT_FALSE(ParseSessionHeader("bad id", id, timeout));
    EXPECT_FALSE(ParseSessionHeader("", id, timeout));
    // An RTSP client repeats the session id in later requests, so an id with a line break in it
    // would start a new header line there.
    EXPECT_FALSE(ParseSessionHeader("a\r\nInjected: 1", id, timeout));
    // A timeout that is no whole decimal up to a day is ignored.
    for (const char* text : {"86401", "+30", "-1", "30x", "0x10", "4294967326"})
    {
        // Set again for each text, since 0 must come from this call and not from the previous one.
        // 4294967326 is 2^32 + 30 and would pass as 30 if it wrapped, and 86401 is one second more
        // than a day. A bad timeout doesn't spoil the header: the call still succeeds and the id
        // is kept.
        timeout = 99;
        ASSERT_TRUE(ParseSessionHeader(std::string("s;timeout=") + text, id, timeout)) << text;
        EXPECT_EQ(timeout, 0u) << text;
    }
    // Blanks around the number are allowed, and exactly one day is still in range.
    ASSERT_TRUE(ParseSessionHeader("s;timeout= 86400 ", id, timeout));
    EXPECT_EQ(timeout, 86400u);
}

TEST(RequestUri, ControlCharactersAndSpacesAreRefused)
{
    EXPECT_TRUE(IsSafeRequestUri("rtsp://10.0.0.1:554/stream?x=1"));
    EXPECT_FALSE(IsSafeRequestUri(""));
    EXPECT_FALSE(IsSafeRequestUri("rtsp://h/a b"));
    EXPECT_FALSE(IsSafeRequestUri("rtsp://h/a\r\nX-Injected: 1"));
    // The explicit length of 12 keeps the zero byte and the "b" after it; built from the literal
    // alone, the string would end at "a" and be acceptable.
    EXPECT_FALSE(IsSafeRequestUri(std::string("rtsp://h/a\0b", 12)));
    EXPECT_FALSE(IsSafeRequestUri("rtsp://h/\x7f"));
    // Credentials end at the last '@' before the path, so a password may hold an '@' itself. In
    // the next case the '@' comes after the first slash of the path and is left alone.
    EXPECT_EQ(StripUrlCredentials("rtsp://user:pa@ss@10.0.0.1:554/s"), "rtsp://10.0.0.1:554/s");
    EXPECT_EQ(StripUrlCredentials("rtsp://10.0.0.1/a@b"), "rtsp://10.0.0.1/a@b");
}

// The control text is appended to the base with exactly one slash between them, whichever side
// brings it. This differs from general relative URL rules, under which "stream=0" would replace
// the last segment "s" and "/trackID=1" the whole path. "*" and an empty control mean the base
// itself, and a full rtsp URL, with its scheme in any case, is returned unchanged.
TEST(ControlUrl, ResolvesAgainstBase)
{
    struct
    {
        const char* base;
        const char* control;
        const char* expected;
    } cases[] = {
        {"rtsp://h/s/", "stream=0", "rtsp://h/s/stream=0"},
        {"rtsp://h/s", "stream=0", "rtsp://h/s/stream=0"},
        {"rtsp://h/s/", "/trackID=1", "rtsp://h/s/trackID=1"},
        {"rtsp://h/s/", "*", "rtsp://h/s/"},
        {"rtsp://h/s/", "", "rtsp://h/s/"},
        {"rtsp://h/s/", "rtsp://other/x", "rtsp://other/x"},
        {"rtsp://h/s/", "RTSP://other/x", "RTSP://other/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveControlUrl(c.base, c.control), c.expected) << c.base << " + " << c.control;
}

// RtpDeInterleave over a stream that mixes RTSP replies and '$' frames, fed
// in every possible split: the same messages come out.
TEST(RtpDeInterleave, SplitAtEveryByteGivesTheSameMessages)
{
    std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    // A frame is '$', a channel byte and a two-byte length with the high byte first, here channel
    // 0 and 3 bytes. The length argument keeps the zero bytes. The payload is a separate literal
    // because "abc" are hex digits and would be taken into the \x03 escape.
    stream += std::string("$\x00\x00\x03", 4) + "abc";
    stream += "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nbody";
    stream += std::string("$\x01\x00\x02", 4) + "rr";
    stream += "\r\n";  // stray line end between messages
    // A frame with length 0 is still delivered, as "P2:" with nothing after it.
    stream += std::string("$\x02\x00\x00", 4);
    const std::vector<std::string> expected = {"T:RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "P0:abc",
                                               "T:RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nbody",
                                               "C1:rr", "P2:"};
    // Both ends are included: at 0 the first call gets no bytes, and at stream.size() the second
    // gets only what the first left over.
    for (std::size_t split = 0; split <= stream.size(); ++split)
    {
        std::vector<std::string> out;
        // The three handlers write to one list with a tag and, for frames, the channel. Comparing
        // that list checks the order across kinds as well as the contents. Odd channels are
        // expected at the RTCP handler and even ones at the RTP handler.
        auto text = [&](const uint8_t* d, uint32_t n) { out.push_back("T:" + std::string(reinterpret_cast<const char*>(d), n)); };
        auto rtcp = [&](uint8_t ch, const uint8_t* d, uint32_t n) {
            out.push_back("C" + std::to_string(ch) + ":" + std::string(reinterpret_cast<const char*>(d), n));
        };
        auto rtp = [&](uint8_t ch, const uint8_t* d, uint32_t n) {
            out.push_back("P" + std::to_string(ch) + ":" + std::string(reinterpret_cast<const char*>(d), n));
        };
        std::string buffer = stream.substr(0, split);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(buffer.data());
        const uint8_t* rest = RtpDeInterleave(b, b + buffer.size(), text, rtcp, rtp);
        // The returned pointer marks the first byte not yet consumed. The unfinished tail must go
        // in front of the new bytes, or a message cut by the split would be lost. The pointer
        // refers to the old buffer, so b has to be taken again after this assignment.
        buffer = buffer.substr(static_cast<std::size_t>(rest - b)) + stream.substr(split);
        b = reinterpret_cast<const uint8_t*>(buffer.data());
        rest = RtpDeInterleave(b, b + buffer.size(), text, rtcp, rtp);
        EXPECT_EQ(rest, b + buffer.size()) << "split " << split;
        EXPECT_EQ(out, expected) << "split " << split;
    }
}

// Framing and parsing read a head with the one scanner: the message framing
// cuts out is the one the parser reads, and a Content-Length the parser
// cannot trust was not trusted by framing either (the head goes on alone and
// is refused with its reason, instead of framing swallowing a body the
// parser then refuses).
TEST(RtspHead, FramingAndParsingReadOneContentLength)
{
    // One head and what both readers must make of it. The folded row shows why the scanner has to
    // look past the first line: "Content-Length: 4" alone would frame 4 bytes, but the
    // continuation makes the value unusable, so nothing is framed. X-Content-Length shows that the
    // whole name has to match.
    struct SCase
    {
        const char* name;
        std::string head;  // followed by "body" in the stream
        // How many bytes of "body" belong to the message: 4 when the length is usable, 0 when it
        // is missing or refused.
        std::size_t bodyFramed;
        const char* parseError;  // null: parsed, with bodyFramed bytes of body
    } cases[] = {
        {"announced body", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\n", 4, nullptr},
        {"name in any case, blanks around the value", "RTSP/1.0 200 OK\r\ncontent-LENGTH:\t4 \r\n\r\n", 4, nullptr},
        {"bare line feeds", "RTSP/1.0 200 OK\nContent-Length: 4\n\n", 4, nullptr},
        {"the first of two decides", "RTSP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\n", 4,
         nullptr},
        {"no Content-Length", "RTSP/1.0 200 OK\r\nX-Content-Length: 4\r\n\r\n", 0, nullptr},
        {"digits and more", "RTSP/1.0 200 OK\r\nContent-Length: 4x\r\n\r\n", 0, "bad Content-Length"},
        {"negative", "RTSP/1.0 200 OK\r\nContent-Length: -4\r\n\r\n", 0, "bad Content-Length"},
        {"empty value", "RTSP/1.0 200 OK\r\nContent-Length:\r\n\r\n", 0, "bad Content-Length"},
        {"value folded onto the next line", "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n 4\r\n\r\n", 0,
         "bad Content-Length"},
        {"blank before the colon", "RTSP/1.0 200 OK\r\nContent-Length : 4\r\n\r\n", 0,
         "header name with white space"},
    };
    for (const SCase& c : cases)
    {
        // Adds the row's name to failure messages, since the checks below don't print it.
        SCOPED_TRACE(c.name);
        const std::string stream = c.head + "body";
        const uint8_t* b = reinterpret_cast<const uint8_t*>(stream.data());
        std::vector<std::string> texts;
        // The stream has no '$' frames, so only the text handler is supplied.
        RtpDeInterleave(
            b, b + stream.size(),
            [&](const uint8_t* d, uint32_t n) { texts.emplace_back(reinterpret_cast<const char*>(d), n); }, nullptr,
            nullptr);
        ASSERT_FALSE(texts.empty());
        // Takes the first bodyFramed characters of "body", so 0 gives an empty string and the
        // message is the head alone. Only the first message is compared, because bytes after it
        // are a separate matter.
        EXPECT_EQ(texts[0], c.head + std::string("body", c.bodyFramed));
        const SRtspHead head = ScanRtspHead(reinterpret_cast<const uint8_t*>(texts[0].data()), texts[0].size());
        EXPECT_EQ(head.state, SRtspHead::kComplete);
        // Scanning the framed bytes again must give their exact size, also for heads with a
        // refused length, where the body counts as 0.
        EXPECT_EQ(head.MessageLength(), texts[0].size());
        SRtspResponse r;
        std::string error;
        const bool parsed =
            ParseRtspResponse(reinterpret_cast<const uint8_t*>(texts[0].data()), texts[0].size(), r, &error);
        if (c.parseError == nullptr)
        {
            EXPECT_TRUE(parsed) << error;
            EXPECT_EQ(r.body, std::string("body", c.bodyFramed));
        }
        else
        {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error, c.parseError);
        }
    }
}

TEST(RtpDeInterleave, OversizedMessageIsReportedNotBuffered)
{
    std::string huge = "RTSP/1.0 200 OK\r\nContent-Length: 999999999\r\n\r\n";
    bool overflow = false;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(huge.data());
    // The announced length alone is enough for a refusal, without waiting for the body. The
    // returned pointer is the end of the input, so a caller that keeps the unread tail keeps
    // nothing of this message.
    const uint8_t* rest = RtpDeInterleave(b, b + huge.size(), nullptr, nullptr, nullptr, &overflow);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(rest, b + huge.size());
    std::string endless(kMaxRtspMessageBytes + 10, 'A');
    b = reinterpret_cast<const uint8_t*>(endless.data());
    RtpDeInterleave(b, b + endless.size(), nullptr, nullptr, nullptr, &overflow);
    EXPECT_TRUE(overflow);
}

TEST(Options, TextConstructorUpsertAndFind)
{
    Options o("IP=V4,Protocol=tcp,RBuffSize=50000");
    std::pair<std::string, std::string> e;
    ASSERT_TRUE(o.Find("Protocol", e));
    EXPECT_EQ(e.second, "tcp");
    // An existing key keeps its place and gets the new value, while an unknown key goes to the
    // end, so the text form has a predictable order.
    o.Upsert("Protocol", "udp");
    o.Upsert("secure", "true");
    EXPECT_EQ(o.ToString(), "IP=V4,Protocol=udp,RBuffSize=50000,secure=true");
    EXPECT_FALSE(o.Find("protocol", e)) << "keys are case-sensitive";
}

// RFC 2617 3.5's example.
TEST(DigestAuthentication, Rfc2617Example)
{
    Authenticator a("Mufasa", "Circle Of Life");
    ASSERT_TRUE(a.ParseChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    // The arguments after the URI are the request count and the client nonce. The server offers
    // both auth and auth-int, and the expected value is the one for auth.
    EXPECT_EQ(a.computeDigestResponse("GET", "/dir/index.html", "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
    // Fixes the client nonce so that the response can be compared with a known value. The header
    // then has to carry count 00000001, so the direct call above must not have used up a count.
    a.SetClientNonce("0a4f113b");
    const std::string header = a.AuthorizationHeader("GET", "/dir/index.html");
    EXPECT_NE(header.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos);
    EXPECT_NE(header.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
}

TEST(DigestAuthentication, ChallengeWithoutQopUsesRfc2069Form)
{
    Authenticator a("user", "pass");
    ASSERT_TRUE(a.ParseChallenge("Digest realm=\"GStreamer RTSP Server\", nonce=\"abc123\""));
    // Builds the expected value by hand: the hash of user, realm and password, then that of method
    // and URI, joined around the nonce. Without qop, neither a count nor a client nonce takes
    // part.
    const std::string ha1 = Md5Hex("user:GStreamer RTSP Server:pass");
    const std::string ha2 = Md5Hex("DESCRIBE:rtsp://127.0.0.1:8554/test");
    const std::string expected = Md5Hex(ha1 + ":abc123:" + ha2);
    const std::string header = a.AuthorizationHeader("DESCRIBE", "rtsp://127.0.0.1:8554/test");
    EXPECT_EQ(header, "Digest username=\"user\", realm=\"GStreamer RTSP Server\", nonce=\"abc123\", "
                      "uri=\"rtsp://127.0.0.1:8554/test\", response=\"" + expected + "\"");
    EXPECT_EQ(header.find("qop"), std::string::npos);
}

// Refused are an algorithm other than MD5, a qop offering only auth-int, a missing nonce, an
// unknown scheme and a quoted value that never closes. The same object then accepts a good
// challenge, so earlier refusals don't block it.
TEST(DigestAuthentication, UnsupportedChallengesAreRefused)
{
    Authenticator a("u", "p");
    EXPECT_FALSE(a.ParseChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"));
    EXPECT_FALSE(a.ParseChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""));
    EXPECT_FALSE(a.ParseChallenge("Digest realm=\"r\""));
    EXPECT_FALSE(a.ParseChallenge("Negotiate abc"));
    EXPECT_FALSE(a.ParseChallenge("Digest realm=\"unterminated"));
    EXPECT_TRUE(a.ParseChallenge("Digest realm=\"r\", nonce=\"n\", stale=TRUE"));
    EXPECT_TRUE(a.IsStale());
}

TEST(BasicAuthentication, HeaderAndDigestPreferred)
{
    Authenticator a("Aladdin", "open sesame");
    EXPECT_EQ(a.AuthorizationHeader("OPTIONS", "rtsp://h/"), "") << "nothing before a challenge";
    ASSERT_TRUE(a.ParseChallenge("Basic realm=\"cam\""));
    EXPECT_EQ(a.AuthorizationHeader("OPTIONS", "rtsp://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    ASSERT_TRUE(a.ParseChallenge("Digest realm=\"cam\", nonce=\"n\""));
    // The call returns true although Digest stays selected, so true means the challenge was
    // understood, not that it is now in use.
    ASSERT_TRUE(a.ParseChallenge("Basic realm=\"cam\""));
    EXPECT_EQ(a.Scheme(), Authenticator::kDigest) << "a later Basic does not replace Digest";
}

TEST(BasicAuthentication, CredentialsWithLineBreaksProduceNoHeader)
{
    Authenticator a("user\r\nX-Evil: 1", "p");
    // The challenge itself is fine; the line break in the user name only matters when the header
    // is built, and the result is then an empty string, the same as before any challenge.
    ASSERT_TRUE(a.ParseChallenge("Basic realm=\"cam\""));
    EXPECT_EQ(a.AuthorizationHeader("OPTIONS", "rtsp://h/"), "");
    Authenticator quoted("a\"b", "p");
    ASSERT_TRUE(quoted.ParseChallenge("Digest realm=\"r\", nonce=\"n\""));
    // A quote in the name doesn't prevent a Digest header. It is escaped with a backslash, so a"b
    // is sent as a\"b and doesn't end the quoted value early.
    EXPECT_NE(quoted.AuthorizationHeader("OPTIONS", "rtsp://h/").find("username=\"a\\\"b\""), std::string::npos);
}

}  // namespace
