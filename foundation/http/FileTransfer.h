#pragma once
// One download registered directly with the request executor, written into
// a caller's sink instead of a channel's handlers. Only http and https are
// spoken; at most kMaxRedirects redirects are followed and each must stay on
// the host of the URL; credentials go out only after the server's challenge
// (never as a Basic login up front); an HTTPS download can be held to a
// pinned public key.

#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/util/LivenessToken.h"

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
    static constexpr long kMaxRedirects = 3;

    // Starts the download at once. pinnedPublicKey ("sha256//...", empty for
    // none) must match the key of an HTTPS server.
    CCurlHttpFileTransfer(const std::string& url, const SHttpCredentials& credentials, const Sink& sink,
                          const Completion& completion, IDelayedExecution* executor = nullptr,
                          const std::string& pinnedPublicKey = std::string());
    // Abandons an unfinished download without a completion.
    ~CCurlHttpFileTransfer();

    CCurlHttpFileTransfer(const CCurlHttpFileTransfer&) = delete;
    CCurlHttpFileTransfer& operator=(const CCurlHttpFileTransfer&) = delete;

    int RequestId() const { return m_requestId; }

private:
    static size_t WriteSink(char* data, size_t size, size_t count, void* self);
    static size_t ReadStatus(char* data, size_t size, size_t count, void* self);
    bool OnDone(CURLcode code);
    // At the end of a redirect's header: false when its target leaves the
    // URL's host.
    bool RedirectAllowed();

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
    std::string m_pin;
    std::string m_host;     // of the URL, lower case
    std::string m_location; // "Location" of the response being read
    // Guards the posted refusal report against a destroyed transfer.
    CLivenessToken m_alive;
};

} // namespace detail
} // namespace ipcam
