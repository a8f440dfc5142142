#pragma once
// The scripted RTSP server (support/ScriptedRtspPeer.h) driven together with
// an RTSP session from the test's own select loop.

#include "foundation/util/DescriptorSet.h"

#include <algorithm>
#include <functional>

#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "support/ScriptedRtspPeer.h"

namespace rtsptest
{

// One pass of a processing loop over the session and the peer.
inline void Step(TessalyRtspCommandHandler& session, CRtspTestPeer& peer, int waitMs = 5)
{
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    const int a = session.FdSet(&r, &w, &e);
    const int b = peer.FdSet(&r);
    timeval tv{0, waitMs * 1000};
    if (SelectDescriptors(std::max(a, b) + 1, &r, &w, &e, &tv) < 0)
    {
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
    }
    peer.Process(&r);
    session.Perform(&r, &w, &e);
}

// Steps until done() or the step budget is spent; returns done().
inline bool RunUntil(TessalyRtspCommandHandler& session, CRtspTestPeer& peer, const std::function<bool()>& done,
                     int steps = 400)
{
    for (int i = 0; i < steps && !done(); ++i)
        Step(session, peer);
    return done();
}

}  // namespace rtsptest
