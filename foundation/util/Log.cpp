/*
 * Formats each log line in a fixed stack buffer and hands it to the one installed sink, whose
 * atomic pointer the three functions share.
 */
#include "foundation/util/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{
std::atomic<ILogSink*> g_sink{nullptr};
}

void SetLogSink(ILogSink* sink)
{
    g_sink.store(sink);
}

ILogSink* GetLogSink()
{
    return g_sink.load();
}

void LogMessage(int level, const char* format, ...)
{
    ILogSink* sink = g_sink.load();
    if (sink == nullptr || format == nullptr)
        return;
    char text[kLogTextMax + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
    {
        text[0] = '\0';
        n = 0;
    }
    std::size_t length = static_cast<std::size_t>(n);
    // vsnprintf returns the uncut length: a 600-character line is reported to the sink as 511.
    if (length > kLogTextMax)
        length = kLogTextMax;
    sink->WriteLog(level, text, length);
}
