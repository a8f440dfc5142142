/*
 * Turns request bodies and header lines into libcurl options. The setters store the data in body
 * objects, a setup function points the easy handle at them, and libcurl then pulls the bytes
 * through Read or the caller's callback during the transfer. Options stay on a handle between
 * requests, so the setups also reset what a request of another method may have left. The handle
 * holds bare pointers into the body objects, which must not be changed or freed while a transfer
 * uses them.
 */
#include "foundation/http/RequestBody.h"

#include <cstring>

namespace ipcam
{

bool CCurlHeaderList::Replace(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return true;
    curl_slist* fresh = nullptr;
    for (const std::string& line : lines)
    {
        // On failure curl_slist_append returns null and leaves the list built so far alone, so
        // fresh must still be freed here.
        curl_slist* next = curl_slist_append(fresh, line.c_str());
        if (!next)
        {
            curl_slist_free_all(fresh);
            return false;
        }
        fresh = next;
    }
    // The old list goes only once the new one is complete. A handle that was given the old pointer
    // needs Apply or a setup again before its next request.
    curl_slist_free_all(m_list);
    m_list = fresh;
    return true;
}

void CCurlPutData::SetBody(const std::string& body)
{
    m_body = body;
}

void CCurlPutData::SetHeaders(const std::vector<std::string>& lines)
{
    m_headers.Replace(lines);
}

// Copies from m_position onwards and advances it, so successive calls walk through the body. With
// 10 bytes and room for 4, the calls return 4, 4, 2 and then 0, which libcurl takes as the end.
size_t CCurlPutData::Read(char* buffer, size_t size, size_t count, void* self)
{
    CCurlPutData* put = static_cast<CCurlPutData*>(self);
    if (!put || !buffer)
        return 0;
    const size_t length = put->m_body.size();
    if (put->m_position >= length)
        return 0;
    size_t wanted = size * count;
    if (size != 0 && wanted / size != count)
        wanted = length; // overflow: take what is left
    size_t n = length - put->m_position;
    if (wanted < n)
        n = wanted;
    std::memcpy(buffer, put->m_body.data() + put->m_position, n);
    put->m_position += static_cast<uint32_t>(n);
    return n;
}

// Moves the position Read continues from. For a 10-byte body, SEEK_END with -3 gives 7; a target
// of 11 or below 0 fails and leaves the position unchanged.
int CCurlPutData::Seek(void* self, curl_off_t offset, int origin)
{
    CCurlPutData* put = static_cast<CCurlPutData*>(self);
    if (!put)
        return CURL_SEEKFUNC_FAIL;
    curl_off_t base = 0;
    if (origin == SEEK_CUR)
        base = put->m_position;
    else if (origin == SEEK_END)
        base = static_cast<curl_off_t>(put->m_body.size());
    else if (origin != SEEK_SET)
        return CURL_SEEKFUNC_FAIL;
    const curl_off_t target = base + offset;
    // The size itself is a valid target: the next Read then reports the end of the body.
    if (target < 0 || target > static_cast<curl_off_t>(put->m_body.size()))
        return CURL_SEEKFUNC_FAIL;
    put->m_position = static_cast<uint32_t>(target);
    return CURL_SEEKFUNC_OK;
}

void CCurlPostData::SetHeaders(const std::vector<std::string>& lines, uint32_t declaredSize)
{
    m_lines = lines;
    m_headers.Replace(lines);
    m_declaredSize = declaredSize;
}

void CCurlPostData::SetReadCallback(CurlReadFunction read, void* userData)
{
    m_read = read;
    m_userData = userData;
}

void CCurlPostData::SetSeekCallback(CurlSeekFunction seek, void* userData)
{
    m_seek = seek;
    m_userData = userData;
}

CCurlHttpHeaders::CCurlHttpHeaders(const boost::function<CURL*()>& handleSource,
                                   const std::vector<std::string>& lines)
    : m_handleSource(handleSource)
{
    m_headers.Replace(lines);
}

void CCurlHttpHeaders::Apply()
{
    // The handle is asked for at each call rather than stored, so the one current at that moment
    // gets the list. A null handle is skipped, and an empty list clears the option.
    CURL* handle = m_handleSource();
    if (handle)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_headers.Get());
}

void SetupGetRequest(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    // Removes a method word such as DELETE set by an earlier request, which would otherwise
    // replace GET.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
}

void SetupDeleteRequest(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 0L);
    // Replaces only the method word in the request line; SetupGetRequest and the body setups clear
    // it again.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
}

void SetupPutRequest(CURL* handle, const boost::shared_ptr<IPutData>& put)
{
    // A null pointer or another IPutData implementation leaves the handle untouched, since the
    // options below need the concrete object.
    CCurlPutData* data = dynamic_cast<CCurlPutData*>(put.get());
    if (!data)
        return;
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    // Announces the length up front; Read delivers the same body, so it must not change between
    // here and the end of the transfer.
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data->Body().size()));
    curl_easy_setopt(handle, CURLOPT_READDATA, data);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &CCurlPutData::Read);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, data);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &CCurlPutData::Seek);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, data->HeaderList());
}

void SetupPostRequest(CURL* handle, const boost::shared_ptr<SPostHeadersAndBody>& post)
{
    if (!post)
        return;
    // A PUT or DELETE earlier on this handle must not turn the POST into one.
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    // The explicit size lets a body with NUL bytes go out whole; without it libcurl would measure
    // the text with strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
    // libcurl does not copy this text, so post must live until the transfer ends. Setting the
    // fields also selects the POST method.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post->body.c_str());
    // Apply works on the handle of the channel that made the headers object, so that must be the
    // handle being set up here.
    if (post->headers)
        post->headers->Apply();
    else
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
}

void SetupStreamedPostRequest(CURL* handle, const boost::shared_ptr<IPostData>& post)
{
    // Checked here as well as in SetupStreamedPost, so an unsuitable object does not leave the
    // handle half set up for an upload.
    if (!dynamic_cast<CCurlPostData*>(post.get()))
        return;
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    SetupStreamedPost(handle, post);
}

// Touches neither CURLOPT_UPLOAD nor CURLOPT_CUSTOMREQUEST; SetupStreamedPostRequest sets those
// before calling it.
void SetupStreamedPost(CURL* handle, const boost::shared_ptr<IPostData>& post)
{
    CCurlPostData* data = dynamic_cast<CCurlPostData*>(post.get());
    if (!data)
        return;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // A text POST earlier on this handle left its fields (and their size) in
    // place; libcurl would send those instead of reading, past their end when
    // the declared size is larger.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    // The read and seek callbacks get the same user data pointer, so one object has to serve both.
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, data->ReadFunction());
    curl_easy_setopt(handle, CURLOPT_READDATA, data->UserData());
    if (data->SeekFunction())
    {
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, data->SeekFunction());
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, data->UserData());
    }
    // Size 0: unknown, libcurl chooses the framing (-1 also drops a size an
    // earlier request declared).
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     data->DeclaredSize() != 0 ? static_cast<curl_off_t>(data->DeclaredSize())
                                               : static_cast<curl_off_t>(-1));
    // The list belongs to the post object; a null list clears the header lines of an earlier
    // request.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, data->HeaderList());
}

} // namespace ipcam
