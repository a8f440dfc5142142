/*
 * Converts stream URLs to address parts and transport options, and back to text. ParseUrl cuts at
 * the first '#': the front goes to ParseStreamAddress, the rest to ParseQuery, which fills m_query
 * and takes the transport type and tunnel port from it. Compose builds the text for all three
 * string forms, and its port rule depends on the transport type.
 */
#include "media/transport/QvContentStreamUri.h"

#include "foundation/util/StringUtil.h"

namespace transport
{

// Unlike AssignSchemeName, this yields a name for every type: one without its own case,
// TransportNone included, gives "rtsphs".
const char* QvContentStreamUri::GetSchemeName(const ETransportType& type) const
{
    switch (type)
    {
    case TransportRtsp: return "rtsp";
    case TransportRtspUdp: return "rtspu";
    case TransportRtspTcp: return "rtspt";
    case TransportHttp: return "http";
    case TransportRtspHttp: return "rtsph";
    default: return "rtsphs";
    }
}

// Matches lower case only, so ParseQuery lowers the value first. "udp" and "tcp" are accepted too,
// but GetSchemeName writes them back as "rtspu" and "rtspt".
ETransportType QvContentStreamUri::SchemeFromName(const std::string& name)
{
    if (name == "rtsp")
        return TransportRtsp;
    if (name == "rtspu" || name == "udp")
        return TransportRtspUdp;
    if (name == "rtspt" || name == "tcp")
        return TransportRtspTcp;
    if (name == "rtsph")
        return TransportRtspHttp;
    if (name == "rtsphs")
        return TransportRtspHttps;
    if (name == "http")
        return TransportHttp;
    return TransportNone;
}

void QvContentStreamUri::AssignSchemeName(ETransportType type, std::string& out)
{
    switch (type)
    {
    case TransportRtsp: out = "rtsp"; break;
    case TransportRtspUdp: out = "rtspu"; break;
    case TransportRtspTcp: out = "rtspt"; break;
    case TransportHttp: out = "http"; break;
    case TransportRtspHttp: out = "rtsph"; break;
    case TransportRtspHttps: out = "rtsphs"; break;
    default: break;
    }
}

// A tunnel port beats the caller's port: with m_tunnelPort 8080 and port 554 the result is 8080.
// Zero means unset in both.
uint16_t QvContentStreamUri::GetDefaultPort(uint16_t port) const
{
    if (m_tunnelPort != 0)
        return m_tunnelPort;
    if (port != 0)
        return port;
    return IsSecure() ? 443 : 80;
}

void QvContentStreamUri::Clear()
{
    ContentStreamUri::Clear();
    m_embedPort = false;
    m_tunnelPort = 0;
}

std::string QvContentStreamUri::Compose(bool withTunnelPort, bool maskedCredentials) const
{
    std::string text = m_scheme + "://";
    if (maskedCredentials && m_embedCredentials && !m_user.empty())
        text += m_user + ":***@";
    text += m_host;
    // Without a tunnel, ports 554 and 80 and an empty port are left out, "8554" gives ":8554", and
    // "0" gives ":554" only if m_embedPort is set. With a tunnel, m_port is not written.
    if (!IsTunnelled())
    {
        if (m_port == "0")
        {
            if (m_embedPort)
                text += ":554";
        }
        else if (m_port != "554" && m_port != "80" && !m_port.empty())
        {
            text += ":" + m_port;
        }
    }
    else if (withTunnelPort && m_embedPort)
    {
        text += m_tunnelPort == 0 ? std::string(":554") : ":" + std::to_string(m_tunnelPort);
    }
    if (!m_path.empty())
        text += "/" + m_path;
    return text;
}

std::string QvContentStreamUri::ToString() const
{
    return Compose(true, false);
}

std::string QvContentStreamUri::ToLogString() const
{
    return Compose(true, true);
}

int ContentStreamFragmentUri::ParseUrl(const std::string& url)
{
    const std::size_t hash = url.find('#');
    if (hash == std::string::npos)
    {
        m_query.clear();
        return ParseStreamAddress(url);
    }
    const int result = ParseStreamAddress(url.substr(0, hash));
    if (result != 0)
        return result;
    return ParseQuery(url.substr(hash + 1));
}

int ContentStreamFragmentUri::ParseQuery(const std::string& text)
{
    m_query.clear();
    std::size_t start = 0;
    while (start <= text.size())
    {
        // Cutting at either character turns the "&#" separator into an empty piece, which has no
        // '=' and is dropped below.
        std::size_t end = text.find_first_of("&#", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        // Exactly one '=' is required: "a=b=c" is skipped without an error. A repeated key keeps
        // its last value.
        if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos)
        {
            const std::string key = piece.substr(0, eq);
            const std::string value = piece.substr(eq + 1);
            m_query[key] = value;
            const std::string lowerKey = ToLowerAscii(key);
            if (lowerKey == "transport")
            {
                // An unknown name stores TransportNone, yet the transport still counts as given.
                m_transportType = SchemeFromName(ToLowerAscii(value));
                m_transportGiven = true;
            }
            else if (lowerKey == "tunnelport")
            {
                uint32_t port = 0;  // leading digits, low 16 bits kept
                for (char c : value)
                {
                    if (c < '0' || c > '9')
                        break;
                    // Masking at each digit keeps the sum below 655360, so it cannot overflow;
                    // "70000" ends as 4464.
                    port = (port * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
                }
                m_tunnelPort = static_cast<uint16_t>(port);
            }
        }
        start = end + 1;
    }
    return 0;
}

std::string ContentStreamFragmentUri::ToFragmentString() const
{
    // The tunnel port stays out of the address and appears only if m_query holds it. Pairs come
    // out in key order, not as parsed.
    std::string text = Compose(false, false);
    bool first = true;
    for (const auto& option : m_query)
    {
        text += first ? "#" : "&#";
        text += option.first + "=" + option.second;
        first = false;
    }
    return text;
}

bool ContentStreamFragmentUri::GetQueryPair(uint32_t index, std::string& key, std::string& value) const
{
    // The index follows the map's key order, so adding a key can shift later pairs. Out of range
    // leaves key and value untouched.
    if (index >= m_query.size())
        return false;
    auto it = m_query.begin();
    std::advance(it, index);
    key = it->first;
    value = it->second;
    return true;
}

} // namespace transport
