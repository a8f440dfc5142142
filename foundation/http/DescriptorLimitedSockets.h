#pragma once
// Sockets of a handle set up here are opened by our callback, so that a
// connection the process has no descriptor for fails at once (libcurl code
// 7, "could not connect") with a level-100 line naming the camera and the
// process's descriptor limit; its owner retries on its own schedule.

#include <curl/curl.h>

void OpenSocketsWithinLimit(CURL* handle);
