#pragma once
// Reading and writing camera address and credentials as attributes of the
// host's Device element (TinyXML), and two small tinyxml2 attribute readers.
// Unreadable attribute text leaves the previous value in place.

class TiXmlElement;
namespace tinyxml2
{
class XMLElement;
}

struct SHttpCredentials;
struct SDeviceAddress;

// "username" and "password" as text (the stored configuration needs the
// password; this element must never be logged).
void WriteCredentialsXml(const SHttpCredentials& credentials, TiXmlElement* element);
// Each present attribute replaces its field; an absent one leaves it.
void ReadCredentialsXml(SHttpCredentials& credentials, const TiXmlElement* element);

// "ipAddress" = host followed by the option text; "Port" and "HttpConfig" in
// decimal.
void WriteAddressWithOptionsXml(const SDeviceAddress& address, TiXmlElement* element);
// "Port": decimal digits after optional white space (trailing text ignored,
// "554x" gives 554); a negative, empty or above-65535 text keeps the port.
// "ipAddress": the host is the text before the first '#', the options are
// parsed from the '#' on (no '#': the options are cleared).
// "HttpConfig": taken when it reads as a 32-bit integer, else unchanged.
void ReadAddressWithOptionsXml(SDeviceAddress& address, const TiXmlElement* element);

// As the writer above, but "ipAddress" is the host alone.
void WriteAddressXml(const SDeviceAddress& address, TiXmlElement* element);
// As the reader above, but the whole "ipAddress" text becomes the host and the
// options stay. Returns TinyXML's code for "HttpConfig": TIXML_SUCCESS,
// TIXML_NO_ATTRIBUTE or TIXML_WRONG_TYPE.
int ReadAddressXml(SDeviceAddress& address, const TiXmlElement* element);

// The attribute as an unsigned decimal number when present, readable,
// not negative and below 256; otherwise defaultValue.
unsigned ReadByteAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned defaultValue);
// defaultValue when absent; otherwise true when the text begins with '1'.
bool ReadFlagAttribute(const tinyxml2::XMLElement* element, const char* name, bool defaultValue);
