/*
 * Queues audio frames and hands them to a reader one per request, with the scheduler in between so
 * that a request never completes inside itself. Enqueue copies a frame to the back of the queue;
 * doGetNextFrame and Enqueue only ask for a delivery, and Deliver, run later by the scheduler,
 * pops the front frame into the reader's buffer. The three share m_frames, which is not locked.
 */
#include "media/transport/BackchannelAudioSource.h"

#include <cstring>
#include <new>

namespace transport
{

namespace
{

ext::TimeVal NowOfDay(UsageEnvironment& env)
{
    const int64_t us = env.taskScheduler().Clock().WallUs();
    ext::TimeVal t;
    t.tv_sec = us / 1000000;
    t.tv_usec = us % 1000000;
    if (t.tv_usec < 0)
    {
        // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 us
        // gives 0 s and -1 us, turned here into -1 s and 999999 us.
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

}  // namespace

BackchannelAudioSource* BackchannelAudioSource::createNew(UsageEnvironment& env,
                                                          const SBackchannelParameters& parameters)
{
    return new BackchannelAudioSource(env, parameters);
}

BackchannelAudioSource::BackchannelAudioSource(UsageEnvironment& env, const SBackchannelParameters& parameters)
    : FramedSource(env),
      m_timeMode(parameters.timeMode),
      m_sampleSize(parameters.sampleSize),
      // A rate of 0 would give no duration at all.
      m_sampleRate(parameters.sampleRate != 0 ? parameters.sampleRate : 8000)
{
    m_trigger = envir().taskScheduler().createEventTrigger(&BackchannelAudioSource::DeliveryEvent);
}

BackchannelAudioSource::~BackchannelAudioSource()
{
    if (m_trigger != 0)
        envir().taskScheduler().deleteEventTrigger(m_trigger);
    // A fallback task left pending would run its lambda on the destroyed object.
    envir().taskScheduler().unscheduleDelayedTask(m_fallbackTask);
}

void BackchannelAudioSource::Enqueue(const void* data, uint32_t size)
{
    SFrame frame;
    frame.time = NowOfDay(envir());
    if (data != nullptr && size != 0)
    {
        try
        {
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            frame.data.assign(bytes, bytes + size);
        }
        catch (const std::bad_alloc&)
        {
            frame.data.clear();  // an empty frame: no memory for its bytes
        }
    }
    // Null or empty input is queued as well, as an empty frame that uses up one request.
    m_frames.push_back(std::move(frame));
    // A lone frame with no request waiting needs no event, because the next doGetNextFrame
    // triggers it.
    if (m_frames.size() > 1 || isCurrentlyAwaitingData())
        TriggerDelivery();
}

void BackchannelAudioSource::TriggerDelivery()
{
    if (m_frames.empty() || IsClosing())
        return;
    // A nonzero m_fallbackTask means a delivery is already scheduled, so at most one is pending.
    if (m_trigger != 0)
        envir().taskScheduler().triggerEvent(m_trigger, this);
    else if (m_fallbackTask == 0)
        m_fallbackTask = envir().taskScheduler().scheduleDelayedTask(
            0,
            [](void* self) {
                BackchannelAudioSource* source = static_cast<BackchannelAudioSource*>(self);
                // Cleared before Deliver, whose reader may ask for the next frame at once and must
                // be able to schedule again.
                source->m_fallbackTask = 0;
                source->Deliver();
            },
            this);
}

void BackchannelAudioSource::doGetNextFrame()
{
    // Never from inside the request: the event delivers.
    if (!m_frames.empty())
        TriggerDelivery();
}

void BackchannelAudioSource::DeliveryEvent(void* self)
{
    if (self != nullptr)
        static_cast<BackchannelAudioSource*>(self)->Deliver();
}

void BackchannelAudioSource::Deliver()
{
    // The event can fire with no request open; the frame then stays queued.
    if (!isCurrentlyAwaitingData() || m_frames.empty() || IsClosing())
        return;
    SFrame frame = std::move(m_frames.front());
    m_frames.pop_front();
    const uint32_t size = static_cast<uint32_t>(frame.data.size());
    // What does not fit is dropped with the frame: 1500 bytes into room for 1000 at rate 8000
    // deliver 1000, report 500 truncated and last 125000 us.
    fFrameSize = size > fMaxSize ? fMaxSize : size;
    fNumTruncatedBytes = size - fFrameSize;
    fPresentationTime = m_timeMode == 2 ? frame.time : NowOfDay(envir());
    fSourceTime = fPresentationTime;
    // One byte per sample.
    fDurationInMicroseconds =
        static_cast<uint32_t>(static_cast<float>(fFrameSize) / static_cast<float>(m_sampleRate) * 1000000.0f);
    if (fFrameSize != 0 && fTo != nullptr)
        std::memcpy(fTo, frame.data.data(), fFrameSize);
    // Comes last, since the reader's callback may request again or close this source.
    FramedSource::afterGetting(this);
}

}  // namespace transport
