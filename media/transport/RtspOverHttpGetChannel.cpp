#include "media/transport/RtspOverHttpGetChannel.h"

#include "foundation/http/IHttpChannel.h"

namespace ipcam
{

CRtspOverHttpGetChannel::CRtspOverHttpGetChannel(const std::string& url, HeadHandler head, DataHandler data,
                                                 Setup setup, IHttpChannel* channel, StatusCallback status,
                                                 EndHandler end)
    : m_channel(channel),
      m_statusCallback(std::move(status)),
      m_headHandler(std::move(head)),
      m_dataHandler(std::move(data)),
      m_setup(std::move(setup)),
      m_endHandler(std::move(end)),
      m_url(url)
{
}

CRtspOverHttpGetChannel::~CRtspOverHttpGetChannel()
{
    // Nothing may leave a destructor: the report is only made when a
    // callback exists, and whatever it raises stays here.
    try
    {
        Cancel();
        if (m_statusCallback)
            m_statusCallback(0, "closed", 6);
    }
    catch (...)
    {
    }
}

void CRtspOverHttpGetChannel::Start(const std::string& url)
{
    if (!url.empty())
        m_url = url;
    if (m_channel == nullptr)
        return;
    const Setup setup = m_setup;
    m_channel->StartRequest(
        m_url, kConnectTimeoutSeconds, 0,
        [setup](CURL* handle) {
            if (setup)
                setup(handle);
        },
        [this](const char* line, unsigned length) { OnHeaderLine(line, length); },
        [this](const char* data, unsigned length) { return OnData(data, length); },
        [this](unsigned short code, const char* text, unsigned length) { return OnError(code, text, length); });
}

void CRtspOverHttpGetChannel::Cancel()
{
    if (m_channel != nullptr)
        m_channel->Cancel();
}

bool CRtspOverHttpGetChannel::OnHeaderLine(const char* line, uint32_t length)
{
    if (line == nullptr)
        return false;
    if (IsStatusLine(line, length))
    {
        m_headers.clear();
        m_challenges.clear();
        m_status = ResponseStatus(line, length);
        return false;
    }
    std::string name;
    std::string value;
    if (SplitHeaderLine(line, length, name, value))
    {
        if (EqualsNoCase(name, "WWW-Authenticate"))
        {
            for (const std::string& scheme : ChallengeSchemes(value))
                m_challenges.push_back(scheme);
        }
        m_headers.insert(std::make_pair(name, value));
    }
    if (length <= 2)
        return m_headHandler ? m_headHandler(m_status, m_headers) : false;
    return false;
}

bool CRtspOverHttpGetChannel::OnData(const char* data, uint32_t length)
{
    // The continuous channel marks the end of a transfer that ended well by
    // one more call (its terminating zero byte): that is no body.
    if (m_channel != nullptr && m_channel->IsCompleting())
    {
        if (m_endHandler)
            m_endHandler(0);
        return false;
    }
    return m_dataHandler ? m_dataHandler(data, length) : false;
}

bool CRtspOverHttpGetChannel::OnError(uint16_t code, const char* text, uint32_t length)
{
    if (code < 200)
    {
        if (m_statusCallback)
            m_statusCallback(code, text != nullptr ? text : "", text != nullptr ? length : 0);
        return false;
    }
    // An HTTP status: the head handler has seen it; only the end is news.
    if (m_endHandler)
        m_endHandler(code);
    return false;
}

} // namespace ipcam
