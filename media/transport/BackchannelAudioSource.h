#pragma once
// The source played into an RTSP audio back-channel subsession
// ("audio_sendonly"): audio frames queued with Enqueue are delivered one per
// frame request, oldest first, from the scheduler's delivery event (never
// from inside the request). Nothing in the module queues audio on it today;
// the session makes one for every back-channel subsession it sets up.

#include <cstdint>
#include <deque>
#include <vector>

#include "media/live/FramedSource.h"

namespace transport
{

struct SBackchannelParameters
{
    uint32_t timeMode = 1;       // 2: frames carry the time they were queued
    uint16_t sampleSize = 1000;  // kept, not used
    uint16_t sampleRate = 8000;  // samples (bytes) per second, for durations
};

class BackchannelAudioSource : public FramedSource
{
public:
    static BackchannelAudioSource* createNew(UsageEnvironment& env, const SBackchannelParameters& parameters);

    // Copies one frame, stamped with the current time of day.
    void Enqueue(const void* data, uint32_t size);
    std::size_t QueuedFrames() const { return m_frames.size(); }
    // Fires the delivery event (the session's descriptor step does this
    // while frames wait).
    void TriggerDelivery();

    uint32_t TimeMode() const { return m_timeMode; }
    uint16_t SampleSize() const { return m_sampleSize; }
    uint16_t SampleRate() const { return m_sampleRate; }

protected:
    BackchannelAudioSource(UsageEnvironment& env, const SBackchannelParameters& parameters);
    ~BackchannelAudioSource() override;
    void doGetNextFrame() override;

private:
    struct SFrame
    {
        std::vector<uint8_t> data;
        ext::TimeVal time;
    };
    static void DeliveryEvent(void* self);
    void Deliver();

    EventTriggerId m_trigger = 0;
    TaskToken m_fallbackTask = 0;  // when no event trigger was free
    uint32_t m_timeMode;
    uint16_t m_sampleSize;
    uint16_t m_sampleRate;
    std::deque<SFrame> m_frames;
};

}  // namespace transport
