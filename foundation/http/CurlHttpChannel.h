#pragma once
// libcurl implementations of IHttpChannel: the plain kind collects the body
// and hands it over at the end; the continuous kinds hand over every piece as
// it arrives (the RTSP tunnel, the metadata stream, speaker audio).

#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/util/LivenessToken.h"

#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

namespace ipcam
{

class IDelayedExecution;

class CCurlHttpChannel : public IHttpChannel
{
public:
    // Longest body the plain kind collects; a longer reply fails with
    // libcurl's write error (23).
    static constexpr size_t kMaxCollectedBody = 16u * 1024u * 1024u;
    // Redirects followed per request.
    static constexpr long kMaxRedirects = 5;
    // Internal completion code: report the refusal status.
    static constexpr int kRefusalCode = 100;
    // Delay of a refusal report.
    static constexpr uint32_t kRefusalDelayMs = 10000;

    CCurlHttpChannel(const SHttpCredentials& credentials, int authMode, const std::string& options);
    ~CCurlHttpChannel() override;

    CCurlHttpChannel(const CCurlHttpChannel&) = delete;
    CCurlHttpChannel& operator=(const CCurlHttpChannel&) = delete;

    void SetOption(int option, bool value) override;
    void SetCredential(int which, const std::string& value) override;
    void StartRequest(const std::string& url, unsigned connectTimeoutSeconds, unsigned totalTimeoutSeconds,
                      HttpSetupFunction setup, HttpHeaderLineHandler headerHandler, HttpDataHandler dataHandler,
                      HttpErrorHandler errorHandler) override;
    void Cancel() override;
    unsigned GetReadPauseCode() override;
    void Resume() override;
    void PauseReceive() override;
    void WatchConnection() override;
    bool PeerClosed(std::string& why) const override;
    const std::string& GetLocalAddress() override;
    bool WasRedirected() override;
    bool IsRetriableError(unsigned short code) override;
    boost::shared_ptr<IPutData> CreatePutData() override;
    boost::shared_ptr<IPostData> CreatePostData() override;
    boost::shared_ptr<IHttpHeaders> CreateHeaders(const std::vector<std::string>& lines) override;
    bool OnComplete(CURLcode code) override;
    std::string GetLastEffectiveUrl() const override { return m_effectiveUrl; }
    bool IsCompleting() const override { return m_completing; }
    void SetPinnedPublicKey(const std::string& pin) override;

    // The executor for refusal reports (the process-wide one by default).
    void SetDelayedExecution(IDelayedExecution* executor);

    CURL* GetHandle() const { return m_handle.get(); }
    bool IsIdle() const { return m_url.empty() && m_requestId < 1; }
    const std::vector<unsigned short>& AcceptedStatuses() const { return m_accepted; }

protected:
    // Installs the streaming writer (continuous kinds).
    void UseStreamingWriter();
    // Common completion; withErrorText hands libcurl's error text to the
    // error handler instead of the body.
    bool Complete(CURLcode code, bool withErrorText);
    void Reset();
    // Runs a request on an idle channel (steps of StartRequest).
    void Begin(const std::string& url, unsigned connectTimeoutSeconds, unsigned totalTimeoutSeconds,
               const HttpSetupFunction& setup, const HttpHeaderLineHandler& headerHandler,
               const HttpDataHandler& dataHandler, const HttpErrorHandler& errorHandler);
    void RefuseBusy(const HttpErrorHandler& errorHandler);

private:
    static size_t CollectBody(char* data, size_t size, size_t count, void* self);
    static size_t StreamBody(char* data, size_t size, size_t count, void* self);
    static size_t ReadHeader(char* data, size_t size, size_t count, void* self);
    static int NoteSocket(void* self, curl_socket_t socket, curlsocktype purpose);
    void ReportRefusal();
    void CancelRefusalReports();

    CurlHandle m_handle;
    std::vector<char> m_body;
    std::string m_localAddress;
    int8_t m_redirected; // -1 unknown, 0 no, 1 yes
    char m_errorBuffer[CURL_ERROR_SIZE];
    std::string m_url;
    HttpDataHandler m_dataHandler;
    HttpErrorHandler m_errorHandler;
    uint16_t m_httpStatus;
    int m_requestId;
    std::vector<unsigned short> m_accepted;
    int m_refusalTaskId;
    HttpHeaderLineHandler m_headerHandler;
    TransferDoneFunction m_done;
    uint16_t m_refusalStatus;

    IDelayedExecution* m_executor;
    std::string m_effectiveUrl;
    std::string m_pin;
    // The last connection socket (WatchConnection) and the serial it had in
    // the register of open sockets.
    int m_watchedSocket = -1;
    uint64_t m_watchedSerial = 0;
    bool m_completing;
    bool m_reportingRefusal;
    // Set when a handler raised inside a libcurl callback; the transfer was
    // aborted and its error is reported through the error path.
    bool m_callbackFailed;
    // Reports of starts refused while busy, each for its own caller.
    std::map<uint32_t, int> m_busyReports; // key -> task id (-1: posted)
    uint32_t m_nextBusyKey;
    // Posted fall-back reports check this before touching the channel.
    CLivenessToken m_alive;
};

class CCurlContinuousChannel : public CCurlHttpChannel
{
public:
    CCurlContinuousChannel(const SHttpCredentials& credentials, int authMode);
    // As the plain kind, but never with a total time-out.
    void StartRequest(const std::string& url, unsigned connectTimeoutSeconds, unsigned totalTimeoutSeconds,
                      HttpSetupFunction setup, HttpHeaderLineHandler headerHandler, HttpDataHandler dataHandler,
                      HttpErrorHandler errorHandler) override;
};

class CCurlContinuousChannelEx : public CCurlHttpChannel
{
public:
    CCurlContinuousChannelEx(const SHttpCredentials& credentials, int authMode);
    // Failures carry libcurl's error text instead of the body.
    bool OnComplete(CURLcode code) override;
};

// Status of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"); 0 for any
// other line.
uint16_t HttpStatusOfLine(const char* line, size_t length);

// Removes "user:password@" from a URL for log lines.
std::string UrlForLog(const std::string& url);

} // namespace ipcam
