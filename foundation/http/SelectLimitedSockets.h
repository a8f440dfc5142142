#pragma once
// libcurl's transfers are watched through select() (curl_multi_fdset),
// which cannot hold a descriptor at or above FD_SETSIZE: libcurl leaves such
// a socket out of the sets and its transfer would wait for its time-out
// unwatched. Sockets of a handle set up here are opened by our callback,
// which refuses such a descriptor at once: the connection fails (libcurl
// code 7, "could not connect") and a level-100 line names the limit and the
// camera.

#include <curl/curl.h>

void OpenSocketsWithinSelect(CURL* handle);
