#pragma once
// A frame being assembled from NAL units: byte-stream form, every unit behind
// a four-byte start code.

#include <cstdint>
#include <memory>

#include "media/payload/MediaBuffer.h"
#include "media/payload/PayloadTypes.h"

namespace QV
{

// Largest frame, start codes included.
constexpr uint32_t kMaxFrameBytes = 0x400000;

class IMediaFrame
{
public:
    virtual ~IMediaFrame() = default;
    virtual const uint8_t* GetData() const = 0;
    // Appends 00 00 00 01 and length bytes; stores time as the frame's
    // timestamp even when the append fails.
    virtual bool Append(const uint8_t* data, uint32_t length, uint64_t timestamp) = 0;
    virtual uint32_t GetLength() const = 0;
    virtual EFrameType GetFrameType() const = 0;
    virtual uint64_t GetTimestamp() const = 0;
    virtual void SetTimestamp(const uint64_t& timestamp) = 0;
    virtual void SetCaptureTime(const TCaptureTime& captureTime) = 0;
    virtual TCaptureTime GetCaptureTime() const = 0;
    virtual void Clear() = 0;
    // Moves the frame's bytes into buffer without copying them (the frame's
    // block becomes the buffer's storage, the buffer's old storage the
    // frame's, and the frame is empty afterwards). False when this cannot be
    // done; frame and buffer are then unchanged and the caller copies.
    virtual bool HandOverTo(QVRTSP::IMediaBuffer& buffer)
    {
        (void)buffer;
        return false;
    }
};

typedef std::shared_ptr<IMediaFrame> MediaFramePtr;

class VideoFrame : public IMediaFrame
{
public:
    static MediaFramePtr Create(EFrameType frameType);
    ~VideoFrame() override;
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    const uint8_t* GetData() const override { return m_data; }
    bool Append(const uint8_t* data, uint32_t length, uint64_t timestamp) override;
    uint32_t GetLength() const override { return m_length; }
    EFrameType GetFrameType() const override { return m_frameType; }
    uint64_t GetTimestamp() const override { return m_timestamp; }
    void SetTimestamp(const uint64_t& timestamp) override { m_timestamp = timestamp; }
    void SetCaptureTime(const TCaptureTime& captureTime) override { m_captureTime = captureTime; }
    TCaptureTime GetCaptureTime() const override { return m_captureTime; }
    void Clear() override { m_length = 0; }
    bool HandOverTo(QVRTSP::IMediaBuffer& buffer) override;

    uint32_t GetCapacity() const { return m_capacity; }

private:
    explicit VideoFrame(EFrameType frameType) : m_frameType(frameType) {}
    void FreeBlock();

    TCaptureTime m_captureTime = 0;
    uint64_t m_timestamp = 0;
    EFrameType m_frameType;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    uint8_t* m_data = nullptr;
};

} // namespace QV
