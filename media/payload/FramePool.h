#pragma once
// Frames kept per frame type for reuse, so that after the first pictures no
// frame is allocated.

#include <deque>
#include <map>
#include <memory>

#include "media/payload/VideoFrame.h"

class FramePool
{
public:
    typedef QV::MediaFramePtr (*Factory)(EFrameType);
    explicit FramePool(Factory factory = &QV::VideoFrame::Create) : m_factory(factory) {}

    // A cleared frame of that type: a given-back one when there is one.
    QV::MediaFramePtr Take(EFrameType type);
    void GiveBack(const QV::MediaFramePtr& frame);
    std::size_t Count(EFrameType type) const;

private:
    typedef std::deque<QV::MediaFramePtr> FrameQueue;
    std::map<EFrameType, std::shared_ptr<FrameQueue>> m_queues;
    Factory m_factory;
};
