#pragma once
// How the module reaches a camera over HTTP: the configured address (scheme
// mode, host, port, options after a '#'), a base-URL endpoint and the
// credentials given to every HTTP channel of the camera.

#include "foundation/util/OptionMap.h"

#include <cstdint>
#include <ostream>
#include <string>

struct SHttpCredentials
{
    SHttpCredentials() {}
    SHttpCredentials(const std::string& username, const std::string& password);

    bool operator==(const SHttpCredentials& other) const;
    bool operator!=(const SHttpCredentials& other) const { return !(*this == other); }

    std::string username;
    std::string password; // never written to a log line
};

// Port mode 2: the scheme's default port; no port is printed.
enum { kPortModeSchemeDefault = 2 };

struct SHttpEndpoint
{
    // Port mode 0.
    SHttpEndpoint(const std::string& host, int32_t secure, unsigned port);
    // secure when httpConfig is not 1; with portMode 2 the port becomes 80
    // (httpConfig 1) or 443, otherwise the given port.
    SHttpEndpoint(const std::string& host, int httpConfig, int portMode, unsigned port);

    // "http://host:port/" or "https://host/" (see operator<<).
    std::string ToUrl() const;

    int32_t secure;
    int32_t portMode;
    std::string host;
    uint16_t port;
};

// The base URL: "https://" when secure, else "http://"; the host; ":" and the
// port in decimal unless the port mode is 2 or the port is 0; then "/". The
// number is written without the stream's locale.
std::ostream& operator<<(std::ostream& out, const SHttpEndpoint& endpoint);

// HttpConfig values.
enum EHttpConfig
{
    kHttpConfigHttpOnly = 1,
    kHttpConfigHttpsFirst = 2, // HTTPS, switching to HTTP on connection errors until one succeeds
    kHttpConfigHttpsOnly = 3   // and any other value
};

// Bits of SDeviceAddress::ChangeMask.
enum EAddressChange
{
    kAddressChangeHttpConfig = 0x1,
    kAddressChangeHost = 0x10,
    kAddressChangePort = 0x100,
    kAddressChangeOptions = 0x1000
};

// Whether text can stand as the host of a camera URL: not empty, and none
// of the characters that would end the host or change what it names (space
// and control characters, '/', '\\', '?', '#', '@').
bool IsHostText(const std::string& text);

struct SDeviceAddress
{
    // Options restricted to the given definitions (see OptionMap).
    SDeviceAddress(int httpConfig, const std::string& host, unsigned port,
                   const char* const* definitions, int count);
    // The single definition "transport:udp,tcp".
    SDeviceAddress(int httpConfig, const std::string& host, unsigned port);

    // HttpConfig, port, host and option text all equal.
    bool operator==(const SDeviceAddress& other) const;
    bool operator!=(const SDeviceAddress& other) const { return !(*this == other); }

    // EAddressChange bits that differ between the two (0 when equal).
    static unsigned ChangeMask(const SDeviceAddress& oldAddress, const SDeviceAddress& newAddress);

    // ParseOptions of text into the options (its result code).
    int ParseOptionText(const std::string& text);
    // JoinOptions of the options: "" or "#key=value..." to append to the host.
    std::string OptionText() const;

    int32_t httpConfig;
    std::string host;
    uint16_t port;
    OptionMap options;
};
