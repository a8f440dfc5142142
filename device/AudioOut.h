#pragma once
// The camera's speaker as the host sees it: whether the camera has one and
// whether it is switched on, the host's name and recording schedule of the
// speaker "input", and the streamed upload that carries host audio to the
// camera while the host keeps talking. One per primary context.

#include "foundation/util/KaloResponse.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CDevice;
class TiXmlElement;

namespace ipcam
{
class CAudioToDeviceChannel;
}

// The recording schedule of an audio input as the host first sees it: one
// "Entry" over the whole week (hours 0 to 167) without recording.
std::unique_ptr<TiXmlElement> MakeWholeWeekSchedule();
// Takes a host element's "Name" attribute into name and a copy of its
// "Schedule" child into schedule; true when either changed (a schedule
// child always counts as a change).
bool ApplyAudioInputNaming(const TiXmlElement* element, std::string& name, std::unique_ptr<TiXmlElement>& schedule);

class AudioOut
{
public:
    // Port and path of the camera's speaker endpoint (plain HTTP).
    static constexpr unsigned kSpeakerPort = 3000;
    static constexpr uint32_t kIdlePeriodMs = 10000;

    explicit AudioOut(CDevice* device);
    ~AudioOut();
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    // Takes the camera's "Audio.Out" explain reply; true when the speaker
    // appeared, disappeared or was switched.
    bool ReadSettings(const KaloResponseMap& values);
    // A host "Input" (name, schedule) or "AudioChannel" (switch) element of
    // the speaker; true when the description changed here.
    bool ApplyXml(const TiXmlElement* element);
    // The speaker's "AudioChannel" (asChannel) or "Input" element, owned by
    // the caller; null when the camera has no speaker.
    TiXmlElement* BuildXml(bool asChannel, uint32_t address) const;
    // Sends host audio to the camera, opening the upload when none is open.
    void Open(const uint8_t* data, uint32_t length);
    // Drops the upload. fromChannelTask: called from the upload's own
    // scheduled task.
    void Reset(bool fromChannelTask);

    bool IsSupported() const { return m_supported; }
    bool IsEnabled() const { return m_enabled; }
    bool HasChannel() const { return m_channel != nullptr; }
    const std::string& GetName() const { return m_name; }

    // Where the reply of "UpdateAudioOut" goes (the owning primary context
    // re-reads the speaker's state); without one the reply is dropped.
    void SetUpdateReplyHandler(std::function<bool(const char*, unsigned)> handler)
    {
        m_updateReply = std::move(handler);
    }

    // Test seam: the speaker endpoint's port (kSpeakerPort unless set).
    void SetPortForTest(unsigned port) { m_port = port; }

private:
    bool m_supported = false;
    bool m_enabled = false;
    std::string m_name = "Audio Output";
    CDevice* m_device;
    std::unique_ptr<TiXmlElement> m_schedule;
    std::vector<std::string> m_headers;
    std::unique_ptr<ipcam::CAudioToDeviceChannel> m_channel;
    unsigned m_port = kSpeakerPort;
    bool m_plainHttpWarned = false;
    std::function<bool(const char*, unsigned)> m_updateReply;
};
