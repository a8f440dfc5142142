#pragma once
// Access-unit assembly shared by the H.264 and H.265 handlers: slices are
// collected in a pooled frame behind start codes; the frame is finished when
// the next picture starts, on the RTP marker of its last unit, or when a
// unit of another picture arrives without its first slice. Parameter sets go
// in front of every key frame. With B pictures in the stream one finished
// frame is held back so that times leave in order.
//
// Each unit's bytes are copied once, from the media buffer (or from where
// the receive path lent them) into the frame;
// a finished frame reaches the start of the media buffer by exchanging the
// frame's block with the buffer's storage (a copy only where the buffer
// cannot exchange). The frame of a new picture is taken, and the unit that
// starts it appended, before the previous picture is handed over, while the
// unit still lies in the media buffer.
//
// Whether a frame may reach the session is decided per frame: a picture
// that began before the first key picture (a camera that leaves the marker
// off the last unit before its first key frame, or a picture held back for
// reordering) is given back to the pool unseen, and until a key frame has
// been handed over no other frame is (a key picture lost on the way, or a
// byte-stream unit that overtakes the key picture being built). The first
// frame handed over is always a key frame.

#include <cstdint>

#include "media/payload/FramePool.h"
#include "media/payload/MediaSessionPacketHandler.h"

class AccessUnitPacketHandler : public VideoMediaSessionPacketHandler
{
public:
    AccessUnitPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, ECodecId codecId)
        : VideoMediaSessionPacketHandler(mediaBuffer, codecId)
    {
    }

    bool IsReordering() const { return m_reordering; }
    bool ReadsLentUnits() const override { return true; }
    bool HasCurrentFrame() const { return m_current != nullptr; }

protected:
    // Runs on the new, empty frame of a key picture.
    virtual void InsertParameterSets(QV::IMediaFrame& frame) = 0;
    // After the parameter sets of a key picture are in (H.264 reads the
    // picture format there).
    virtual void OnKeyFrameStarted(QV::IMediaFrame& /*frame*/) {}

    // The slice NAL unit of length bytes at data (the start of the media
    // buffer, or lent). frameType is that of its picture (FrameTypeNone
    // drops the unit).
    uint32_t ProcessSliceNal(const uint8_t* data, EFrameType frameType, bool pictureStart, uint32_t length,
                             uint64_t time, const SPacketUnitInfo& info);
    uint32_t DeliverFrame();
    // The finished frame to the start of the media buffer; its length, or 0
    // when the buffer cannot hold it whole.
    uint32_t HandOver(QV::IMediaFrame& frame);
    uint32_t CopyToMediaBuffer(const uint8_t* data, uint32_t length);
    // Loses the picture being built (a unit of it arrived cut or unreadable).
    void DropCurrentFrame();
    // A finished frame may be handed over: its picture began at or after
    // the first key picture (afterKey), and it is a key frame or one has
    // been handed over already.
    bool MayLeave(const QV::IMediaFrame& frame, bool afterKey) const;
    void NoteHandedOver(const QV::IMediaFrame& frame, uint32_t length);

    FramePool m_pool;
    bool m_reordering = false;
    QV::MediaFramePtr m_current;
    QV::MediaFramePtr m_held;
    // The picture of m_current / m_held is the first key picture or began
    // after it.
    bool m_currentAfterKey = false;
    bool m_heldAfterKey = false;
    bool m_keyHandedOver = false;  // a key frame has been handed over
    bool m_currentHasUnitTime = false;
    int64_t m_currentUnitTimeUs = 0;
};
