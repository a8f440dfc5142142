#pragma once
// One libcurl connection to a camera running one HTTP request at a time.
// Made by CreateHttpChannel from a kind text; every handler runs on the loop
// thread (header lines and continuous body pieces from inside the request
// executor's Perform, the end of a request from its posted completion).

#include <curl/curl.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

struct SHttpCredentials;

namespace ipcam
{

class IPutData;
class IPostData;
class IHttpHeaders;

// Pseudo statuses on the error path, in place of an HTTP status or libcurl code.
enum EHttpPseudoStatus
{
    kHttpStatusChannelBusy = 101,      // StartRequest on a busy channel
    kHttpStatusExecutorFull = 102,     // the request executor's table is full
    kHttpStatusStreamInactive = 103    // metadata stream closed for inactivity
};

typedef boost::function<void(CURL*)> HttpSetupFunction;
typedef boost::function<void(const char* line, unsigned length)> HttpHeaderLineHandler;
// Bodies handed over are zero-terminated; length counts the terminating zero.
typedef boost::function<bool(const char* data, unsigned length)> HttpDataHandler;
typedef boost::function<bool(unsigned short status, const char* text, unsigned length)> HttpErrorHandler;

class IHttpChannel
{
public:
    virtual ~IHttpChannel() {}

    // Option 0: connection reuse (CURLOPT_FRESH_CONNECT = !value). Others ignored.
    virtual void SetOption(int option, bool value) = 0;
    // 1 user name, 2 password. Others ignored.
    virtual void SetCredential(int which, const std::string& value) = 0;
    // Starts one request. The setup runs first (method and body), then the
    // time-outs (0 = none) and the URL are set. At the end exactly one of the
    // data handler (success) and the error handler (failure) runs once, unless
    // the request is cancelled. On a busy channel nothing starts and the
    // given error handler receives 101 after 10 s.
    virtual void StartRequest(const std::string& url, unsigned connectTimeoutSeconds,
                              unsigned totalTimeoutSeconds, HttpSetupFunction setup,
                              HttpHeaderLineHandler headerHandler, HttpDataHandler dataHandler,
                              HttpErrorHandler errorHandler) = 0;
    // Drops the request in progress and any pending refusal report without
    // calling a handler; the channel is idle afterwards.
    virtual void Cancel() = 0;
    // CURL_READFUNC_PAUSE, for upload read callbacks without data yet.
    virtual unsigned GetReadPauseCode() = 0;
    // Un-pauses the transfer after new upload data was queued.
    virtual void Resume() = 0;
    // Pauses receiving (the body a data handler was just given is taken;
    // libcurl keeps what follows until Resume). May be called from inside
    // the data handler.
    virtual void PauseReceive() {}
    // From now on the channel keeps track of its connections' sockets, so
    // that PeerClosed can look at them.
    virtual void WatchConnection() {}
    // True (with a reason) when the peer has closed the running request's
    // connection, looked at without reading from it. libcurl itself does not
    // notice that while an upload is paused. False without a request, a
    // connection or WatchConnection.
    virtual bool PeerClosed(std::string& /*why*/) const { return false; }
    // Local IP address of the first successful request; empty before.
    virtual const std::string& GetLocalAddress() = 0;
    // Whether the channel's first successful request was redirected (sticky).
    virtual bool WasRedirected() = 0;
    // 7 (could not connect), 28 (time-out), 35 (TLS connect error).
    virtual bool IsRetriableError(unsigned short code) = 0;
    virtual boost::shared_ptr<IPutData> CreatePutData() = 0;
    virtual boost::shared_ptr<IPostData> CreatePostData() = 0;
    virtual boost::shared_ptr<IHttpHeaders> CreateHeaders(const std::vector<std::string>& lines) = 0;
    // Reports the finished request (0 success, a libcurl code, or the internal
    // refusal code). True tells the loop that something changed.
    virtual bool OnComplete(CURLcode code) = 0;

    // Effective URL (after redirects) of the last successful request; empty
    // before the first one.
    virtual std::string GetLastEffectiveUrl() const { return std::string(); }
    // True while the end of a request is being reported (the data handler call
    // with the terminating zero byte of a continuous channel).
    virtual bool IsCompleting() const { return false; }
    // Pins the camera's public key (CURLOPT_PINNEDPUBLICKEY syntax:
    // "sha256//<base64>" or a file); empty removes the pin.
    virtual void SetPinnedPublicKey(const std::string& /*pin*/) {}
};

// Kinds: "cURL" (body collected), "CurlContinuous" (body streamed, no total
// time-out), "CurlContinuousEx" (streamed, errors carry libcurl's text).
// authMode: 1 Basic, 2 Digest, other: any. Throws std::invalid_argument for
// an unknown kind. The caller owns the result.
IHttpChannel* CreateHttpChannel(const char* kind, const SHttpCredentials& credentials, int authMode,
                                const std::string& options);

} // namespace ipcam
