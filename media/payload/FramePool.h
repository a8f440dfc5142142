#pragma once
// Frames kept per frame type for reuse, so that after the first pictures no
// frame is allocated. A fixed slot per type (no map lookup) and queues that
// keep their storage (no allocation per frame); frames travel in and out by
// moving their reference.

#include <array>
#include <cstddef>
#include <vector>

#include "media/payload/VideoFrame.h"

class FramePool
{
public:
    typedef QV::MediaFramePtr (*Factory)(EFrameType);
    explicit FramePool(Factory factory = &QV::VideoFrame::Create) : m_factory(factory) {}

    // A cleared frame of that type: the longest-waiting given-back one when
    // there is one, else a new one.
    QV::MediaFramePtr Take(EFrameType type);
    // Keeps the frame for the next Take of its type (frames of a type no
    // slot holds are let go).
    void GiveBack(QV::MediaFramePtr frame);
    std::size_t Count(EFrameType type) const;

private:
    // One slot per frame type, FrameTypeNone to FrameTypeS.
    static constexpr std::size_t kSlots = 5;
    // First-in first-out: frames are taken from the front (few wait at once).
    std::array<std::vector<QV::MediaFramePtr>, kSlots> m_queues;
    Factory m_factory;
};
