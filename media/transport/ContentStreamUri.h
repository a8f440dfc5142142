#pragma once
// Base of the stream URL: the parts of an RTSP stream address and the
// transport kind, as the RTSP transports read them. Our own stand-in for
// the transport library's URL class.

#include <cstdint>
#include <string>

namespace transport
{

// Transport kind of a stream URL.
enum ETransportType : uint32_t
{
    TransportNone = 0,
    TransportRtsp = 1,
    TransportRtspUdp = 2,
    TransportRtspTcp = 3,
    TransportHttp = 4,
    TransportUnnamed5 = 5,
    TransportRtspHttp = 6,
    TransportRtspHttps = 7,
};

class ContentStreamUri
{
public:
    ContentStreamUri() { ContentStreamUri::Clear(); }
    virtual ~ContentStreamUri() = default;

    virtual const char* GetSchemeName(const ETransportType& type) const = 0;
    virtual ETransportType GetSchemeCode(const std::string& name) const = 0;
    virtual std::string ToString() const = 0;
    virtual bool IsTransportGiven() const { return m_transportGiven; }
    virtual bool IsSecure() const { return false; }
    virtual bool IsTunnelled() const { return false; }
    virtual bool IsStreamOriented() const { return false; }
    // Empties the address parts; the transport kind and flag stay.
    virtual void Clear();

    // Splits "scheme://[user[:password]@]host[:port][/path]" into the text
    // fields. 0 on success; -1 (fields cleared) when the text has no scheme
    // or host, or its port is not a number from 0 to 65535.
    int ParseStreamAddress(const std::string& url);

    std::string m_scheme;
    std::string m_host;
    std::string m_user;
    std::string m_password;
    std::string m_port;
    std::string m_path;
    uint16_t m_numericPort = 0;
    ETransportType m_transportType = TransportNone;
    bool m_transportGiven = false;
};

} // namespace transport
