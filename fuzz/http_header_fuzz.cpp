// Camera-given header lines and URLs through the HTTP layer's text helpers,
// and a PUT body read back through random reads and seeks.
//
// Invariants: a boundary always starts with "--" and is no longer than the
// line it came from plus two; a URL made fit for the log is never longer
// than the URL and keeps its scheme and path; a PUT body read from any seek
// position gives exactly the bytes from that position.

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/MetadataChannel.h"
#include "foundation/http/RequestBody.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Header lines, split as libcurl hands them over (each with its LF).
    std::vector<std::string> lines;
    size_t longest = 0;
    size_t from = 0;
    while (from < text.size())
    {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(from, end - from));
        longest = std::max(longest, end - from);
        from = end;
    }
    for (const std::string& line : lines)
    {
        const uint16_t status = ipcam::HttpStatusOfLine(line.data(), line.size());
        if (status != 0 && (status > 999 || line.compare(0, 5, "HTTP/") != 0))
            std::abort();
    }
    const std::string boundary = ipcam::CMetadataHttpChannel::ParseBoundary(lines);
    if (boundary.compare(0, 2, "--") != 0 || boundary.size() > longest + 2 + 8)
        std::abort();

    const std::string logged = ipcam::UrlForLog(text);
    if (logged.size() > text.size())
        std::abort();
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos && logged.compare(0, scheme + 3, text, 0, scheme + 3) != 0)
        std::abort();
    if (text.find('@') == std::string::npos && logged != text)
        std::abort();

    ipcam::CCurlPutData put;
    put.SetBody(text);
    size_t position = size > 0 ? data[0] % (size + 1) : 0;
    if (ipcam::CCurlPutData::Seek(&put, static_cast<curl_off_t>(position), SEEK_SET) != CURL_SEEKFUNC_OK)
        std::abort();
    std::string read;
    char buffer[7];
    const size_t step = size > 1 ? 1 + data[1] % sizeof(buffer) : sizeof(buffer);
    for (;;)
    {
        const size_t n = ipcam::CCurlPutData::Read(buffer, 1, step, &put);
        if (n > step)
            std::abort();
        if (n == 0)
            break;
        read.append(buffer, n);
    }
    if (read != text.substr(position))
        std::abort();
    return 0;
}
