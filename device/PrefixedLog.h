#pragma once
// The device layer's one log call with a prefix: the device name, the
// input or the context goes in front of the line, as one line that the log
// call cuts at kLogTextMax exactly as if the caller had formatted the prefix
// and the text together.

#include <cstdarg>

#include "foundation/util/Log.h"

// prefix is copied verbatim (it is never a format); the format must be a
// literal of ours, outside text goes in through "%s".
void LogPrefixed(int level, const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogPrefixedV(int level, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
