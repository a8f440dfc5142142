/*
 * Applies the options in a stream URL's query map to the session. ReadRtspUrlOptions looks up each
 * key and writes its value either into the URL itself or into the options record; small parsers
 * turn the text into flags, a port or a keep-alive method. A key that is present always
 * overwrites, even when its value cannot be parsed.
 */
#include "media/rtsp/RtspUrlOptions.h"

#include <cstdint>
#include <map>

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"

namespace
{

std::string FirstWord(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const std::size_t end = text.find_first_of(" \t", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Unsigned 16-bit decimal of five digits at most; 0 when unparsable.
uint16_t ParsePort16(const std::string& text)
{
    // The length test alone lets "70000" through; the upper bound refuses it, so the result is 0.
    static const SIntegerRules kRules{0, UINT16_MAX, nullptr, false, false};
    uint16_t port = 0;
    return text.size() <= 5 && ReadInteger(text, kRules, port) ? port : 0;
}

EKeepAliveMethod KeepAliveMethodFromName(const std::string& text)
{
    static const struct
    {
        const char* name;
        EKeepAliveMethod method;
    } kMethods[] = {{"GET_PARAMETER", EKeepAliveMethod::GetParameter},
                    {"SET_PARAMETER", EKeepAliveMethod::SetParameter},
                    {"OPTIONS", EKeepAliveMethod::Options},
                    {"None", EKeepAliveMethod::None},
                    {"Auto", EKeepAliveMethod::Auto}};
    const std::string word = FirstWord(text);
    for (const auto& m : kMethods)
        if (EqualsNoCase(word, m.name))
            return m.method;
    // An empty value also lands here, so "tunnel_alive=" gives Unmatched, while leaving the key
    // out keeps the method as it was.
    return EKeepAliveMethod::Unmatched;
}

}  // namespace

bool GetBoolUriParameter(const transport::ContentStreamFragmentUri& url, const std::string& key, bool& value)
{
    value = false;
    std::map<std::string, std::string>::const_iterator it = url.m_query.find(key);
    if (it == url.m_query.end())
        return false;
    // Any other value counts as false but the key still counts as present: "embed_port=0" switches
    // the option off.
    value = it->second == "1" || EqualsNoCase(it->second, "true");
    return true;
}

void ReadRtspUrlOptions(transport::ContentStreamFragmentUri& url, SRtspUrlOptions& options)
{
    // Shared by the lookups below, which reset it each time; it is used only after a lookup
    // returned true.
    bool flag = false;
    if (GetBoolUriParameter(url, "embed_port", flag))
        url.m_embedPort = flag;
    if (GetBoolUriParameter(url, "getparameter_override", flag))
        options.noVideoKeepAlive = flag;
    if (GetBoolUriParameter(url, "RR_override", flag))
        options.noReceiverReports = flag;
    std::map<std::string, std::string>::const_iterator alive = url.m_query.find("tunnel_alive");
    if (alive != url.m_query.end())
        options.keepAliveMethod = KeepAliveMethodFromName(alive->second);
    if (GetBoolUriParameter(url, "embed_credentials", flag))
        url.m_embedCredentials = flag;
    std::map<std::string, std::string>::const_iterator tunnelPort = url.m_query.find("tunnel_port");
    if (tunnelPort != url.m_query.end())
        url.m_tunnelPort = ParsePort16(tunnelPort->second);
}
