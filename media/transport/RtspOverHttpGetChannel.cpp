/*
 * Drives one GET and sorts what comes back. Start resets the per-transfer state and gives the
 * channel handlers that lead back here. OnHeaderLine builds the status and headers and sets
 * m_headSeen, which decides whether OnData passes body bytes on or gives them to TakeHeadless. A
 * transfer ends through OnData when the channel is completing, or through OnError.
 */
#include "media/transport/RtspOverHttpGetChannel.h"

#include "foundation/http/IHttpChannel.h"
#include "foundation/util/StringUtil.h"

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
        // The handlers given to the channel capture this, so the request is cancelled while the
        // members still exist. The channel must still be alive here.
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
    // A leftover m_headSeen would let a head-less body through as data, and a leftover
    // m_headlessReported would suppress its report.
    m_headSeen = false;
    m_headless.clear();
    m_headlessReported = false;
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
    // A transfer can carry several heads, such as a 401 and then a 200; each status line drops the
    // previous head's headers and challenges.
    if (IsStatusLine(line, length))
    {
        m_headSeen = true;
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
    // A blank line, "\r\n" or "\n", ends the head, so the head handler runs once for each head.
    if (length <= 2)
        return m_headHandler ? m_headHandler(m_status, m_headers) : false;
    return false;
}

bool CRtspOverHttpGetChannel::OnData(const char* data, uint32_t length)
{
    // The continuous channel marks the end of a transfer that ended well by
    // one more call (its terminating zero byte): that is no body.
    const bool completing = m_channel != nullptr && m_channel->IsCompleting();
    // On completion the length is passed as 0 to keep the terminating byte out of the text, while
    // the ended flag still forces out a partial line. This comes before the end handler, so a
    // refusal is reported first.
    if (!m_headSeen)
        TakeHeadless(data, completing ? 0 : length, completing);
    if (completing)
    {
        if (m_endHandler)
            m_endHandler(0);
        return false;
    }
    if (!m_headSeen)
        return false;
    return m_dataHandler ? m_dataHandler(data, length) : false;
}

void CRtspOverHttpGetChannel::TakeHeadless(const char* data, uint32_t length, bool ended)
{
    if (m_headlessReported)
        return;
    bool whole = false;
    for (uint32_t i = 0; data != nullptr && i < length && !whole; ++i)
    {
        const char c = data[i];
        // Line ends before the first character are skipped. m_headless keeps its text between
        // calls, so a line split over several pieces is joined; without a line end, the 201st
        // character completes it.
        if (c == '\r' || c == '\n')
            whole = !m_headless.empty();
        else if (m_headless.size() < kHeadlessLineMax)
            m_headless.push_back(c);
        else
            whole = true;
    }
    if (!whole && !ended)
        return;
    m_headlessReported = true;
    std::string text;
    if (m_headless.compare(0, 5, "RTSP/") == 0 || m_headless.compare(0, 5, "HTTP/") == 0)
    {
        // The server's status line, as it stands (control bytes blanked).
        for (char c : m_headless)
            text.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    else
    {
        text = "answer without an HTTP status line";
        if (!m_headless.empty())
            text += " (begins " + HexEncode(m_headless.substr(0, 16)) + ")";
    }
    if (m_statusCallback)
        m_statusCallback(CURLE_UNSUPPORTED_PROTOCOL, text.c_str(), static_cast<uint32_t>(text.size()));
}

bool CRtspOverHttpGetChannel::OnError(uint16_t code, const char* text, uint32_t length)
{
    // Codes below 200 are taken as transfer errors: 7 goes to the status callback, while 401 goes
    // to the end handler.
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
