/*
 * Drives the pull cycle between a source and its sink. getNextFrame stores the request and starts
 * the subclass, which finishes through afterGetting or handleClosure; a sink is told of closure
 * through onSourceClosure.
 */
#include "media/live/FramedSource.h"

void FramedSource::getNextFrame(uint8_t* to, uint32_t maxSize, afterGettingFunc* afterGettingFn,
                                void* afterGettingClientData, onCloseFunc* onCloseFn, void* onCloseClientData)
{
    // One request at a time: a second one is ignored and its callbacks are not stored.
    if (IsClosing() || m_awaitingData)
        return;
    fTo = to;
    fMaxSize = to ? maxSize : 0;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fFlags = 0;
    m_afterGettingFn = afterGettingFn;
    m_afterGettingClientData = afterGettingClientData;
    m_onCloseFn = onCloseFn;
    m_onCloseClientData = onCloseClientData;
    // Set before doGetNextFrame, as afterGetting ignores a source that is not waiting.
    m_awaitingData = true;
    doGetNextFrame();
}

void FramedSource::stopGettingFrames()
{
    m_awaitingData = false;
    m_afterGettingFn = nullptr;
    m_onCloseFn = nullptr;
    doStopGettingFrames();
}

void FramedSource::afterGetting(FramedSource* source)
{
    if (source == nullptr || !source->m_awaitingData)
        return;
    // Cleared before the callback, so that the callback can request the next frame.
    source->m_awaitingData = false;
    afterGettingFunc* fn = source->m_afterGettingFn;
    if (fn)
    {
        DispatchGuard guard(*source);
        fn(source->m_afterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
           source->fPresentationTime, source->fDurationInMicroseconds, source->fSourceTime, source->fFlags);
    }
}

void FramedSource::handleClosure()
{
    m_awaitingData = false;
    onCloseFunc* fn = m_onCloseFn;
    // Cleared before the call, so a repeated closure does not run it twice.
    m_onCloseFn = nullptr;
    if (fn)
    {
        DispatchGuard guard(*this);
        fn(m_onCloseClientData);
    }
}

bool MediaSink::startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData)
{
    if (m_source != nullptr || IsClosing())
        return false;
    m_source = &source;
    m_afterFunc = afterFunc;
    m_afterClientData = afterClientData;
    return continuePlaying();
}

void MediaSink::stopPlaying()
{
    if (m_source)
        m_source->stopGettingFrames();
    m_source = nullptr;
    m_afterFunc = nullptr;
}

void MediaSink::onSourceClosure(void* clientData)
{
    static_cast<MediaSink*>(clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure()
{
    // Source and function are both cleared first, which lets the callback start playing again.
    m_source = nullptr;
    afterPlayingFunc* fn = m_afterFunc;
    m_afterFunc = nullptr;
    if (fn)
    {
        DispatchGuard guard(*this);
        fn(m_afterClientData);
    }
}
