#pragma once
// A stream input without a camera device: an RTSP session that takes
// everything from its stream URL and the URL's options ("#key=value&..."),
// polls itself (reconnect interval, silence time-outs) and sends its frames
// and connection state to the host. The module uses the stream context for
// every camera stream and never makes one of these; it is offered for
// owners that have a URL and nothing else.
//
// URL options read at each connect: "bc_audio" ("supported": the audio back
// channel), "bc_samplesize", "bc_samplerate", "bc_mode" (1 or 2), "stream",
// "track", "trackID", "timestamp" ("server": frames carry the server's
// time; "rtcp": the same until RTCP maps them; "trusted": the camera's clock
// is trusted), "http" ("1.0": the tunnel's HTTP/1.0 form), and those the
// session reads itself ("embed_port", "tunnel_alive", "tunnel_port").

#include <tinyxml.h>
#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <memory>
#include <string>

#include "device/RecordActions.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "plugin/host/EventSource.h"

class TessalyRTSPInput : public TessalyRtspCommandHandler
{
public:
    // Seconds without a reply or a frame before a session is given up.
    static constexpr int64_t kSilenceSeconds = 9;

    TessalyRTSPInput(ipcam::IErrorStatus* errorSink, uint32_t deviceNumber, uint32_t inputNumber,
                     uint32_t contextNumber, bool fixedResolution, IClock* clock = nullptr);
    ~TessalyRTSPInput() override;

    // ---- the session's calls
    int GetVideoWidth() override { return m_expectedWidth; }
    int GetVideoHeight() override { return m_expectedHeight; }
    // A first 404 (the stream-not-found mark still clear) asks for a restart.
    void OnRtspError(int code, const std::string& text) override;
    int Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) override;
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t frameFlags,
                      ext::TimeVal timestamp) override;
    void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal presentationTime) override;
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    void OnRtspReply() override { m_lastActivity = NowSeconds(); }

    // ---- the owner's calls
    // The stream URL (with its options after '#'); false when it is none.
    bool SetUrl(const std::string& url);
    // In place of FdSet: connects, restarts and gives up as the state asks,
    // then adds the session's descriptors (highest, or -1).
    int Poll(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t reconnectSeconds);
    // Reads the URL's options and starts the session.
    void Connect();
    // Stops the session; the next Poll may connect again.
    void StopInput();
    void SetRecordAction(const TiXmlElement* element);
    void SetConnectionState(bool connected);

    void SetName(const std::string& name) { m_name = name; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    void SetPaused(bool paused) { m_paused = paused; }
    bool IsConnected() const { return m_connected; }
    bool IsStreamTimeout() const { return m_streamTimeout; }
    int32_t GetCodecKind() const { return m_codecKind; }
    uint32_t GetHostAddress() const;
    uint32_t GetAudioAddress() const;
    const TiXmlElement* GetSchedule(int index) const;
    const TiXmlElement* GetDigPtz() const { return m_digPtz.get(); }

protected:
    std::string m_name = "Stream";
    int32_t m_expectedWidth = 1920;
    int32_t m_expectedHeight = 1080;
    int32_t m_codecKind = 5;
    bool m_enabled = true;
    bool m_paused = false;
    int64_t m_lastStop = 0;
    bool m_stopped = true;
    bool m_connected = false;
    bool m_reportedConnected = false;
    int64_t m_lastActivity = 0;
    CRecordActions m_recordActions;
    bool m_fixedResolution;
    bool m_restartRequested = false;
    bool m_streamTimeout = false;
    SEventSource m_source;
    std::unique_ptr<TiXmlElement> m_schedules[3];
    std::unique_ptr<TiXmlElement> m_digPtz;
};
