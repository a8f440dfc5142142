/*
 * Holds the values that describe how a camera is reached: credentials, a base-URL endpoint and the
 * configured address with its options. An endpoint settles its scheme and port when constructed,
 * and the stream operator turns them into the URL that ToUrl returns. An address keeps its options
 * in an OptionMap and uses their joined text both for equality and for finding out what changed.
 */
#include "foundation/util/DeviceAddress.h"

#include <sstream>

SHttpCredentials::SHttpCredentials(const std::string& username_, const std::string& password_)
    : username(username_), password(password_)
{
}

bool SHttpCredentials::operator==(const SHttpCredentials& other) const
{
    return username == other.username && password == other.password;
}

SHttpEndpoint::SHttpEndpoint(const std::string& host_, int32_t secure_, unsigned port_)
    : secure(secure_), portMode(0), host(host_), port(static_cast<uint16_t>(port_))
{
}

// Any configuration other than HTTP only starts out secure, including the one that may switch to
// HTTP later.
SHttpEndpoint::SHttpEndpoint(const std::string& host_, int httpConfig, int portMode_, unsigned port_)
    : secure(httpConfig != kHttpConfigHttpOnly ? 1 : 0), portMode(portMode_), host(host_), port(0)
{
    // The port_ argument is ignored in this mode.
    if (portMode == kPortModeSchemeDefault)
        port = httpConfig == kHttpConfigHttpOnly ? 80 : 443;
    else
        port = static_cast<uint16_t>(port_);
}

std::string SHttpEndpoint::ToUrl() const
{
    std::ostringstream text;
    text << *this;
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const SHttpEndpoint& endpoint)
{
    out << (endpoint.secure != 0 ? "https://" : "http://") << endpoint.host;
    // std::to_string, not the stream: a stream's locale may group digits.
    if (endpoint.portMode != kPortModeSchemeDefault && endpoint.port != 0)
        out << ':' << std::to_string(endpoint.port);
    out << '/';
    return out;
}

namespace
{
// The delegating constructor below passes a count of 1, which must follow the number of entries
// here.
const char* const kDefaultAddressDefinitions[] = {"transport:udp,tcp"};
}

SDeviceAddress::SDeviceAddress(int httpConfig_, const std::string& host_, unsigned port_,
                               const char* const* definitions, int count)
    : httpConfig(httpConfig_), host(host_), port(static_cast<uint16_t>(port_)), options(definitions, count)
{
}

SDeviceAddress::SDeviceAddress(int httpConfig_, const std::string& host_, unsigned port_)
    : SDeviceAddress(httpConfig_, host_, port_, kDefaultAddressDefinitions, 1)
{
}

bool SDeviceAddress::operator==(const SDeviceAddress& other) const
{
    // The option texts are built only when the cheaper fields already match.
    return httpConfig == other.httpConfig && port == other.port && host == other.host &&
           OptionText() == other.OptionText();
}

unsigned SDeviceAddress::ChangeMask(const SDeviceAddress& oldAddress, const SDeviceAddress& newAddress)
{
    // Each field has its own bit, so a new host and port together give 0x110.
    unsigned mask = 0;
    if (oldAddress.httpConfig != newAddress.httpConfig)
        mask |= kAddressChangeHttpConfig;
    if (oldAddress.host != newAddress.host)
        mask |= kAddressChangeHost;
    if (oldAddress.port != newAddress.port)
        mask |= kAddressChangePort;
    if (oldAddress.OptionText() != newAddress.OptionText())
        mask |= kAddressChangeOptions;
    return mask;
}

bool IsHostText(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test against
        // 0x20; as unsigned they pass, so non-ASCII host text is accepted.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
            return false;
    }
    return true;
}

int SDeviceAddress::ParseOptionText(const std::string& text)
{
    return ParseOptions(options, text);
}

std::string SDeviceAddress::OptionText() const
{
    return JoinOptions(options);
}
