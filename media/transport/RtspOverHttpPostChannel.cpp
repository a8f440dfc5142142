/*
 * Streams queued Base64 texts as the body of a long-running HTTP POST and moves on to a new POST
 * once the byte budget of the current one is spent. Send fills the queue and starts or resumes the
 * upload; libcurl pulls the bytes through ReadBody into Read, which pauses the transfer when it
 * has nothing to give. A spent budget is signalled the other way: Read sets m_budgetSpent, then
 * m_drained, and calls the wake function, after which Service has to be called to swap POSTs.
 * Bytes already read stay in m_unconfirmed until Accepted, so that SeekBody can put them back in
 * the queue.
 */
#include "media/transport/RtspOverHttpPostChannel.h"

#include <cstring>

#include "foundation/http/IHttpChannel.h"
#include "foundation/http/RequestBody.h"
#include "media/transport/TunnelHttpHead.h"

namespace ipcam
{

CRtspOverHttpPostChannel::CRtspOverHttpPostChannel(const std::string& url, const SHttpCredentials& credentials,
                                                   int authMode, HeaderLineHandler headerHandler, Setup setup,
                                                   EndHandler end, WakeFunction wake, IHttpChannel* channel)
    : m_url(url),
      m_channel(channel != nullptr ? channel : CreateHttpChannel("CurlContinuousEx", credentials, authMode, "")),
      m_headerHandler(std::move(headerHandler)),
      m_setup(std::move(setup)),
      m_endHandler(std::move(end)),
      m_wake(std::move(wake))
{
    m_channel->WatchConnection();
}

CRtspOverHttpPostChannel::~CRtspOverHttpPostChannel()
{
    m_alive.End();
    try
    {
        m_channel->Cancel();
    }
    catch (...)
    {
    }
    m_setup = nullptr;
    m_headerHandler = nullptr;
    // The channel's request uses the post data, so the channel goes before m_postData is released.
    delete m_channel;
    m_postData.reset();
}

std::size_t CRtspOverHttpPostChannel::QueuedBytes() const
{
    std::size_t n = 0;
    for (const std::string& text : m_queue)
        n += text.size();
    // m_offset counts the bytes of the front text already read; it is 0 whenever the queue is
    // empty, so this cannot wrap.
    return n - m_offset;
}

// The lower non-zero value wins: 32767 with renewAt 0 gives 32764, and 0 with renewAt 1000 gives
// 1000. Two zeros leave the POST unlimited.
void CRtspOverHttpPostChannel::SetBodyLimit(uint32_t declaredLength, uint32_t renewAt)
{
    uint32_t budget = declaredLength;
    if (renewAt != 0 && (budget == 0 || renewAt < budget))
        budget = renewAt;
    // Whole Base64 groups only: a POST never ends inside a group.
    m_budget = budget & ~3u;
    // A budget of 1 to 3 rounds to 0, which would mean no limit, so one group is the minimum.
    if (budget != 0 && m_budget == 0)
        m_budget = 4;
}

// An empty text queues nothing but still starts the first POST or resumes a paused one.
void CRtspOverHttpPostChannel::Send(const std::string& text)
{
    if (!text.empty())
        m_queue.push_back(text);
    if (!m_started)
    {
        StartPost();
        return;
    }
    m_channel->Resume();
}

// The queue and m_offset are left alone, so a text cut by the last POST goes on where it stopped.
// The budget is cleared before StartRequest because the setup sets it again through SetBodyLimit.
void CRtspOverHttpPostChannel::StartPost()
{
    m_started = true;
    m_ended = false;
    m_sentOnPost = 0;
    m_budget = 0;
    m_budgetSpent = false;
    m_drained = false;
    m_accepted = false;
    m_unconfirmed.clear();
    ++m_postsStarted;
    m_postData = m_channel->CreatePostData();
    m_postData->SetReadCallback(&CRtspOverHttpPostChannel::ReadBody, this);
    m_postData->SetSeekCallback(&CRtspOverHttpPostChannel::SeekBody, this);
    const boost::shared_ptr<IPostData> post = m_postData;
    m_channel->StartRequest(
        m_url, kConnectTimeoutSeconds, 0,
        [this, post](CURL* handle) {
            if (m_setup)
                m_setup(handle, post);
            SetupStreamedPost(handle, post);
        },
        [this](const char* line, unsigned length) {
            // A final 2xx head: the camera took the POST.
            if (IsStatusLine(line, length))
            {
                // Other codes, such as a 401, leave m_unconfirmed in place for the repeat.
                const ResponseStatus status(line, length);
                if (status.code >= 200 && status.code < 300)
                    Accepted();
            }
            if (m_headerHandler)
                m_headerHandler(line, length);
        },
        m_alive.Guard([this](const char*, unsigned) {
            // The response body is not used; the call at the end of a
            // transfer that ended well reports the end.
            if (m_channel->IsCompleting())
            {
                // State is settled first, so the end handler already sees HasEnded true and
                // nothing queued.
                m_ended = true;
                m_queue.clear();
                m_offset = 0;
                if (m_endHandler)
                    m_endHandler(0, "tunnel POST ended");
            }
            return false;
        }),
        [this](unsigned short code, const char* text, unsigned length) { return OnError(code, text, length); });
}

void CRtspOverHttpPostChannel::Accepted()
{
    m_accepted = true;
    m_unconfirmed.clear();
    m_unconfirmed.shrink_to_fit();
}

void CRtspOverHttpPostChannel::RequestService()
{
    if (m_wake)
        m_wake();
}

void CRtspOverHttpPostChannel::Service()
{
    if (!m_started || m_ended || !m_budgetSpent || !m_drained)
        return;
    // Every byte of the old POST is in its socket: close it, then the next
    // POST carries what waits.
    m_channel->Cancel();
    StartPost();
}

bool CRtspOverHttpPostChannel::PeerClosed(std::string& why) const
{
    if (!m_started || m_ended || !m_channel->PeerClosed(why))
        return false;
    why = "tunnel POST: " + why;
    return true;
}

// Copies from one text per call, and its byte count is never 0, which libcurl would take as the
// end of the body.
size_t CRtspOverHttpPostChannel::Read(char* buffer, size_t wanted)
{
    if (m_budgetSpent)
    {
        // libcurl asks again: the budget's last bytes left its buffer.
        if (!m_drained)
        {
            m_drained = true;
            RequestService();
        }
        return m_channel->GetReadPauseCode();
    }
    if (m_queue.empty())
        return m_channel->GetReadPauseCode();
    const std::string& front = m_queue.front();
    // A text starts on a POST that has room for all of it: cameras parse
    // each POST's stream on its own. Only a text longer than a whole budget
    // is cut.
    if (m_budget != 0 && m_offset == 0 && m_sentOnPost != 0 && front.size() > m_budget - m_sentOnPost)
    {
        // With a budget of 1000, 900 sent and a text of 200, only 100 are left, so the text waits.
        // The repeated call finds the flag set, marks the POST drained and pauses.
        m_budgetSpent = true;
        return Read(buffer, wanted);
    }
    size_t n = front.size() - m_offset;
    if (n > wanted)
        n = wanted;
    // A text of 2500 on a budget of 1000 goes out as 1000, 1000 and 500 on three POSTs.
    if (m_budget != 0 && n > m_budget - m_sentOnPost)
        n = m_budget - m_sentOnPost;
    std::memcpy(buffer, front.data() + m_offset, n);
    if (!m_accepted)
    {
        if (m_unconfirmed.size() + n > kMaxReplayBytes)
            Accepted();  // too much to keep: a rewind now fails the POST
        else
            m_unconfirmed.append(front.data() + m_offset, n);
    }
    m_offset += static_cast<uint32_t>(n);
    m_sentOnPost += static_cast<uint32_t>(n);
    if (m_offset >= front.size())
    {
        m_queue.pop_front();
        m_offset = 0;
    }
    if (m_budget != 0 && m_sentOnPost >= m_budget)
        m_budgetSpent = true;
    return n;
}

size_t CRtspOverHttpPostChannel::ReadBody(char* buffer, size_t size, size_t count, void* self)
{
    CRtspOverHttpPostChannel* post = static_cast<CRtspOverHttpPostChannel*>(self);
    if (post == nullptr || buffer == nullptr)
        return CURL_READFUNC_ABORT;
    size_t wanted = size * count;
    if (size != 0 && wanted / size != count)
        wanted = CURL_MAX_WRITE_SIZE;
    if (wanted == 0)
        return 0;
    return post->Read(buffer, wanted);
}

int CRtspOverHttpPostChannel::SeekBody(void* self, curl_off_t offset, int origin)
{
    CRtspOverHttpPostChannel* post = static_cast<CRtspOverHttpPostChannel*>(self);
    if (post == nullptr || origin != SEEK_SET || offset != 0)
        return CURL_SEEKFUNC_CANTSEEK;
    if (post->m_sentOnPost == 0)
        return CURL_SEEKFUNC_OK;
    if (post->m_accepted)
        return CURL_SEEKFUNC_CANTSEEK;
    // The request goes out again: so do its bytes, ahead of what waits.
    if (!post->m_queue.empty() && post->m_offset != 0)
    {
        // With 40 of 100 bytes read, those 40 also end m_unconfirmed; cutting them here keeps them
        // from going out twice.
        post->m_queue.front().erase(0, post->m_offset);
        post->m_offset = 0;
    }
    post->m_queue.push_front(post->m_unconfirmed);
    // Read collects the replayed bytes afresh, so a second rewind works too.
    post->m_unconfirmed.clear();
    post->m_sentOnPost = 0;
    post->m_budgetSpent = false;
    post->m_drained = false;
    return CURL_SEEKFUNC_OK;
}

bool CRtspOverHttpPostChannel::OnError(uint16_t code, const char* text, uint32_t length)
{
    m_ended = true;
    m_queue.clear();
    m_offset = 0;
    // The text may lack a terminator, so length bounds the search for one.
    if (m_endHandler)
        m_endHandler(code, text != nullptr ? std::string(text, strnlen(text, length)) : std::string());
    return false;
}

} // namespace ipcam
