#include <gtest/gtest.h>

#include "media/transport/QvContentStreamUri.h"
#include "media/transport/VideoCodecKind.h"

using transport::ContentStreamFragmentUri;
using transport::ETransportType;
using transport::QvContentStreamUri;

namespace
{

QvContentStreamUri Url(const std::string& port, ETransportType type, uint16_t tunnelPort, bool embedPort)
{
    QvContentStreamUri url;
    url.m_scheme = "rtsp";
    url.m_host = "10.0.0.5";
    url.m_port = port;
    url.m_path = "stream1?x=1";
    url.m_transportType = type;
    url.m_tunnelPort = tunnelPort;
    url.m_embedPort = embedPort;
    return url;
}

TEST(QvContentStreamUri, PortRuleTable)
{
    struct SCase
    {
        const char* port;
        ETransportType type;
        uint16_t tunnel;
        bool embed;
        const char* text;
    };
    const SCase cases[] = {
        {"0", transport::TransportRtspTcp, 0, true, "rtsp://10.0.0.5:554/stream1?x=1"},
        {"0", transport::TransportRtspTcp, 0, false, "rtsp://10.0.0.5/stream1?x=1"},
        {"554", transport::TransportRtsp, 0, true, "rtsp://10.0.0.5/stream1?x=1"},
        {"80", transport::TransportRtsp, 0, true, "rtsp://10.0.0.5/stream1?x=1"},
        {"8554", transport::TransportRtsp, 0, false, "rtsp://10.0.0.5:8554/stream1?x=1"},
        {"8554", transport::TransportRtspHttp, 8080, false, "rtsp://10.0.0.5/stream1?x=1"},
        {"8554", transport::TransportRtspHttp, 8080, true, "rtsp://10.0.0.5:8080/stream1?x=1"},
        {"8554", transport::TransportRtspHttps, 0, true, "rtsp://10.0.0.5:554/stream1?x=1"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Url(c.port, c.type, c.tunnel, c.embed).ToString(), c.text) << c.port << "/" << c.type;
    QvContentStreamUri noPath = Url("554", transport::TransportRtsp, 0, false);
    noPath.m_path.clear();
    EXPECT_EQ(noPath.ToString(), "rtsp://10.0.0.5");
}

TEST(QvContentStreamUri, CredentialsNeverInText)
{
    QvContentStreamUri url = Url("554", transport::TransportRtsp, 0, false);
    url.m_user = "admin";
    url.m_password = "s3cret";
    url.m_embedCredentials = true;
    EXPECT_EQ(url.ToString().find("s3cret"), std::string::npos);
    EXPECT_EQ(url.ToString(), "rtsp://10.0.0.5/stream1?x=1");
    EXPECT_EQ(url.ToLogString(), "rtsp://admin:***@10.0.0.5/stream1?x=1");
    url.Clear();
    EXPECT_TRUE(url.m_embedCredentials);  // Clear keeps the flag
    EXPECT_FALSE(url.m_embedPort);
    EXPECT_TRUE(url.m_user.empty());
}

TEST(QvContentStreamUri, SchemeNames)
{
    EXPECT_EQ(QvContentStreamUri::SchemeFromName("RTSP"), transport::TransportNone);
    EXPECT_EQ(QvContentStreamUri::SchemeFromName("udp"), transport::TransportRtspUdp);
    EXPECT_EQ(QvContentStreamUri::SchemeFromName("tcp"), transport::TransportRtspTcp);
    EXPECT_EQ(QvContentStreamUri::SchemeFromName("rtsphs"), transport::TransportRtspHttps);
    EXPECT_EQ(QvContentStreamUri::SchemeFromName("http"), transport::TransportHttp);
    QvContentStreamUri url;
    for (uint32_t t : {0u, 5u, 9u})
        EXPECT_STREQ(url.GetSchemeName(static_cast<ETransportType>(t)), "rtsphs");
    EXPECT_STREQ(url.GetSchemeName(transport::TransportRtspHttp), "rtsph");
    std::string out = "keep";
    QvContentStreamUri::AssignSchemeName(transport::TransportNone, out);
    QvContentStreamUri::AssignSchemeName(transport::TransportUnnamed5, out);
    EXPECT_EQ(out, "keep");
    QvContentStreamUri::AssignSchemeName(transport::TransportRtspUdp, out);
    EXPECT_EQ(out, "rtspu");
    for (uint32_t t = 0; t < 8; ++t)
    {
        url.m_transportType = static_cast<ETransportType>(t);
        EXPECT_EQ(url.IsStreamOriented(), t == 3 || t == 6 || t == 7) << t;
        EXPECT_EQ(url.IsSecure(), t == 7) << t;
    }
    url.m_transportType = transport::TransportRtspHttps;
    EXPECT_EQ(url.GetDefaultPort(0), 443);
    url.m_tunnelPort = 8443;
    EXPECT_EQ(url.GetDefaultPort(99), 8443);
}

TEST(ContentStreamUri, ParseStreamAddressTable)
{
    struct SCase
    {
        const char* url;
        int result;
        const char *scheme, *user, *password, *host, *port, *path;
    };
    const SCase cases[] = {
        {"rtsp://cam:554/Kalo/media.amp?x=1", 0, "rtsp", "", "", "cam", "554", "Kalo/media.amp?x=1"},
        {"rtsp://u:p@w@10.1.1.1/s", 0, "rtsp", "u", "p@w", "10.1.1.1", "", "s"},
        {"rtsp://[::1]:8554/x", 0, "rtsp", "", "", "[::1]", "8554", "x"},
        {"rtsp://host", 0, "rtsp", "", "", "host", "", ""},
        {"host/path", -1, "", "", "", "", "", ""},
        {"rtsp:///path", -1, "", "", "", "", "", ""},
        {"rtsp://host:99999/", -1, "", "", "", "", "", ""},
        {"rtsp://host:55a/", -1, "", "", "", "", "", ""},
        // The port: five digits at most, 0 to 65535; none is 0.
        {"rtsp://host:65535/", 0, "rtsp", "", "", "host", "65535", ""},
        {"rtsp://host:00080/", 0, "rtsp", "", "", "host", "00080", ""},
        {"rtsp://host:/p", 0, "rtsp", "", "", "host", "", "p"},
        {"rtsp://host:65536/", -1, "", "", "", "", "", ""},
        {"rtsp://host:000080/", -1, "", "", "", "", "", ""},
        {"rtsp://host: 80/", -1, "", "", "", "", "", ""},
        {"rtsp://host:+80/", -1, "", "", "", "", "", ""},
        {"rtsp://host:-1/", -1, "", "", "", "", "", ""},
        {"rtsp://host:0x10/", -1, "", "", "", "", "", ""},
        {"rtsp://host:4294967296/", -1, "", "", "", "", "", ""},
        {"rtsp://host:99999999999999999999/", -1, "", "", "", "", "", ""},
    };
    for (const SCase& c : cases)
    {
        QvContentStreamUri url;
        EXPECT_EQ(url.ParseStreamAddress(c.url), c.result) << c.url;
        EXPECT_EQ(url.m_scheme, c.scheme) << c.url;
        EXPECT_EQ(url.m_user, c.user) << c.url;
        EXPECT_EQ(url.m_password, c.password) << c.url;
        EXPECT_EQ(url.m_host, c.host) << c.url;
        EXPECT_EQ(url.m_port, c.port) << c.url;
        EXPECT_EQ(url.m_path, c.path) << c.url;
        EXPECT_EQ(url.m_numericPort, url.m_port.empty() ? 0 : std::stoi(url.m_port)) << c.url;
    }
}

TEST(ContentStreamFragmentUri, Options)
{
    ContentStreamFragmentUri url;
    EXPECT_EQ(url.ParseUrl("rtsp://u:p@cam:8554/live#Transport=TCP&#tunnelPort=443&#a=b=c&#&#z=1"), 0);
    EXPECT_EQ(url.m_transportType, transport::TransportRtspTcp);
    EXPECT_TRUE(url.IsTransportGiven());
    EXPECT_EQ(url.m_tunnelPort, 443);
    ASSERT_EQ(url.m_query.size(), 3u);
    EXPECT_EQ(url.m_query["Transport"], "TCP");
    EXPECT_EQ(url.m_query["tunnelPort"], "443");
    std::string key, value;
    ASSERT_TRUE(url.GetQueryPair(0, key, value));
    EXPECT_EQ(key, "Transport");
    EXPECT_FALSE(url.GetQueryPair(3, key, value));
    EXPECT_EQ(url.ToFragmentString(), "rtsp://cam:8554/live#Transport=TCP&#tunnelPort=443&#z=1");
    EXPECT_EQ(url.ParseQuery("tunnelport=70000x"), 0);
    EXPECT_EQ(url.m_tunnelPort, 70000 & 0xFFFF);
    EXPECT_EQ(url.ParseQuery("tunnelport=abc"), 0);
    EXPECT_EQ(url.m_tunnelPort, 0);
    url.m_query["k"] = "v";
    EXPECT_NE(url.ParseUrl("nohost#x=1"), 0);
    EXPECT_EQ(url.ParseUrl("rtsp://h/p"), 0);
    EXPECT_TRUE(url.m_query.empty());
}

TEST(VideoCodecKind, Names)
{
    EXPECT_EQ(VideoCodecKindFromName("H263"), VideoCodecKindH264);
    EXPECT_EQ(VideoCodecKindFromName("MP4V-ES"), VideoCodecKindMpeg4);
    EXPECT_EQ(VideoCodecKindFromName("h264"), VideoCodecKindUnknown);
    std::string name;
    VideoCodecNameAt(6, name);
    EXPECT_EQ(name, "H265");
    VideoCodecNameAt(1, name);
    EXPECT_EQ(name, "INVALID");
    EXPECT_EQ(VideoCodecKindAt(100), VideoCodecKindUnknown);
    EXPECT_EQ(VideoCodecKindAt(0), VideoCodecKindJpeg);
}

} // namespace
