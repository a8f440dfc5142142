#pragma once
// <regex> for the PTZ reply parsers. GCC 12's optimised sanitizer builds
// report a false maybe-uninitialized inside the standard regex automaton.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
