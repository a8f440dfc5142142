#pragma once
// Bounds on the XML documents the host hands the manager, checked on the raw
// bytes before anything is copied or parsed: the parser recurses once per
// nested element and holds up to about sixty times the text in memory, so a
// document past these bounds is refused whole.

#include <cstddef>
#include <string>

// A configuration of 255 cameras described in full (four video inputs each,
// with image, encoder, motion and audio settings, and the analytic rules of
// every input) is about 5.9 MB and nests 10 elements deep; the parser then
// holds about 0.16 GB on the 32-bit target (0.26 GB on a 64-bit build). The
// bounds leave room for 2.8 times that size and more than six times that
// depth.
constexpr std::size_t kMaxHostDocumentBytes = 16u * 1024u * 1024u;
constexpr std::size_t kMaxHostDocumentDepth = 64;

// The deepest element nesting the parser reaches for this text, counted
// without parsing; the count stops once it exceeds limit. Never below what
// the parser reaches (markup it would skip is skipped the same way or less),
// so a text whose count is at most limit parses at most limit levels deep.
std::size_t CountElementDepth(const char* text, std::size_t length, std::size_t limit);

// Empty when the document lies within both bounds; otherwise the reason,
// naming the bound it passes.
std::string CheckHostDocumentBounds(const void* data, std::size_t length);
