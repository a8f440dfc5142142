/*
 * Answers HTTP requests from fixed texts chosen by parts of the URL. StartRequest gives each
 * request a number and posts a call to the setup's executor; when that call runs, it looks up the
 * URL in CannedReply and passes the body to the data handler or a 404 to the error handler. The
 * number and a liveness watch let the posted call drop its reply once the request was cancelled,
 * replaced by a newer one, or its channel destroyed. The executor has to be set before the first
 * request.
 */
#pragma once
// A camera's HTTP API without sockets, for the loop benchmarks and tests:
// an HTTP channel (what the device environment's channel factory makes)
// that answers every request from a table of canned camera replies through
// a posted call, as a finished transfer would reach the loop. One camera with one input and
// two streams whose URLs point at the given RTSP address; groups the table
// does not know are answered 404.

#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/LivenessToken.h"
#include "support/StubHttpChannel.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cannedcamera
{

struct SCameraSetup
{
    // Not owned: channels only post to it, without a null check, so it must be set and outlive
    // their last StartRequest.
    ipcam::IDelayedExecution* executor = nullptr;
    // Copied unchanged into the Stream.1.URL line of the reply.
    std::string rtspUrl1; // stream 1, e.g. rtsp://127.0.0.1:554/live/1
    std::string rtspUrl2;
};

// The reply body for a request URL, false for a 404.
inline bool CannedReply(const SCameraSetup& setup, const std::string& url, std::string& body);

namespace
{

bool Has(const std::string& url, const char* part)
{
    return url.find(part) != std::string::npos;
}

// The length test comes first because the unsigned subtraction would wrap around for a url shorter
// than tail.
bool EndsWith(const std::string& url, const std::string& tail)
{
    return url.size() >= tail.size() && url.compare(url.size() - tail.size(), tail.size(), tail) == 0;
}

// Lists each setting of stream n with its allowed values: n = 1 and codec H264 begin with
// Stream.1.Codec=H264, followed by the Stream.1.Codec.Valid line.
std::string StreamExplain(int n, const char* codec)
{
    const std::string s = "Stream." + std::to_string(n);
    return s + ".Codec=" + codec + "\r\n" + s + ".Codec.Valid=\"MJPEG|H264|H265\"\r\n" + s +
           ".Resolution=1920x1080\r\n" + s + ".Resolution.Valid=\"640x360|1920x1080\"\r\n" + s +
           ".FrameRate=25\r\n" + s + ".FrameRate.Valid=\"1..30\"\r\n" + s + ".Audio.Enabled=0\r\n";
}

class CCannedChannel : public testsupport::CStubHttpChannel
{
public:
    explicit CCannedChannel(const SCameraSetup& setup) : m_setup(setup) {}

    void StartRequest(const std::string& url, unsigned, unsigned, ipcam::HttpSetupFunction setup,
                      ipcam::HttpHeaderLineHandler, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        if (setup)
            setup(nullptr);
        // Taking a new number also invalidates a request still waiting: after a second start the
        // first call finds 2 instead of its 1 and gives no reply.
        const uint64_t request = ++m_request;
        const CLivenessWatch alive = m_alive.Watch();
        CCannedChannel* self = this;
        m_setup.executor->Post([alive, self, request, url, data, error]() -> bool {
            // The watch has to be asked first: once the channel is gone, self dangles and reading
            // m_request through it would be invalid.
            if (alive.IsGone() || self->m_request != request)
                return false; // cancelled
            self->m_effectiveUrl = url;
            std::string body;
            // The body length includes the closing NUL, as in a device reply; the 404 text is
            // passed without it. The handlers are copies held by the posted call, and self is not
            // used after they run.
            if (CannedReply(self->m_setup, url, body))
                return data ? data(body.c_str(), static_cast<unsigned>(body.size() + 1)) : false;
            static const char kNotFound[] = "Error [404]\r\n";
            return error ? error(404, kNotFound, sizeof(kNotFound) - 1) : false;
        });
    }
    void Cancel() override { ++m_request; }
    const std::string& GetLocalAddress() override { return m_localAddress; }
    bool WasRedirected() override { return false; }
    std::string GetLastEffectiveUrl() const override { return m_effectiveUrl; }

private:
    SCameraSetup m_setup;
    CLivenessToken m_alive;
    // Number of the current request; Cancel advances it too, so that no waiting call matches.
    uint64_t m_request = 0;
    std::string m_localAddress = "127.0.0.1";
    std::string m_effectiveUrl;
};

} // namespace

// The first match wins, so the general read and update answers must stay last. The stream groups
// are matched at the end of the URL because "group=Stream" is also contained in "group=Stream.1",
// which would otherwise get the stream count instead of its own settings. body is written only on
// a match.
inline bool CannedReply(const SCameraSetup& setup, const std::string& url, std::string& body)
{
    if (Has(url, "group=DIO&group=Network"))
        body = "System.ModelName=BenchCam 1\r\nSystem.ProductCode=BC1\r\nSystem.Version.Firmware=1.0.0\r\n"
               "Network.MacAddress=02:00:00:00:00:01\r\nStream.Metadata.Count=0\r\n"
               "Security.VideoOverHTTPS=0\r\nDIO.Input.Count=0\r\nDIO.Output.Count=0\r\n";
    else if (Has(url, "action=explain&group=Health"))
        body = "Health.Enabled=0\r\nHealth.Period=60\r\n";
    else if (Has(url, "action=read&group=Time"))
        body = "Time.NTP.Enabled=0\r\nTime.NTP.Server=pool.invalid\r\n";
    else if (EndsWith(url, "action=explain&group=Stream"))
        body = "Stream.Count=2\r\nStream.Metadata.Count=0\r\n";
    else if (Has(url, "group=Stream.1.ImageSourceId"))
        body = "Stream.1.ImageSourceId.Valid=\"1\"\r\n";
    else if (Has(url, "group=Stream.1.URL"))
        body = "Stream.1.URL=" + setup.rtspUrl1 + "\r\nStream.1.Transport=TCP\r\n";
    else if (Has(url, "group=Stream.2.URL"))
        body = "Stream.2.URL=" + setup.rtspUrl2 + "\r\nStream.2.Transport=TCP\r\n";
    else if (EndsWith(url, "action=explain&group=Stream.1"))
        body = StreamExplain(1, "H264");
    else if (EndsWith(url, "action=explain&group=Stream.2"))
        body = StreamExplain(2, "H264");
    else if (Has(url, "action=explain&group=Audio"))
        body = "Audio.In.Enabled.Valid=\"0|1\"\r\nAudio.In.Enabled=0\r\n";
    else if (Has(url, "action=update") || Has(url, "action=read"))
        body = "OK=\r\n";
    else
        return false;
    return true;
}

// The caller owns the new channel, which keeps its own copy of setup.
inline ipcam::IHttpChannel* CreateCannedChannel(const SCameraSetup& setup)
{
    return new CCannedChannel(setup);
}

} // namespace cannedcamera
