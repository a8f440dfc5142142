#include "media/rtsp/RtspUrlOptions.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// "tunnel_port" is whole decimal digits, at most five of them, within 16
// bits; any other text gives port 0 (the tunnel's default).
TEST(RtspUrlOptions, TunnelPortIsFiveDigitsAtMostOrZero)
{
    const struct
    {
        std::string text;
        uint16_t port;
    } cases[] = {{"8443", 8443},  {"00443", 443}, {"65535", 65535}, {"000443", 0}, {"65536", 0},
                 {"443x", 0},     {" 443", 0},    {"+443", 0},      {"-1", 0},     {"", 0},
                 {std::string("44\0" "3", 4), 0}};
    for (const auto& c : cases)
    {
        transport::ContentStreamFragmentUri url;
        url.m_tunnelPort = 77;
        url.m_query["tunnel_port"] = c.text;
        SRtspUrlOptions options;
        ReadRtspUrlOptions(url, options);
        EXPECT_EQ(url.m_tunnelPort, c.port) << '"' << c.text << '"';
    }
}

} // namespace
