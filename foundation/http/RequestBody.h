#pragma once
// Method, body and extra header lines of an HTTP request: the setups an HTTP
// channel runs on its easy handle at the start of a request, and the body and
// header objects a channel creates. libcurl reads bodies and header lists
// straight from these objects: they must outlive the transfer.

#include <curl/curl.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <stdint.h>
#include <string>
#include <vector>

namespace ipcam
{

class IPutData
{
public:
    virtual ~IPutData() {}
    virtual void SetBody(const std::string& body) = 0;
    // An empty vector keeps the previous list.
    virtual void SetHeaders(const std::vector<std::string>& lines) = 0;
};

typedef size_t (*CurlReadFunction)(char* buffer, size_t size, size_t count, void* userData);
typedef int (*CurlSeekFunction)(void* userData, curl_off_t offset, int origin);

class IPostData
{
public:
    virtual ~IPostData() {}
    // declaredSize 0: unknown (libcurl chooses the framing).
    virtual void SetHeaders(const std::vector<std::string>& lines, uint32_t declaredSize) = 0;
    // Both setters store the user data in one field: the last call decides.
    virtual void SetReadCallback(CurlReadFunction read, void* userData) = 0;
    virtual void SetSeekCallback(CurlSeekFunction seek, void* userData) = 0;
};

class IHttpHeaders
{
public:
    // Sets CURLOPT_HTTPHEADER on the owning channel's handle.
    virtual void Apply() = 0;
    virtual ~IHttpHeaders() {}
};

// Owned curl_slist.
class CCurlHeaderList
{
public:
    CCurlHeaderList() : m_list(nullptr) {}
    ~CCurlHeaderList() { curl_slist_free_all(m_list); }
    CCurlHeaderList(const CCurlHeaderList&) = delete;
    CCurlHeaderList& operator=(const CCurlHeaderList&) = delete;

    // Builds a new list from the lines and replaces the old one; an empty
    // vector keeps the old one. Returns false when libcurl ran out of memory
    // (the old list stays).
    bool Replace(const std::vector<std::string>& lines);
    curl_slist* Get() const { return m_list; }

private:
    curl_slist* m_list;
};

class CCurlPutData : public IPutData
{
public:
    CCurlPutData() : m_position(0) {}
    void SetBody(const std::string& body) override;
    void SetHeaders(const std::vector<std::string>& lines) override;

    const std::string& Body() const { return m_body; }
    curl_slist* HeaderList() const { return m_headers.Get(); }

    // CURLOPT_READFUNCTION / CURLOPT_SEEKFUNCTION with the put object as data.
    // Seeking lets libcurl send the body again (authentication, redirects).
    static size_t Read(char* buffer, size_t size, size_t count, void* self);
    static int Seek(void* self, curl_off_t offset, int origin);

private:
    std::string m_body;
    uint32_t m_position;
    CCurlHeaderList m_headers;
};

class CCurlPostData : public IPostData
{
public:
    CCurlPostData() : m_read(nullptr), m_seek(nullptr), m_declaredSize(0), m_userData(nullptr) {}
    void SetHeaders(const std::vector<std::string>& lines, uint32_t declaredSize) override;
    void SetReadCallback(CurlReadFunction read, void* userData) override;
    void SetSeekCallback(CurlSeekFunction seek, void* userData) override;

    const std::vector<std::string>& Lines() const { return m_lines; }
    curl_slist* HeaderList() const { return m_headers.Get(); }
    CurlReadFunction ReadFunction() const { return m_read; }
    CurlSeekFunction SeekFunction() const { return m_seek; }
    uint32_t DeclaredSize() const { return m_declaredSize; }
    void* UserData() const { return m_userData; }

private:
    std::vector<std::string> m_lines;
    CCurlHeaderList m_headers;
    CurlReadFunction m_read;
    CurlSeekFunction m_seek;
    uint32_t m_declaredSize;
    void* m_userData;
};

class CCurlHttpHeaders : public IHttpHeaders
{
public:
    // handleSource returns the owning channel's handle; the object must not be
    // applied after that channel is gone.
    CCurlHttpHeaders(const boost::function<CURL*()>& handleSource, const std::vector<std::string>& lines);
    void Apply() override;
    curl_slist* HeaderList() const { return m_headers.Get(); }

private:
    boost::function<CURL*()> m_handleSource;
    CCurlHeaderList m_headers;
};

struct SPostHeadersAndBody
{
    boost::shared_ptr<IHttpHeaders> headers; // may be empty
    std::string body;
};

// Request setups, run by a channel on its handle at the start of a request.
// Every setup clears CURLOPT_HTTPHEADER when its body object has no header
// list, so a handle never keeps a list of an earlier request.
void SetupGetRequest(CURL* handle);
void SetupDeleteRequest(CURL* handle);
void SetupPutRequest(CURL* handle, const boost::shared_ptr<IPutData>& put);
void SetupPostRequest(CURL* handle, const boost::shared_ptr<SPostHeadersAndBody>& post);
void SetupStreamedPostRequest(CURL* handle, const boost::shared_ptr<IPostData>& post);
void SetupStreamedPost(CURL* handle, const boost::shared_ptr<IPostData>& post);

} // namespace ipcam
