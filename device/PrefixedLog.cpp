#include "device/PrefixedLog.h"

#include <cstdio>

void LogPrefixedV(int level, const char* prefix, const char* format, va_list args)
{
    // One buffer for prefix and text: the line keeps its first kLogTextMax
    // characters, wherever the prefix ends.
    char text[kLogTextMax + 1];
    int used = std::snprintf(text, sizeof text, "%s", prefix != nullptr ? prefix : "");
    if (used < 0)
    {
        text[0] = '\0';
        used = 0;
    }
    if (static_cast<std::size_t>(used) < kLogTextMax && format != nullptr)
        std::vsnprintf(text + used, sizeof text - static_cast<std::size_t>(used), format, args);
    LogMessage(level, "%s", text);
}

void LogPrefixed(int level, const char* prefix, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogPrefixedV(level, prefix, format, args);
    va_end(args);
}
