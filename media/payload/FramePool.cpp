/*
 * Recycles video frames through one queue per frame type: Take empties a queue from the front
 * before asking the factory, and GiveBack refills it at the back.
 */
#include "media/payload/FramePool.h"

#include <utility>

QV::MediaFramePtr FramePool::Take(EFrameType type)
{
    QV::MediaFramePtr frame;
    const std::size_t slot = static_cast<std::size_t>(type);
    if (slot < kSlots && !m_queues[slot].empty())
    {
        std::vector<QV::MediaFramePtr>& queue = m_queues[slot];
        frame = std::move(queue.front());
        queue.erase(queue.begin());
    }
    else
    {
        frame = m_factory(type);
    }
    // Cleared here and not in GiveBack, so waiting frames still hold their old content; the
    // factory may yield null.
    if (frame)
        frame->Clear();
    return frame;
}

void FramePool::GiveBack(QV::MediaFramePtr frame)
{
    if (!frame)
        return;
    const std::size_t slot = static_cast<std::size_t>(frame->GetFrameType());
    if (slot < kSlots)
        m_queues[slot].push_back(std::move(frame));
}

std::size_t FramePool::Count(EFrameType type) const
{
    const std::size_t slot = static_cast<std::size_t>(type);
    return slot < kSlots ? m_queues[slot].size() : 0;
}
