#include "media/payload/FramePool.h"

QV::MediaFramePtr FramePool::Take(EFrameType type)
{
    std::shared_ptr<FrameQueue>& queue = m_queues[type];
    if (!queue)
        queue = std::make_shared<FrameQueue>();
    QV::MediaFramePtr frame;
    if (!queue->empty())
    {
        frame = queue->front();
        queue->pop_front();
    }
    else
    {
        frame = m_factory(type);
    }
    if (frame)
        frame->Clear();
    return frame;
}

void FramePool::GiveBack(const QV::MediaFramePtr& frame)
{
    if (!frame)
        return;
    std::shared_ptr<FrameQueue>& queue = m_queues[frame->GetFrameType()];
    if (!queue)
        queue = std::make_shared<FrameQueue>();
    queue->push_back(frame);
}

std::size_t FramePool::Count(EFrameType type) const
{
    auto it = m_queues.find(type);
    return (it == m_queues.end() || !it->second) ? 0 : it->second->size();
}
