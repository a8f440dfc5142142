#pragma once
// Outside text made fit for a log line: control characters shown as '?',
// long texts cut, and a URL's login left out. Camera-supplied URLs, rule
// names and ids go through these before they reach the log.

#include <cstddef>
#include <string>

// Bytes below 0x20 and 0x7f become '?'; beyond max characters the text is
// cut and "..." appended.
std::string LogSafeText(const std::string& text, std::size_t max = 200);
// The URL without the "user:password@" of its authority, then LogSafeText.
std::string LogSafeUrl(const std::string& url, std::size_t max = 300);
