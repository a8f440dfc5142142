#pragma once
// The payload-handler family: one handler per media subsession turns the
// unit the receive path put at the start of the media buffer (or, for the
// handlers that read lent units, left where it keeps it) into what goes to
// the host.

#include <cstdint>
#include <string>

#include "media/payload/MediaBuffer.h"
#include "media/payload/PayloadTypes.h"

class MediaSessionPacketHandler
{
public:
    explicit MediaSessionPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, ECodecId codecId)
        : m_mediaBuffer(mediaBuffer), m_codecId(codecId)
    {
    }
    virtual ~MediaSessionPacketHandler() = default;
    MediaSessionPacketHandler(const MediaSessionPacketHandler&) = delete;
    MediaSessionPacketHandler& operator=(const MediaSessionPacketHandler&) = delete;

    // One unit of length bytes lies at the start of the media buffer. Returns
    // the length of a finished frame now at the start of the buffer, or 0.
    virtual uint32_t HandlePacket(uint32_t length, uint64_t time) = 0;
    virtual void Reset() = 0;
    virtual ECodecId GetCodecId() const { return m_codecId; }
    virtual void SetCodecId(ECodecId codecId)
    {
        if (m_codecId != codecId)
            m_codecId = codecId;
    }

    // Called by the session right before HandlePacket; applies to that call.
    void SetUnitInfo(const SPacketUnitInfo& info) { m_unitInfo = info; }
    // True for handlers that can read a unit where the receive path keeps
    // it (SetUnitData); the others read it at the start of the media buffer.
    virtual bool ReadsLentUnits() const { return false; }
    // Called by the session right before HandlePacket with the unit's bytes
    // when they do not lie in the media buffer (null: they do); applies to
    // that call.
    void SetUnitData(const uint8_t* data) { m_unitData = data; }

    // The subsession's codec name; a change sets the changed flag.
    void SetName(const std::string& name)
    {
        if (m_name != name)
        {
            m_name = name;
            m_changed = true;
        }
    }
    const std::string& GetName() const { return m_name; }
    bool IsChanged() const { return m_changed; }
    void SetChanged(bool changed) { m_changed = changed; }
    QVRTSP::IMediaBuffer* GetMediaBuffer() const { return m_mediaBuffer; }

protected:
    // The unit information of the present call, cleared for the next one.
    SPacketUnitInfo TakeUnitInfo()
    {
        SPacketUnitInfo info = m_unitInfo;
        m_unitInfo = SPacketUnitInfo();
        return info;
    }

    // The present call's unit of length bytes: the lent bytes, else the
    // start of the media buffer when it holds length bytes; null otherwise
    // (and always without a media buffer).
    // Cleared for the next call.
    const uint8_t* TakeUnitData(uint32_t length)
    {
        const uint8_t* lent = m_unitData;
        m_unitData = nullptr;
        if (m_mediaBuffer == nullptr)
            return nullptr;  // nowhere to hand a frame over
        if (lent != nullptr)
            return lent;
        if (length > m_mediaBuffer->GetCapacity())
            return nullptr;
        return m_mediaBuffer->GetData();
    }

    QVRTSP::IMediaBuffer* m_mediaBuffer;
    std::string m_name;
    ECodecId m_codecId;
    bool m_changed = false;
    SPacketUnitInfo m_unitInfo;
    const uint8_t* m_unitData = nullptr;
};

class VideoMediaSessionPacketHandler : public MediaSessionPacketHandler
{
public:
    VideoMediaSessionPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, ECodecId codecId)
        : MediaSessionPacketHandler(mediaBuffer, codecId)
    {
    }

    virtual uint32_t EstimateBufferSize(uint32_t width, uint32_t height) = 0;
    virtual EFrameType GetFrameType() const { return m_frameType; }
    virtual uint64_t GetTimestamp() const { return m_frameTime; }
    virtual void SetCaptureTime(TCaptureTime captureTime) { m_captureTime = captureTime; }
    virtual TCaptureTime GetCaptureTime() const { return m_lastCaptureTime; }
    virtual EFrameType SliceTypeToFrameType(uint32_t sliceType) = 0;

    // Frame type none, not synced, size and rate unknown; stored parameter
    // sets, pools and pending frames stay.
    void Reset() override;

    void SetUserDataBuffer(QVRTSP::IMediaBuffer* buffer) { m_userDataBuffer = buffer; }
    QVRTSP::IMediaBuffer* GetUserDataBuffer() const { return m_userDataBuffer; }
    bool HasUserData() const { return m_userData; }
    bool IsSynced() const { return m_synced; }
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    int32_t GetFrameRate() const { return m_frameRate; }

protected:
    // Stores a picture-format value; a change sets the changed flag.
    void UpdateFormatValue(int32_t& field, int32_t value)
    {
        if (field != value)
        {
            field = value;
            m_changed = true;
        }
    }
    // Copies a unit into the user-data buffer; true when something was copied.
    bool CopyUserData(const uint8_t* data, uint32_t length);
    static uint32_t EstimateWithFactor(uint32_t width, uint32_t height, double factor, uint32_t minimum);

    EFrameType m_frameType = FrameTypeNone;
    uint64_t m_frameTime = 0;
    QVRTSP::IMediaBuffer* m_userDataBuffer = nullptr;
    bool m_userData = false;
    TCaptureTime m_captureTime = 0;
    TCaptureTime m_lastCaptureTime = 0;
    bool m_synced = false;
    int32_t m_width = -1;
    int32_t m_height = -1;
    int32_t m_frameRate = -1;
};

class AudioMediaSessionPacketHandler : public MediaSessionPacketHandler
{
public:
    AudioMediaSessionPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, const std::string& handlerName)
        : MediaSessionPacketHandler(mediaBuffer, CodecAudio), m_handlerName(handlerName)
    {
    }

    void Reset() override;

    const std::string& GetHandlerName() const { return m_handlerName; }
    uint32_t GetBitRate() const { return m_bitRate; }
    uint32_t GetSampleRate() const { return m_sampleRate; }
    uint32_t GetSamplesPerPacket() const { return m_samplesPerPacket; }
    uint32_t GetChannelCount() const { return m_channelCount; }
    // Set by the session from the subsession; a changed rate sets the flag.
    void SetSampleRate(uint32_t rate)
    {
        if (m_sampleRate != rate)
        {
            m_sampleRate = rate;
            m_changed = true;
        }
    }
    void SetChannelCount(uint32_t count) { m_channelCount = count; }

protected:
    // Stores the count; a move by more than 8 sets the changed flag.
    void UpdateSamplesPerPacket(uint32_t samples);
    // The unit's storage when it is usable as received: not truncated and
    // wholly granted. Null otherwise (granted tells how much was granted).
    uint8_t* TakeWholeUnit(uint32_t length, uint32_t& granted);

    std::string m_handlerName;
    uint32_t m_bitRate = 0;
    uint32_t m_sampleRate = 8000;
    uint32_t m_samplesPerPacket = 1024;
    uint32_t m_channelCount = 1;
};
