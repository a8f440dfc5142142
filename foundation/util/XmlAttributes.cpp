/*
 * Copies camera address and credentials between structures and XML attributes. The address and
 * credential functions work on TinyXML elements, the byte and flag readers on tinyxml2 ones.
 * Numbers are read through ReadInteger with explicit bounds, so a value is narrowed only after it
 * is known to fit. The two address formats share the port and HttpConfig helpers and differ in
 * whether "ipAddress" also carries the option text. The public functions accept a null element and
 * then change nothing or return a default.
 */
#include "foundation/util/XmlAttributes.h"

#include "foundation/util/DeviceAddress.h"
#include "foundation/util/IntegerText.h"

#include <tinyxml.h>
#include <tinyxml2.h>

#include <cstdint>
#include <string>

namespace
{

// Reads leading white space, an optional sign and decimal digits; trailing
// text is ignored. False when there is no digit or the number leaves
// [low, high]; then value is unchanged.
bool ReadDecimal(const char* text, int64_t low, int64_t high, int64_t& value)
{
    return ReadInteger(text, LeadingIntegerRules(low, high), value);
}

// A port attribute: "-1" or "70000" must not wrap into a valid-looking port,
// so anything outside 0..65535 keeps the previous value.
void ReadPortAttribute(const TiXmlElement* element, uint16_t& port)
{
    int64_t value = 0;
    if (ReadDecimal(element->Attribute("Port"), 0, UINT16_MAX, value))
        port = static_cast<uint16_t>(value);
}

// Tells an absent attribute from an unreadable one. httpConfig changes only on success;
// "2147483648" exceeds the 32-bit range and gives TIXML_WRONG_TYPE.
int ReadHttpConfigAttribute(const TiXmlElement* element, int32_t& httpConfig)
{
    const char* text = element->Attribute("HttpConfig");
    if (text == nullptr)
        return TIXML_NO_ATTRIBUTE;
    int64_t value = 0;
    if (!ReadDecimal(text, INT32_MIN, INT32_MAX, value))
        return TIXML_WRONG_TYPE;
    httpConfig = static_cast<int32_t>(value);
    return TIXML_SUCCESS;
}

// The caller passes the "ipAddress" text, since the two writers differ only there. The element
// must not be null; both callers check it first.
void WriteAddressAttributes(const SDeviceAddress& address, const std::string& ipAddress, TiXmlElement* element)
{
    element->SetAttribute("ipAddress", ipAddress);
    // std::to_string writes plain digits whatever the locale.
    element->SetAttribute("Port", std::to_string(address.port));
    element->SetAttribute("HttpConfig", std::to_string(address.httpConfig));
}

} // namespace

void WriteCredentialsXml(const SHttpCredentials& credentials, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    element->SetAttribute("username", credentials.username);
    element->SetAttribute("password", credentials.password);
}

void ReadCredentialsXml(SHttpCredentials& credentials, const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    // Attribute returns null when the attribute is absent, and a null pointer must not be assigned
    // to a std::string. A present but empty attribute does replace the field.
    if (const char* username = element->Attribute("username"))
        credentials.username = username;
    if (const char* password = element->Attribute("password"))
        credentials.password = password;
}

void WriteAddressWithOptionsXml(const SDeviceAddress& address, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    WriteAddressAttributes(address, address.host + address.OptionText(), element);
}

void ReadAddressWithOptionsXml(SDeviceAddress& address, const TiXmlElement* element)
{
    if (element == nullptr)
        return;
    ReadPortAttribute(element, address.port);
    if (const char* ipAddress = element->Attribute("ipAddress"))
    {
        std::string text(ipAddress);
        std::string::size_type hash = text.find('#');
        if (hash == std::string::npos)
        {
            address.host = text;
            address.ParseOptionText(std::string());
        }
        else
        {
            address.host = text.substr(0, hash);
            // The '#' stays in the option text: "cam#opt" gives host "cam" and option text "#opt".
            address.ParseOptionText(text.substr(hash));
        }
    }
    int32_t httpConfig = address.httpConfig;
    // Whether HttpConfig was missing or unreadable is not reported to the caller here, unlike in
    // ReadAddressXml.
    if (ReadHttpConfigAttribute(element, httpConfig) == TIXML_SUCCESS)
        address.httpConfig = httpConfig;
}

void WriteAddressXml(const SDeviceAddress& address, TiXmlElement* element)
{
    if (element == nullptr)
        return;
    WriteAddressAttributes(address, address.host, element);
}

int ReadAddressXml(SDeviceAddress& address, const TiXmlElement* element)
{
    if (element == nullptr)
        return TIXML_NO_ATTRIBUTE;
    ReadPortAttribute(element, address.port);
    if (const char* ipAddress = element->Attribute("ipAddress"))
        address.host = ipAddress;
    // The code speaks for HttpConfig alone: port and host may already have been replaced when it
    // reports an error.
    return ReadHttpConfigAttribute(element, address.httpConfig);
}

unsigned ReadByteAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    const char* text = element->Attribute(name);
    if (text == nullptr)
        return defaultValue;
    // Read signed: an unsigned reader would turn "-1" into a huge value, and
    // "-18446744073709551615" into 1.
    unsigned value = 0;
    // Values outside the bounds are refused, not clamped: "255" is returned as 255, while "256"
    // and "-1" give defaultValue.
    return ReadInteger(text, LeadingIntegerRules(0, 255), value) ? value : defaultValue;
}

bool ReadFlagAttribute(const tinyxml2::XMLElement* element, const char* name, bool defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    const char* text = element->Attribute(name);
    if (text == nullptr)
        return defaultValue;
    // Only the first character counts, so "1" and "10" are true, while "true", " 1" and an empty
    // text are false even when defaultValue is true.
    return text[0] == '1';
}
