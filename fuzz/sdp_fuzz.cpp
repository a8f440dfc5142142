// SDP parser: bounded results, every accessor answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "media/live/MediaSession.h"
#include "media/live/RtspMessage.h"

// Parses the input as a session description, walks its subsessions and aborts at the first broken
// bound, which the fuzzer reports as a crash; input the parser refuses ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    const std::string text(reinterpret_cast<const char*>(data), size);
    // c_str() passes no length, so the parser sees the text only up to the first zero byte.
    MediaSession* session = MediaSession::createNew(*env, text.c_str());
    if (session == nullptr)
        return 0;
    if (session->Subsessions().size() > kMaxSubsessions)
        abort();
    MediaSubsessionIterator it(*session);
    std::size_t count = 0;
    while (MediaSubsession* s = it.next())
    {
        ++count;
        if (s->codecName() == nullptr || std::string(s->codecName()).size() > 64 || s->rtpPayloadFormat() > 127)
            abort();
        // A missing attribute, or even a null name, must yield a string rather than null.
        if (s->attrVal_str("config") == nullptr || s->attrVal_str(nullptr) == nullptr)
            abort();
        if (s->FmtpParameters().size() > 64)
            abort();
        const std::string url = transport::ResolveControlUrl("rtsp://127.0.0.1/s/", s->controlPath());
        if (url.empty())
            abort();
        (void)s->DepacketiserConfig();
    }
    // The iterator must visit as many subsessions as the list holds, neither skipping nor
    // repeating.
    if (count != session->Subsessions().size())
        abort();
    Medium::close(session);
    return 0;
}
