#pragma once
// The module's one log call. Everything logs through LogMessage; the text
// reaches the host through the ILogSink that the host boundary installs.
// Below the host boundary nothing knows how a line travels.

#include <cstddef>

enum LogLevel
{
    LogRoutine = 0,       // routine
    LogInfo = 25,         // informational and statistics
    LogNotice = 50,
    LogWarning = 75,      // warnings and recoverable errors
    LogSevere = 100
};

// Longest text that reaches the host; longer lines are cut.
constexpr std::size_t kLogTextMax = 511;

class ILogSink
{
public:
    virtual ~ILogSink() = default;
    // text is NUL-terminated, length excludes the NUL (at most kLogTextMax).
    virtual void WriteLog(int level, const char* text, std::size_t length) = 0;
};

// Installs the sink (nullptr drops every line). Not thread-safe against a
// concurrent LogMessage; the host boundary sets it once at load.
void SetLogSink(ILogSink* sink);
ILogSink* GetLogSink();

// printf-style; the format must be a literal of ours. Outside text (camera
// replies, host text, exception texts) always goes in through "%s".
void LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
