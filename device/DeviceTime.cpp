// The camera's time, NTP server and health monitoring, set up at start-up
// and when the host's NTP setting changes.

#include "device/CDevice.h"

#include "device/DeviceEnvironment.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/util/StringUtil.h"

#include <boost/bind/bind.hpp>

#include <arpa/inet.h>

#include <cctype>
#include <string>
#include <vector>

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace
{

// EnableHealth sends this value as Health.Period.
const int kHealthPeriod = 60;

} // namespace

// ---------------------------------------------------------------------------
// Free helpers.

bool IsAcceptableNtpServer(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    // Address literals are tried first because the label scan below would refuse the colons of an
    // IPv6 address. The 16 bytes hold the larger of the two binary forms; only the return value of
    // inet_pton is used.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1)
        return true;
    // A host name: dot-separated labels of letters, digits and inner hyphens.
    size_t start = 0;
    // For "cam.local" the labels are [0,3) and [4,9), and the loop ends at the text's end. The <=
    // lets a trailing dot be seen: "cam." starts a last label at 4, which has length 0 and is
    // refused.
    while (start <= text.size())
    {
        size_t end = text.find('.', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        if (length == 0 || length > 63)
            return false;
        for (size_t k = start; k < end; ++k)
        {
            // std::isalnum is undefined for negative values, so a plain char with the high bit set
            // must be converted first.
            const unsigned char c = static_cast<unsigned char>(text[k]);
            if (!std::isalnum(c) && c != '-')
                return false;
        }
        if (text[start] == '-' || text[end - 1] == '-')
            return false;
        start = end + 1;
        if (end == text.size())
            break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Time, NTP and health.

std::string CDevice::WantedNtpServer(std::string& raw)
{
    // The camera's own setting wins; without one, the local address of the HTTP channel is used.
    // raw receives the plain text even when the check below refuses it, while the return value is
    // URL-encoded, or empty when nothing is to be sent.
    raw = GetCameraNtpSetting();
    if (raw.empty() && m_httpChannel)
        raw = m_httpChannel->GetLocalAddress();
    if (raw.empty())
        return std::string();
    if (!IsAcceptableNtpServer(raw))
    {
        LogFormat(LogWarning, "The NTP server '%s' is neither an IP address nor a host name; it is not sent.", raw.c_str());
        return std::string();
    }
    return UrlEncode(raw);
}

// The request name comes from the caller, so the log and queue can tell a host change from a
// correction after ReadTime. An empty wanted server queues nothing.
void CDevice::QueueNtpUpdate(const char* name)
{
    std::string raw;
    const std::string wanted = WantedNtpServer(raw);
    if (wanted.empty())
        return;
    QueueRequest(name, "Kalo/element.cgi?action=update&Time.NTP.Server=" + wanted + "&Time.NTP.Enabled=1",
                 boost::bind(&CDevice::CheckResponse, this, _1, _2, "SetNTPAddress"), 1);
}

void CDevice::ReadTime()
{
    QueueRequest("ReadTime", "Kalo/element.cgi?action=read&group=Time",
                 boost::bind(&CDevice::CheckNTPServer, this, _1, _2), 1);
}

// Handles the reply to ReadTime and queues an update only when the camera's settings differ.
bool CDevice::CheckNTPServer(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    std::string raw;
    // Only raw is needed here: the camera's value is compared with the plain text, not with the
    // URL-encoded return value.
    WantedNtpServer(raw);
    auto enabled = reply.find("Time.NTP.Enabled");
    auto server = reply.find("Time.NTP.Server");
    // Both keys must fit. A camera with the right server but NTP switched off gets the update too,
    // since that request sets both.
    if (enabled != reply.end() && enabled->second == "1" && server != reply.end() && server->second == raw)
    {
        LogFormat(::LogInfo, "device NTP Server matches server expectation: %s", raw.c_str());
        return false;
    }
    LogFormat(::LogInfo, "Setting device NTP server to %s", raw.c_str());
    QueueNtpUpdate("SetNTPServer");
    return false;
}

void CDevice::SetNTPAddress()
{
    // Comes before the enabled check, so the description is marked even when a disabled device
    // sends nothing.
    MarkDescriptionChanged();
    if (!m_enabled)
        return;
    QueueNtpUpdate("SetNTPAddress");
}

bool CDevice::EnableHealth(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // One error line in the reply ends the sequence here, and no update is queued. A reply without
    // errors leaves m_healthSupported as it was.
    if (!errors.empty())
    {
        m_healthSupported = false;
        LogFormat(::LogInfo, "Device does not support health monitoring.");
        return false;
    }
    QueueRequest("EnableHealth",
                 "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=" + std::to_string(kHealthPeriod),
                 boost::bind(&CDevice::EnableHealthRsp, this, _1, _2), 1);
    return false;
}

bool CDevice::EnableHealthRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    // The update can still be refused after the first reply was accepted, so support is withdrawn
    // here as well.
    if (!errors.empty())
    {
        m_healthSupported = false;
        LogFormat(::LogInfo, "Device does not support health monitoring.");
    }
    else
        LogFormat(::LogInfo, "Device supports health monitoring.");
    return false;
}
