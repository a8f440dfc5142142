/*
 * Splits a stream address into scheme, credentials, host, port and path by searching for its
 * separators. The parts are collected in locals and stored only after every check has passed, so a
 * failed parse (-1) leaves the object cleared, without values of the previous address.
 */
#include "media/transport/ContentStreamUri.h"

#include "foundation/util/IntegerText.h"

namespace transport
{

void ContentStreamUri::Clear()
{
    m_scheme.clear();
    m_host.clear();
    m_user.clear();
    m_password.clear();
    m_port.clear();
    m_path.clear();
    m_numericPort = 0;
}

int ContentStreamUri::ParseStreamAddress(const std::string& url)
{
    Clear();
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return -1;
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find('/', authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = url.size();
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    std::string user;
    std::string password;
    // The last '@' ends the credentials and the first ':' splits them, so "user:p@ss:1@cam" gives
    // user "user", password "p@ss:1" and host "cam".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        const std::string credentials = authority.substr(0, at);
        const std::size_t colon = credentials.find(':');
        user = credentials.substr(0, colon);
        if (colon != std::string::npos)
            password = credentials.substr(colon + 1);
        authority.erase(0, at + 1);
    }
    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority[0] == '[')
    {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return -1;
        // The brackets stay part of the host, and colons inside them are not taken for the port:
        // "[::1]:554" gives "[::1]" and "554".
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size())
        {
            if (authority[close + 1] != ':')
                return -1;
            port = authority.substr(close + 2);
        }
    }
    else
    {
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string::npos)
        {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty() || host == "[]")
        return -1;
    // No port is 0; a port is whole digits, five at most, naming 0 to 65535.
    static const SIntegerRules kPortRules{0, 65535, nullptr, false, false};
    uint16_t numeric = 0;
    // The length limit also refuses zero-padded text such as "000554"; "cam:" with nothing after
    // the colon passes as no port.
    if (!port.empty() && (port.size() > 5 || !ReadInteger(port, kPortRules, numeric)))
        return -1;
    m_scheme = url.substr(0, schemeEnd);
    m_host = host;
    m_user = user;
    m_password = password;
    m_port = port;
    m_numericPort = numeric;
    m_path = authorityEnd < url.size() ? url.substr(authorityEnd + 1) : std::string();
    return 0;
}

} // namespace transport
