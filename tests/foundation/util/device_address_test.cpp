/*
 * Checks how an endpoint becomes a base URL and how two device addresses are compared. A table of
 * URL cases runs through both the string and the stream form, so the two must agree. The address
 * tests first parse an option text against a list of definitions, because only accepted options
 * count in the comparison; a mask then tells which parts differ, and equality must agree with it.
 */
#include "foundation/util/DeviceAddress.h"

#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>

namespace
{

const char* const kDeviceDefinitions[] = {"transport:tcp, udp, rtsph", "zoom:config,operation", "timestamp:server",
                                          "tunnelport:*", "ptz:relative"};

SDeviceAddress DeviceAddress()
{
    // The 5 is the number of entries in kDeviceDefinitions and must change with it.
    return SDeviceAddress(1, "", 80, kDeviceDefinitions, 5);
}

struct SEndpointCase
{
    const char* label;
    int32_t secure;
    int portMode;
    unsigned port;
    const char* url;
};

class EndpointUrl : public ::testing::TestWithParam<SEndpointCase>
{
};

TEST_P(EndpointUrl, PrintsBaseUrl)
{
    const SEndpointCase& c = GetParam();
    SHttpEndpoint endpoint("cam", c.secure, c.port);
    endpoint.portMode = c.portMode;
    EXPECT_EQ(endpoint.ToUrl(), c.url);
    std::ostringstream out;
    out << endpoint;
    EXPECT_EQ(out.str(), c.url);
}

// Port mode 2 hides even an unusual port such as 8443, and port 0 is left out in mode 0, while 443
// is printed there although it is the https default.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointUrl,
    ::testing::Values(SEndpointCase{"SecureWithPort", 1, 0, 443, "https://cam:443/"},
                      SEndpointCase{"SecurePortZero", 1, 0, 0, "https://cam/"},
                      SEndpointCase{"SchemeDefaultHidesPort", 1, 2, 8443, "https://cam/"},
                      SEndpointCase{"PlainWithPort", 0, 0, 8080, "http://cam:8080/"},
                      SEndpointCase{"AnyNonZeroIsSecure", 7, 1, 65535, "https://cam:65535/"}),
    [](const ::testing::TestParamInfo<SEndpointCase>& caseInfo) { return std::string(caseInfo.param.label); });

// A numpunct that groups every digit, as some locales group thousands.
struct SGroupingPunct : std::numpunct<char>
{
    char do_thousands_sep() const override { return '.'; }
    // The byte 1 is a group size and the last size repeats, so 8080 comes out as 8.0.8.0.
    std::string do_grouping() const override { return "\1"; }
};

TEST(HttpEndpoint, PortIsWrittenWithoutTheStreamLocale)
{
    SHttpEndpoint endpoint("cam", 0, 8080u);
    std::ostringstream out;
    // The locale owns the facet and deletes it, so the bare new needs no delete.
    out.imbue(std::locale(std::locale::classic(), new SGroupingPunct));
    out << 8080;
    ASSERT_EQ(out.str(), "8.0.8.0"); // the facet is active
    out.str("");
    out << endpoint;
    EXPECT_EQ(out.str(), "http://cam:8080/");
}

// The second argument picks the scheme: 1 gives http, 2 and 3 give https. Port mode 2 replaces the
// given 1234 with 80 or 443, while mode 0 keeps it.
TEST(HttpEndpoint, HttpConfigConstructor)
{
    SHttpEndpoint plain("cam", 1, 2, 1234u);
    EXPECT_EQ(plain.secure, 0);
    EXPECT_EQ(plain.port, 80);
    SHttpEndpoint secure("cam", 3, 2, 1234u);
    EXPECT_EQ(secure.secure, 1);
    EXPECT_EQ(secure.port, 443);
    EXPECT_EQ(secure.ToUrl(), "https://cam/");
    SHttpEndpoint given("cam", 2, 0, 1234u);
    EXPECT_EQ(given.secure, 1);
    EXPECT_EQ(given.ToUrl(), "https://cam:1234/");
}

TEST(HttpCredentials, EqualityIsByteForByte)
{
    EXPECT_EQ(SHttpCredentials("u", "p"), SHttpCredentials("u", "p"));
    EXPECT_NE(SHttpCredentials("u", "p"), SHttpCredentials("U", "p"));
    EXPECT_NE(SHttpCredentials("u", "p"), SHttpCredentials("u", "p "));
}

// An address built without definitions keeps transport=udp and drops zoom, which returns 1; a text
// whose only option has the unlisted value rtsph returns 2.
TEST(DeviceAddress, DefaultDefinitionIsTransportUdpTcp)
{
    SDeviceAddress address(1, "cam", 80);
    EXPECT_EQ(address.ParseOptionText("#transport=udp&zoom=config"), 1);
    EXPECT_EQ(address.OptionText(), "#transport=udp");
    EXPECT_EQ(address.ParseOptionText("transport=rtsph"), 2);
}

TEST(DeviceAddress, ChangeMaskBits)
{
    SDeviceAddress base = DeviceAddress();
    base.host = "cam";
    base.ParseOptionText("transport=tcp");

    SDeviceAddress port = base;
    port.port = 8080;
    EXPECT_EQ(SDeviceAddress::ChangeMask(base, port), 0x100u);
    EXPECT_FALSE(base == port);

    // Copying from port keeps bit 0x100 set; httpConfig, host and the emptied options add the
    // other three bits, making 0x1111.
    SDeviceAddress everything = port;
    everything.httpConfig = 2;
    everything.host = "cam2";
    everything.ParseOptionText("");
    EXPECT_EQ(SDeviceAddress::ChangeMask(base, everything), 0x1111u);

    SDeviceAddress same = base;
    EXPECT_EQ(SDeviceAddress::ChangeMask(base, same), 0u);
    EXPECT_TRUE(base == same);
}

TEST(DeviceAddress, EqualOptionSetsCompareEqualWhateverTheirOrder)
{
    SDeviceAddress a = DeviceAddress();
    SDeviceAddress b = DeviceAddress();
    a.ParseOptionText("transport=tcp&zoom=config&ptz=relative&tunnelport=1");
    b.ParseOptionText("tunnelport=1&ptz=relative&zoom=config&transport=tcp");
    EXPECT_TRUE(a == b);
    EXPECT_EQ(SDeviceAddress::ChangeMask(a, b), 0u);
}

// The value x is not listed for zoom, so that option is left out and only transport=tcp is
// compared.
TEST(DeviceAddress, InvalidOptionsDoNotCountAsDifference)
{
    SDeviceAddress a = DeviceAddress();
    SDeviceAddress b = DeviceAddress();
    a.ParseOptionText("transport=tcp");
    b.ParseOptionText("transport=tcp&zoom=x");
    EXPECT_TRUE(a == b);
}

} // namespace
