#pragma once
// One download registered directly with the request executor, written into
// a caller's sink instead of a channel's handlers.

#include "foundation/http/CurlRequestExecutor.h"

#include <boost/function.hpp>

#include <memory>
#include <stdint.h>
#include <string>

struct SHttpCredentials;

namespace ipcam
{

class IDelayedExecution;

namespace detail
{

class CCurlHttpFileTransfer
{
public:
    // Takes (data, length), returns the bytes it took; fewer aborts the
    // download with libcurl's write error.
    typedef boost::function<unsigned(const char* data, unsigned length)> Sink;
    // 0: ended with 200; an HTTP status; a libcurl code; 100: executor full.
    typedef boost::function<void(int result)> Completion;

    static constexpr int kExecutorFullCode = 100;

    // Starts the download at once.
    CCurlHttpFileTransfer(const std::string& url, const SHttpCredentials& credentials, const Sink& sink,
                          const Completion& completion, IDelayedExecution* executor = nullptr);
    // Abandons an unfinished download without a completion.
    ~CCurlHttpFileTransfer();

    CCurlHttpFileTransfer(const CCurlHttpFileTransfer&) = delete;
    CCurlHttpFileTransfer& operator=(const CCurlHttpFileTransfer&) = delete;

    int RequestId() const { return m_requestId; }

private:
    static size_t WriteSink(char* data, size_t size, size_t count, void* self);
    static size_t ReadStatus(char* data, size_t size, size_t count, void* self);
    bool OnDone(CURLcode code);

    Sink m_sink;
    Completion m_completion;
    int m_requestId;
    CurlHandle m_handle;
    int m_refusalTaskId;
    int m_httpStatus;
    IDelayedExecution* m_executor;
    std::string m_url;
    std::string m_username;
    std::string m_password;
    // Guards the posted refusal report against a destroyed transfer.
    std::shared_ptr<int> m_alive;
};

} // namespace detail
} // namespace ipcam
