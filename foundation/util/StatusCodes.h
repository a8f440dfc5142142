#pragma once
// The status numbers reported to the host for a device or a stream, and the
// small error-number maps around them.

// Host status values.
constexpr int StatusOk() { return 0; }
constexpr int StatusDataTimeout() { return 1; }
constexpr int StatusNetworkError() { return 2; }
constexpr int StatusRtspError() { return 3; }
constexpr int StatusNoPlaybackUrl() { return 5; }
constexpr int StatusNoPlaybackTransport() { return 6; }
constexpr int StatusBadCodec() { return 7; }
constexpr int StatusBadResolution() { return 8; }
constexpr int StatusBadFramerate() { return 9; }
constexpr int StatusBadQuality() { return 10; }

// The status when 200 <= status <= 600, else -1.
int HttpStatusOrInvalid(const int& status);
// An HTTP status (200 to 600) stands as the host status; every other code
// (libcurl numbers, the channel's pseudo statuses) is StatusNetworkError().
int HttpStatusToStatus(unsigned code);
// 503 for -1, 401 for 1, -1 for anything else.
int MapHttpErrorStatus(const int& code);
// The Windows Sockets number of a POSIX socket error; other numbers + 12000.
int ErrnoToWinsockError(const int& error);
// The status code of "HTTP/x.y NNN reason" (first line only), or -1.
int ParseHttpStatusLine(const char* text);
