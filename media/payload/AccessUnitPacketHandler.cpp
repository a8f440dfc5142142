#include "media/payload/AccessUnitPacketHandler.h"

#include <cstring>
#include <utility>

uint32_t AccessUnitPacketHandler::ProcessSliceNal(const uint8_t* data, EFrameType frameType, bool pictureStart,
                                                  uint32_t length, uint64_t time, const SPacketUnitInfo& info)
{
    if (data == nullptr || frameType == FrameTypeNone)
        return 0;

    if (!pictureStart)
    {
        if (!m_current)
            return 0;
        if (info.hasUnitTime && m_currentHasUnitTime && info.unitTimeUs != m_currentUnitTimeUs)
        {
            // A slice of the next picture whose first slice was lost: the
            // picture so far is finished, the orphan slice is dropped.
            return DeliverFrame();
        }
        m_current->Append(data, length, time);
        return info.endOfFrame ? DeliverFrame() : 0;
    }

    // The new picture's frame first, with its unit appended while the unit
    // still lies in the media buffer: handing the previous picture over
    // replaces that buffer's storage.
    QV::MediaFramePtr next = m_pool.Take(frameType);
    const bool nextAfterKey = m_synced || frameType == FrameTypeI;
    if (next)
    {
        if (frameType == FrameTypeI)
        {
            InsertParameterSets(*next);
            OnKeyFrameStarted(*next);
        }
        next->Append(data, length, time);
        next->SetCaptureTime(m_captureTime);
    }
    uint32_t result = DeliverFrame();
    m_current = std::move(next);
    m_currentAfterKey = nextAfterKey;
    if (!m_current)
        return result;
    m_currentHasUnitTime = info.hasUnitTime;
    m_currentUnitTimeUs = info.unitTimeUs;
    if (frameType == FrameTypeI)
        m_synced = true;
    else if (frameType == FrameTypeB)
        m_reordering = true;
    // One call can hand over one frame: a picture that ends in the same
    // unit that finished the previous one waits for the next picture start.
    if (info.endOfFrame && result == 0)
        result = DeliverFrame();
    return result;
}

uint32_t AccessUnitPacketHandler::DeliverFrame()
{
    if (!m_reordering)
    {
        if (!m_current)
            return 0;
        if (!MayLeave(*m_current, m_currentAfterKey))
        {
            DropCurrentFrame();
            return 0;
        }
        const uint32_t n = HandOver(*m_current);
        NoteHandedOver(*m_current, n);
        m_frameType = m_current->GetFrameType();
        m_frameTime = m_current->GetTimestamp();
        m_lastCaptureTime = m_current->GetCaptureTime();
        m_pool.GiveBack(std::move(m_current));
        m_current.reset();
        return n;
    }
    if (!m_held)
    {
        m_held = std::move(m_current);
        m_heldAfterKey = m_currentAfterKey;
        m_current.reset();
        return 0;
    }
    if (!m_current)
        return 0;
    if (!MayLeave(*m_held, m_heldAfterKey))
    {
        // Held back from before the first key frame: it leaves unseen, and
        // the times of the two frames stay their own.
        m_pool.GiveBack(std::move(m_held));
        m_held = std::move(m_current);
        m_heldAfterKey = m_currentAfterKey;
        m_current.reset();
        return 0;
    }
    if (static_cast<int64_t>(m_current->GetTimestamp()) < static_cast<int64_t>(m_held->GetTimestamp()))
    {
        const uint64_t currentTime = m_current->GetTimestamp();
        const uint64_t heldTime = m_held->GetTimestamp();
        m_current->SetTimestamp(heldTime);
        m_held->SetTimestamp(currentTime);
        const TCaptureTime currentCapture = m_current->GetCaptureTime();
        const TCaptureTime heldCapture = m_held->GetCaptureTime();
        m_current->SetCaptureTime(heldCapture);
        m_held->SetCaptureTime(currentCapture);
    }
    const uint32_t n = HandOver(*m_held);
    NoteHandedOver(*m_held, n);
    m_frameType = m_held->GetFrameType();
    m_frameTime = m_held->GetTimestamp();
    m_pool.GiveBack(std::move(m_held));
    m_held = std::move(m_current);
    m_heldAfterKey = m_currentAfterKey;
    m_current.reset();
    return n;
}

bool AccessUnitPacketHandler::MayLeave(const QV::IMediaFrame& frame, bool afterKey) const
{
    return afterKey && (m_keyHandedOver || frame.GetFrameType() == FrameTypeI);
}

void AccessUnitPacketHandler::NoteHandedOver(const QV::IMediaFrame& frame, uint32_t length)
{
    if (length != 0 && frame.GetFrameType() == FrameTypeI)
        m_keyHandedOver = true;
}

uint32_t AccessUnitPacketHandler::HandOver(QV::IMediaFrame& frame)
{
    if (m_mediaBuffer == nullptr)
        return 0;
    const uint32_t length = frame.GetLength();
    if (frame.HandOverTo(*m_mediaBuffer))
        return length;
    return CopyToMediaBuffer(frame.GetData(), length);
}

uint32_t AccessUnitPacketHandler::CopyToMediaBuffer(const uint8_t* data, uint32_t length)
{
    if (m_mediaBuffer == nullptr)
        return 0;
    uint32_t granted = 0;
    uint8_t* target = m_mediaBuffer->GetBuffer(length, granted);
    if (target == nullptr)
        return 0;
    // A frame the buffer cannot hold whole is not handed over cut.
    if (data == nullptr || granted != length)
        return 0;
    if (length > 0)
        std::memcpy(target, data, length);
    return length;
}

void AccessUnitPacketHandler::DropCurrentFrame()
{
    if (m_current)
    {
        m_pool.GiveBack(std::move(m_current));
        m_current.reset();
    }
}
