#pragma once
// Keeps a camera's endless event/metadata response open on a continuous HTTP
// channel: hands every body piece on, collects the response header lines,
// closes and reopens the stream after silence, and reopens it 15 s after a
// failure or a normal end, unless the camera refused the credentials.

#include "foundation/http/IHttpChannel.h"
#include "foundation/util/LivenessToken.h"

#include <curl/curl.h>

#include <boost/function.hpp>

#include <memory>
#include <string>
#include <vector>

struct SHttpEndpoint;

namespace ipcam
{

class IChannelObserver;
class IDelayedExecution;

class CMetadataHttpChannel
{
public:
    static constexpr int kMinInactivitySeconds = 10;
    static constexpr int kFirstCheckSeconds = 60;
    static constexpr unsigned kConnectTimeoutSeconds = 15;
    static constexpr int kReopenAfterErrorSeconds = 15;
    static constexpr int kReopenAfterInactivitySeconds = 1;
    // Header lines kept per response; further lines are dropped.
    static constexpr size_t kMaxHeaderLines = 200;
    // Body bytes one stream gets per loop pass: past them its transfer is
    // paused (libcurl keeps what follows, nothing is dropped) and resumed
    // from the calls posted for the pass, so a camera that sends without
    // pause cannot keep the loop from the other cameras.
    static constexpr size_t kBytesPerPass = 64 * 1024;

    // inactivityTimeoutSeconds <= 0: no inactivity check; 1..9 become 10.
    // scheme: 1 HTTP, 2 HTTPS (passed to every observer call).
    CMetadataHttpChannel(const std::string& url, const HttpDataHandler& dataHandler,
                         const HttpSetupFunction& setupHook, IHttpChannel* http, IDelayedExecution* executor,
                         IChannelObserver* observer, int inactivityTimeoutSeconds, int scheme);
    CMetadataHttpChannel(const SHttpEndpoint& endpoint, const std::string& path, const HttpDataHandler& dataHandler,
                         const HttpSetupFunction& setupHook, IHttpChannel* http, IDelayedExecution* executor,
                         IChannelObserver* observer, int inactivityTimeoutSeconds);
    ~CMetadataHttpChannel();

    CMetadataHttpChannel(const CMetadataHttpChannel&) = delete;
    CMetadataHttpChannel& operator=(const CMetadataHttpChannel&) = delete;

    // "--" and the boundary of the first line holding "boundary=", up to ';'
    // or the line end; "--boundary" when none does.
    static std::string ParseBoundary(const std::vector<std::string>& headerLines);
    static std::string BuildStreamUrl(const SHttpEndpoint& endpoint, const std::string& path);

    int InactivityTimeout() const { return m_inactivityTimeout; }
    const std::string& RequestUrl() const { return m_requestUrl; }
    bool OpenPending() const { return m_openTaskId >= 0; }
    bool InactivityCheckPending() const { return m_inactivityTaskId > 0; }
    bool ReceivePaused() const { return m_receivePaused; }

private:
    void SetupInactivity();
    void ScheduleFirstOpen(const char* refusalText);
    void OpenStream();
    void SetupTransfer(CURL* handle);
    void ArmInactivityTimer(int seconds);
    void CancelInactivityTimer();
    void OnHeaderLine(const char* line, unsigned len);
    bool OnData(const char* data, unsigned len);
    void OnInactivity();
    // Counts a body piece against the pass's budget; pauses the transfer
    // once the budget is spent.
    void CountReceived(unsigned len);
    // The posted end of a pass: a new budget, a paused transfer resumed.
    void EndPass();
    bool OnError(unsigned short code, const char* body, unsigned len);
    // Schedules the open task; a refusal of the scheduler is logged and the
    // open is tried again from the next loop pass.
    void ScheduleOpen(int seconds, const char* refusalText);
    void RetryOpen(int64_t due);
    void Log(const std::string& text);

    IHttpChannel* m_http;
    IDelayedExecution* m_executor;
    IChannelObserver* m_observer;
    HttpDataHandler m_dataHandler;
    HttpSetupFunction m_setupHook;
    int m_scheme;
    std::string m_url;
    int m_inactivityTimeout;
    std::string m_requestUrl;
    int m_openTaskId;
    int m_inactivityTaskId;
    boost::function<void()> m_inactivityTask;
    boost::function<void()> m_openTask;
    std::vector<std::string> m_headerLines;

    // An open that the scheduler refused waits in a posted call.
    bool m_openStalled;
    bool m_ended;
    // Body bytes of this pass, and whether its end is posted.
    size_t m_passBytes;
    bool m_passPosted;
    bool m_receivePaused;
    CLivenessToken m_alive;
};

} // namespace ipcam
