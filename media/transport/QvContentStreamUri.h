#pragma once
// The stream URL of an RTSP session: address parts, transport kind, tunnel
// port and whether the port is written into the URL text. Credentials are
// never written into the text (they travel in the Authorization header);
// ToLogString is the form for log lines.

#include <cstdint>
#include <map>
#include <string>

#include "media/transport/ContentStreamUri.h"

namespace transport
{

class QvContentStreamUri : public ContentStreamUri
{
public:
    QvContentStreamUri() = default;
    ~QvContentStreamUri() override = default;

    const char* GetSchemeName(const ETransportType& type) const override;
    ETransportType GetSchemeCode(const std::string& name) const override { return SchemeFromName(name); }
    std::string ToString() const override;
    bool IsTransportGiven() const override { return m_transportGiven; }
    bool IsSecure() const override { return m_transportType == TransportRtspHttps; }
    bool IsTunnelled() const override
    {
        return m_transportType == TransportRtspHttp || m_transportType == TransportRtspHttps;
    }
    bool IsStreamOriented() const override { return m_transportType == TransportRtspTcp || IsTunnelled(); }
    // The address parts, the embed-port flag and the tunnel port; the
    // embed-credentials flag stays.
    void Clear() override;

    // The URL text with the user name and the password masked.
    std::string ToLogString() const;

    static ETransportType SchemeFromName(const std::string& name);
    static void AssignSchemeName(ETransportType type, std::string& out);
    uint16_t GetDefaultPort(uint16_t port) const;

    uint16_t m_tunnelPort = 0;
    bool m_embedPort = false;
    bool m_embedCredentials = false;

protected:
    // scheme://[credentials]host[port][/path]; tunnel port and credentials
    // by choice.
    std::string Compose(bool withTunnelPort, bool maskedCredentials) const;
};

// The stream URL with options after '#': "url#key=value&#key=value".
class ContentStreamFragmentUri : public QvContentStreamUri
{
public:
    ~ContentStreamFragmentUri() override = default;

    int ParseUrl(const std::string& url);
    int ParseQuery(const std::string& text);
    std::string ToFragmentString() const;
    bool GetQueryPair(uint32_t index, std::string& key, std::string& value) const;

    std::map<std::string, std::string> m_query;
};

} // namespace transport
