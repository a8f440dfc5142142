#pragma once
// Frame sources and sinks of the layer.
//
// A FramedSource delivers one frame per getNextFrame: the caller gives a
// buffer; when a frame is ready the source copies it there (at most maxSize
// bytes, the rest counted as truncated) and calls the after-getting function
// through afterGetting(). A source never calls back from inside getNextFrame:
// a frame that is already waiting is delivered from a zero-delay task of the
// scheduler, so the callback may ask for the next frame at once.

#include <cstdint>

#include "media/live/UsageEnvironment.h"

class FramedSource : public Medium
{
public:
    typedef void(afterGettingFunc)(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                   ext::TimeVal presentationTime, uint32_t durationInMicroseconds,
                                   ext::TimeVal sourceTime, ext::FrameFlags flags);
    typedef void(onCloseFunc)(void* clientData);
    // RTP header-extension data of a packet: profile, data and size (32-bit
    // words times 4). Returns the number of bytes used (informational).
    typedef uint32_t(ExtensionDataFunc)(void* clientData, uint8_t* data, uint32_t size, uint16_t profile);

    void getNextFrame(uint8_t* to, uint32_t maxSize, afterGettingFunc* afterGettingFn, void* afterGettingClientData,
                      onCloseFunc* onCloseFn, void* onCloseClientData);
    void stopGettingFrames();
    bool isCurrentlyAwaitingData() const { return m_awaitingData; }
    void setExtensionDataFunc(ExtensionDataFunc* func, void* clientData)
    {
        m_extensionFunc = func;
        m_extensionClientData = clientData;
    }
    // For a consumer that can read a frame where the source keeps it: a
    // source that lends (the RTP source) then hands over each frame that
    // fits maxSize without copying it into the caller's buffer, and
    // LentFrame() gives its bytes during the after-getting call (null: the
    // frame is in the caller's buffer as usual). A frame past maxSize is
    // copied and truncated as without lending.
    void setLendFrames(bool lend) { m_lendFrames = lend; }
    const uint8_t* LentFrame() const { return fLent; }
    // Completes the delivery prepared in fTo/fFrameSize/...: clears the
    // awaiting state and calls the after-getting function.
    static void afterGetting(FramedSource* source);
    // The source will deliver nothing more: the on-close function runs.
    void handleClosure();

protected:
    explicit FramedSource(UsageEnvironment& env) : Medium(env) {}
    ~FramedSource() override = default;
    virtual void doGetNextFrame() = 0;
    virtual void doStopGettingFrames() {}
    void OnClose() override { stopGettingFrames(); }

    uint8_t* fTo = nullptr;
    uint32_t fMaxSize = 0;
    uint32_t fFrameSize = 0;
    uint32_t fNumTruncatedBytes = 0;
    ext::TimeVal fPresentationTime;
    uint32_t fDurationInMicroseconds = 0;
    ext::TimeVal fSourceTime;
    ext::FrameFlags fFlags = 0;
    ExtensionDataFunc* m_extensionFunc = nullptr;
    void* m_extensionClientData = nullptr;
    bool m_lendFrames = false;
    const uint8_t* fLent = nullptr;  // set by a lending source for one afterGetting

private:
    afterGettingFunc* m_afterGettingFn = nullptr;
    void* m_afterGettingClientData = nullptr;
    onCloseFunc* m_onCloseFn = nullptr;
    void* m_onCloseClientData = nullptr;
    bool m_awaitingData = false;
};

class MediaSink : public Medium
{
public:
    typedef void(afterPlayingFunc)(void* clientData);
    // Reads frames from source until stopPlaying or the source closes (then
    // afterFunc runs). False when already playing.
    bool startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
    void stopPlaying();
    bool IsPlaying() const { return m_source != nullptr; }

protected:
    explicit MediaSink(UsageEnvironment& env) : Medium(env) {}
    ~MediaSink() override = default;
    void OnClose() override { stopPlaying(); }
    // Ask the source for the next frame.
    virtual bool continuePlaying() = 0;
    void onSourceClosure();
    static void onSourceClosure(void* clientData);

    FramedSource* m_source = nullptr;

private:
    afterPlayingFunc* m_afterFunc = nullptr;
    void* m_afterClientData = nullptr;
};
