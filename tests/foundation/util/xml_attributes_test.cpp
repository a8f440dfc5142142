/*
 * Exercises the functions that move device addresses, HTTP credentials and single byte or flag
 * values between structs and XML elements. The address tests build a small TinyXML element, read
 * it into an SDeviceAddress that already holds values, and then check the fields or write them to
 * a second element and compare its attributes. That starting state matters, since many cases check
 * that absent or unreadable attributes leave the earlier value alone. The byte and flag readers
 * work on tinyxml2 elements instead and take their fallback as an argument. No state is shared
 * between tests beyond the constant option table.
 */
#include "foundation/util/XmlAttributes.h"

#include "foundation/util/DeviceAddress.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <string>

namespace
{

// Each entry is an option name, a colon and the values accepted for it. A blank after a comma does
// not belong to the value, as "udp" is accepted below, and "*" lets tunnelport take a value such
// as 8443. Changing an entry changes which texts the tests expect to be refused.
const char* const kDeviceDefinitions[] = {"transport:tcp, udp, rtsph", "zoom:config,operation", "timestamp:server",
                                          "tunnelport:*", "ptz:relative"};

// The last argument is the number of entries in kDeviceDefinitions and must be changed together
// with the table. Port 80 is the value the tests expect to survive when an element has no Port.
SDeviceAddress DeviceAddress()
{
    return SDeviceAddress(1, "", 80, kDeviceDefinitions, 5);
}

// A null argument leaves the attribute out, while "" creates it with empty text. The readers treat
// the two differently, so the tests need both.
TiXmlElement DeviceElement(const char* ipAddress = nullptr, const char* port = nullptr,
                           const char* httpConfig = nullptr)
{
    TiXmlElement element("Device");
    if (ipAddress != nullptr)
        element.SetAttribute("ipAddress", ipAddress);
    if (port != nullptr)
        element.SetAttribute("Port", port);
    if (httpConfig != nullptr)
        element.SetAttribute("HttpConfig", httpConfig);
    return element;
}

// Attribute() returns null for a missing attribute, and a std::string must not be built from null.
// The marker text makes a missing attribute fail the comparison with a readable message.
std::string Attr(const TiXmlElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "<absent>";
}

TEST(AddressXml, AddressWithOptionIsReadAndWrittenBackAlike)
{
    SDeviceAddress address = DeviceAddress();
    TiXmlElement element = DeviceElement("192.168.0.20#transport=tcp");
    ReadAddressWithOptionsXml(address, &element);
    EXPECT_EQ(address.host, "192.168.0.20");
    EXPECT_EQ(GetOptionValue(address.options.values, "transport"), "tcp");

    // The source element had neither Port nor HttpConfig, so the 80 and 1 written here are the
    // values the address held before the read.
    TiXmlElement out("Device");
    WriteAddressWithOptionsXml(address, &out);
    EXPECT_EQ(Attr(out, "ipAddress"), "192.168.0.20#transport=tcp");
    EXPECT_EQ(Attr(out, "Port"), "80");
    EXPECT_EQ(Attr(out, "HttpConfig"), "1");
}

TEST(AddressXml, RefusedOptionIsLeftOutWhenWrittenBack)
{
    // Name and value are matched without regard to case and kept in lower case, so "Transport=TCP"
    // comes back as "transport=tcp". The value x is not among config and operation, so zoom is
    // stored as "_invalid_", sets invalidSeen and is skipped by the writer.
    SDeviceAddress address = DeviceAddress();
    TiXmlElement element = DeviceElement("cam#Transport=TCP&zoom=x");
    ReadAddressWithOptionsXml(address, &element);
    EXPECT_EQ(address.host, "cam");
    EXPECT_EQ(address.options.values.at("zoom"), "_invalid_");
    EXPECT_TRUE(address.options.invalidSeen);

    TiXmlElement out("Device");
    WriteAddressWithOptionsXml(address, &out);
    EXPECT_EQ(Attr(out, "ipAddress"), "cam#transport=tcp");
}

TEST(AddressXml, AddressWithoutHashClearsOptions)
{
    SDeviceAddress address = DeviceAddress();
    TiXmlElement withOptions = DeviceElement("cam#transport=udp");
    ReadAddressWithOptionsXml(address, &withOptions);
    // The copy is taken between the two reads, so that ChangeMask compares the state with
    // transport=udp to the state without options. Host and port are equal in both, which leaves
    // the option bit 0x1000 alone in the mask.
    SDeviceAddress previous = address;

    TiXmlElement plain = DeviceElement("cam");
    ReadAddressWithOptionsXml(address, &plain);
    EXPECT_TRUE(address.options.values.empty());
    EXPECT_EQ(SDeviceAddress::ChangeMask(previous, address), 0x1000u);

    // An ipAddress that is present but empty counts as a new address: it empties the host and
    // drops the options. An absent one, tested next, changes neither.
    TiXmlElement empty = DeviceElement("");
    ReadAddressWithOptionsXml(previous, &empty);
    EXPECT_EQ(previous.host, "");
    EXPECT_TRUE(previous.options.values.empty());
}

TEST(AddressXml, MissingIpAddressKeepsHostAndOptions)
{
    SDeviceAddress address = DeviceAddress();
    TiXmlElement withOptions = DeviceElement("cam#transport=udp");
    ReadAddressWithOptionsXml(address, &withOptions);
    // The second element carries a port and no ipAddress, so one read has to update the port and
    // leave host and options as the first read set them.
    TiXmlElement portOnly = DeviceElement(nullptr, "81");
    ReadAddressWithOptionsXml(address, &portOnly);
    EXPECT_EQ(address.host, "cam");
    EXPECT_EQ(address.OptionText(), "#transport=udp");
    EXPECT_EQ(address.port, 81);
}

struct SPortCase
{
    const char* text;
    unsigned expected; // previous port is 8080
};

class PortAttribute : public ::testing::TestWithParam<SPortCase>
{
};

TEST_P(PortAttribute, UnreadableOrOutOfRangeKeepsPreviousPort)
{
    // Both address readers have to follow the same port rules, so each text is run through both.
    for (bool withOptions : {true, false})
    {
        SDeviceAddress address = DeviceAddress();
        // A value other than the constructor's 80 shows that a refused text keeps the previous
        // port and does not fall back to a default.
        address.port = 8080;
        TiXmlElement element = DeviceElement(nullptr, GetParam().text);
        if (withOptions)
            ReadAddressWithOptionsXml(address, &element);
        else
            ReadAddressXml(address, &element);
        EXPECT_EQ(address.port, GetParam().expected) << '"' << GetParam().text << '"' << withOptions;
    }
}

// Reading skips leading blanks, accepts a sign and stops at the first character that is no digit,
// so "554abc" gives 554. Values outside 0 to 65535 must be refused before narrowing: cut to 16
// bits, 65536 would become 0, 70000 would become 4464 and -1 would become 65535. "-0" is in range
// and gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, PortAttribute,
                         ::testing::Values(SPortCase{"554", 554}, SPortCase{"554abc", 554}, SPortCase{" 443", 443},
                                           SPortCase{"+81", 81}, SPortCase{"0", 0}, SPortCase{"65535", 65535},
                                           SPortCase{"40000", 40000}, SPortCase{"abc", 8080},
                                           SPortCase{"", 8080}, SPortCase{"65536", 8080}, SPortCase{"70000", 8080},
                                           SPortCase{"-1", 8080}, SPortCase{"-0", 0}, SPortCase{"-", 8080},
                                           SPortCase{"99999999999999999999999", 8080}));

TEST(AddressXml, HttpConfigTakenOnlyWhenReadable)
{
    SDeviceAddress address = DeviceAddress();
    TiXmlElement none = DeviceElement("cam");
    ReadAddressWithOptionsXml(address, &none);
    EXPECT_EQ(address.httpConfig, 1);

    // No digits, empty text and a number too large for a 32-bit int are each treated like a
    // missing attribute, so the 1 stays.
    for (const char* bad : {"x", "", "99999999999"})
    {
        TiXmlElement element = DeviceElement(nullptr, nullptr, bad);
        ReadAddressWithOptionsXml(address, &element);
        EXPECT_EQ(address.httpConfig, 1) << bad;
    }
    TiXmlElement two = DeviceElement(nullptr, nullptr, "2");
    ReadAddressWithOptionsXml(address, &two);
    EXPECT_EQ(address.httpConfig, 2);
}

TEST(AddressXml, PlainReaderTakesWholeTextAsHostAndReportsHttpConfig)
{
    SDeviceAddress address = DeviceAddress();
    // Options are set beforehand to show that the plain reader neither fills nor clears them, even
    // when the text holds a '#'.
    address.ParseOptionText("zoom=config");

    TiXmlElement element = DeviceElement("cam#transport=tcp", "554", "3");
    EXPECT_EQ(ReadAddressXml(address, &element), TIXML_SUCCESS);
    EXPECT_EQ(address.host, "cam#transport=tcp");
    EXPECT_EQ(address.OptionText(), "#zoom=config");
    EXPECT_EQ(address.httpConfig, 3);

    // The return value reports on HttpConfig alone: the host is still taken from this element, as
    // the "cam" written below shows, although the result is TIXML_NO_ATTRIBUTE. With "two" the
    // result is TIXML_WRONG_TYPE and the earlier 3 stays.
    TiXmlElement noConfig = DeviceElement("cam");
    EXPECT_EQ(ReadAddressXml(address, &noConfig), TIXML_NO_ATTRIBUTE);
    TiXmlElement badConfig = DeviceElement("cam", nullptr, "two");
    EXPECT_EQ(ReadAddressXml(address, &badConfig), TIXML_WRONG_TYPE);
    EXPECT_EQ(address.httpConfig, 3);

    TiXmlElement out("Device");
    WriteAddressXml(address, &out);
    EXPECT_EQ(Attr(out, "ipAddress"), "cam");
    EXPECT_EQ(Attr(out, "Port"), "554");
    EXPECT_EQ(Attr(out, "HttpConfig"), "3");
}

TEST(AddressXml, WrittenAddressReadsBackEqual)
{
    SDeviceAddress address(2, "cam.example", 65535, kDeviceDefinitions, 5);
    // The options are given in another order than in the table, and 65535 is the highest port. The
    // reading side starts from a different host, port and first constructor argument, and the two
    // must still compare equal with an empty change mask.
    address.ParseOptionText("tunnelport=8443&zoom=operation&transport=rtsph");
    TiXmlElement element("Device");
    WriteAddressWithOptionsXml(address, &element);

    SDeviceAddress read = DeviceAddress();
    ReadAddressWithOptionsXml(read, &element);
    EXPECT_TRUE(read == address);
    EXPECT_EQ(SDeviceAddress::ChangeMask(address, read), 0u);
}

TEST(CredentialsXml, AbsentAttributesKeepPreviousValues)
{
    SHttpCredentials credentials("admin", "secret");
    TiXmlElement none("Device");
    ReadCredentialsXml(credentials, &none);
    EXPECT_EQ(credentials, SHttpCredentials("admin", "secret"));

    TiXmlElement userOnly("Device");
    // Present but empty replaces the user name, while the absent password stays "secret".
    userOnly.SetAttribute("username", "");
    ReadCredentialsXml(credentials, &userOnly);
    EXPECT_EQ(credentials, SHttpCredentials("", "secret"));

    TiXmlElement out("Device");
    // The password holds characters that are special in XML and must come back unchanged. Reading
    // into default credentials shows that both values come from the element.
    WriteCredentialsXml(SHttpCredentials("u", "p&\"<"), &out);
    SHttpCredentials read;
    ReadCredentialsXml(read, &out);
    EXPECT_EQ(read, SHttpCredentials("u", "p&\"<"));
}

TEST(AddressXml, NullElementsAreIgnored)
{
    SDeviceAddress address = DeviceAddress();
    SHttpCredentials credentials("u", "p");
    // Readers given null must leave their target as it was, and writers must return without
    // touching the pointer. ReadAddressXml reports null like a missing HttpConfig.
    ReadAddressWithOptionsXml(address, nullptr);
    EXPECT_EQ(ReadAddressXml(address, nullptr), TIXML_NO_ATTRIBUTE);
    ReadCredentialsXml(credentials, nullptr);
    WriteAddressWithOptionsXml(address, nullptr);
    WriteAddressXml(address, nullptr);
    WriteCredentialsXml(credentials, nullptr);
    EXPECT_EQ(address.port, 80);
    EXPECT_EQ(credentials, SHttpCredentials("u", "p"));
}

struct SByteCase
{
    const char* text; // nullptr: attribute absent
    unsigned expected; // default is 7
};

class ByteAttribute : public ::testing::TestWithParam<SByteCase>
{
};

TEST_P(ByteAttribute, ReadsZeroTo255OrGivesDefault)
{
    // The document owns the element made by NewElement, so it has to outlive the element and
    // nothing is deleted here.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("E");
    if (GetParam().text != nullptr)
        element->SetAttribute("b", GetParam().text);
    EXPECT_EQ(ReadByteAttribute(element, "b", 7), GetParam().expected)
        << (GetParam().text != nullptr ? GetParam().text : "<absent>");
}

// "256" must give the default and not wrap to 0. "-18446744073709551615" is minus (2^64 - 1),
// which a 64-bit unsigned conversion would wrap to 1, a value in range, so the sign has to be
// noticed before the range check.
INSTANTIATE_TEST_SUITE_P(Cases, ByteAttribute,
                         ::testing::Values(SByteCase{nullptr, 7}, SByteCase{"12", 12}, SByteCase{"0", 0},
                                           SByteCase{"255", 255}, SByteCase{"256", 7}, SByteCase{" 9x", 9},
                                           SByteCase{"abc", 7}, SByteCase{"", 7}, SByteCase{"-1", 7},
                                           SByteCase{"-18446744073709551615", 7},
                                           SByteCase{"99999999999999999999999", 7}));

TEST(FlagAttribute, TrueOnlyWhenTextBeginsWithOne)
{
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("E");
    EXPECT_TRUE(ReadFlagAttribute(element, "f", true));
    EXPECT_FALSE(ReadFlagAttribute(element, "f", false));
    // make_pair turns the literals into const char*, which gives the list elements one common type
    // despite their different lengths.
    for (auto c : {std::make_pair("1", true), std::make_pair("10", true), std::make_pair("0", false),
                   std::make_pair("true", false), std::make_pair("", false), std::make_pair(" 1", false)})
    {
        element->SetAttribute("f", c.first);
        // The default passed is the opposite of the expected result, so a pass cannot come from
        // the fallback. The first character alone decides: "10" is true, while " 1" is false
        // because blanks are not skipped, unlike in ReadByteAttribute.
        EXPECT_EQ(ReadFlagAttribute(element, "f", !c.second), c.second) << '"' << c.first << '"';
    }
    EXPECT_EQ(ReadByteAttribute(nullptr, "b", 3), 3u);
    EXPECT_TRUE(ReadFlagAttribute(nullptr, "f", true));
}

} // namespace
