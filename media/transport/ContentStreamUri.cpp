#include "media/transport/ContentStreamUri.h"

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
    uint32_t numeric = 0;
    if (port.size() > 5)
        return -1;
    for (char c : port)
    {
        if (c < '0' || c > '9')
            return -1;
        numeric = numeric * 10 + static_cast<uint32_t>(c - '0');
    }
    if (numeric > 65535)
        return -1;
    m_scheme = url.substr(0, schemeEnd);
    m_host = host;
    m_user = user;
    m_password = password;
    m_port = port;
    m_numericPort = static_cast<uint16_t>(numeric);
    m_path = authorityEnd < url.size() ? url.substr(authorityEnd + 1) : std::string();
    return 0;
}

} // namespace transport
