/*
 * Runs a real RTSP session and keeps everything it reports in public vectors, so a test can step
 * it and then compare. The object is both the session and, unless told otherwise, its own sink:
 * callbacks made while Perform runs append to the vectors, and the error record is collected when
 * Perform returns. A test calls SetUrl before Restart and then steps the session together with a
 * peer. Nothing is cleared between conversations, so the entries of a second connect follow those
 * of the first.
 */
#pragma once
// A session owner for the tests, shaped like the stream context: it fills
// the stream URL, records what the session hands it, and takes the error
// record after every Perform.

#include <string>
#include "foundation/util/DescriptorSet.h"
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/rtsp/RtspTestPeer.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace rtsptest
{

struct SFrame
{
    uint32_t length = 0;
    uint32_t frameType = 0;
    uint32_t codecId = 0;
    ext::TimeVal time;
    std::vector<uint8_t> head;  // first bytes
};

class CTestSession : public TessalyRtspCommandHandler, public ipcam::IErrorStatus
{
public:
    // The base class receives this before the members below are constructed, so its constructor
    // may store the pointer but must not call back through it. Without a sink the callbacks have
    // no receiver, and transport errors end up in the error record.
    explicit CTestSession(IClock* clock, bool withSink = true, uint32_t device = 1)
        : TessalyRtspCommandHandler(device, 1, 0, withSink ? this : nullptr, clock)
    {
    }

    void SetUrl(const std::string& url, uint32_t type = transport::TransportRtspTcp)
    {
        transport::ContentStreamFragmentUri& streamUrl = StreamUrl();
        streamUrl.ParseStreamAddress(url);
        // Set after parsing, so that these values replace whatever the address text led to. A test
        // that wants m_transportGiven to be true sets it after this call.
        streamUrl.m_scheme = "rtsp";
        streamUrl.m_transportType = static_cast<transport::ETransportType>(type);
        streamUrl.m_transportGiven = false;
    }

    int Perform(const CDescriptorSet* r, const CDescriptorSet* w, const CDescriptorSet* e) override
    {
        const int rc = TessalyRtspCommandHandler::Perform(r, w, e);
        const SRtspErrorRecord record = TakeError();
        // Code 0 means that this pass left no error.
        if (record.code != 0)
            records.push_back(record);
        return rc;
    }

    int GetVideoWidth() override { return width; }
    int GetVideoHeight() override { return height; }
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t, ext::TimeVal time) override
    {
        SFrame f;
        f.length = length;
        f.frameType = frameType;
        f.codecId = codecId;
        f.time = time;
        // The frame lies at the start of the video buffer during the callback. Its first bytes are
        // copied here because later frames use the same buffer.
        const uint8_t* data = GetVideoBuffer().GetData();
        f.head.assign(data, data + std::min<uint32_t>(length, 8));
        video.push_back(f);
        // One letter per delivery keeps the sequence across video, audio and metadata, which the
        // separate vectors lose.
        order.push_back('v');
    }
    void OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal time) override
    {
        SFrame f;
        f.length = length;
        f.codecId = codecId;
        f.time = time;
        audio.push_back(f);
        order.push_back('a');
    }
    void OnMetadata(const uint8_t*, uint32_t length, ext::TimeVal time) override
    {
        SFrame f;
        f.length = length;
        f.time = time;
        metadata.push_back(f);
        order.push_back('m');
    }
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    void OnSessionState(uint32_t, uint32_t state) override { states.push_back(state); }
    void OnError(int code, const std::string& text) override { sinkErrors.push_back(std::to_string(code) + " " + text); }
    void OnTransportSelected(uint32_t, uint32_t type) override { transports.push_back(type); }

    bool HasRecord(int code, const std::string& text) const
    {
        // Looks through all records since construction, not just the latest; an empty text matches
        // any text with that code.
        for (const SRtspErrorRecord& r : records)
            if (r.code == code && (text.empty() || r.text == text))
                return true;
        return false;
    }

    // Settings and state the tests look at.
    using TessalyRtspCommandHandler::Handler;
    using TessalyRtspCommandHandler::IsStreamNotFound;
    using TessalyRtspCommandHandler::OfferedCodecs;
    using TessalyRtspCommandHandler::SetStreamNotFound;
    using TessalyRtspCommandHandler::Settings;
    using TessalyRtspCommandHandler::StreamUrl;

    int width = 320;
    int height = 240;
    std::vector<uint32_t> states;
    std::vector<SFrame> video;
    std::vector<SFrame> audio;
    std::vector<SFrame> metadata;
    std::string order;
    std::vector<SRtspErrorRecord> records;
    std::vector<std::string> sinkErrors;
    std::vector<uint32_t> transports;
};

inline uint32_t S(ERtspSessionState s)
{
    return static_cast<uint32_t>(s);
}

}  // namespace rtsptest
