#pragma once
// Access-unit assembly shared by the H.264 and H.265 handlers: slices are
// collected in a pooled frame behind start codes; the frame is finished when
// the next picture starts, on the RTP marker of its last unit, or when a
// unit of another picture arrives without its first slice. Parameter sets go
// in front of every key frame. With B pictures in the stream one finished
// frame is held back so that times leave in order.

#include <cstdint>

#include "media/payload/FramePool.h"
#include "media/payload/MediaSessionPacketHandler.h"
#include "media/payload/RawFrameCache.h"

class AccessUnitPacketHandler : public VideoMediaSessionPacketHandler
{
public:
    AccessUnitPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, ECodecId codecId)
        : VideoMediaSessionPacketHandler(mediaBuffer, codecId)
    {
    }

    bool IsReordering() const { return m_reordering; }
    bool HasCurrentFrame() const { return m_current != nullptr; }

protected:
    // Runs on the new, empty frame of a key picture.
    virtual void InsertParameterSets(QV::IMediaFrame& frame) = 0;
    // After the parameter sets of a key picture are in (H.264 reads the
    // picture format there).
    virtual void OnKeyFrameStarted(QV::IMediaFrame& /*frame*/) {}

    // The slice NAL unit of length bytes at the start of the media buffer.
    // frameType is that of its picture (FrameTypeNone drops the unit).
    uint32_t ProcessSliceNal(EFrameType frameType, bool pictureStart, uint32_t length, uint64_t time,
                             const SPacketUnitInfo& info);
    uint32_t DeliverFrame();
    uint32_t CopyToMediaBuffer(const uint8_t* data, uint32_t length);
    // Loses the picture being built (a unit of it arrived cut or unreadable).
    void DropCurrentFrame();

    FramePool m_pool;
    bool m_reordering = false;
    QV::MediaFramePtr m_current;
    QV::MediaFramePtr m_held;
    RawFrameCache m_rawCache;
    bool m_currentHasUnitTime = false;
    int64_t m_currentUnitTimeUs = 0;
};
