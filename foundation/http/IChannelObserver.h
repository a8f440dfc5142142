#pragma once
// Whoever watches a camera HTTP channel (the device): connection success and
// failure of the request stream and of the metadata stream.

#include <string>
#include <vector>

namespace ipcam
{

class IChannelObserver
{
public:
    // scheme: 1 HTTP, 2 HTTPS. url: the queued path (request channel) or the
    // stream URL (metadata channel).
    virtual void OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code,
                                const char* body, unsigned len) = 0;
    // Header lines of a stream response, each with its line end; reserved is 0.
    virtual void OnResponseHeaders(std::vector<std::string> lines, const std::string& url, int reserved) = 0;
    virtual void OnChannelAlive(int scheme, const std::string& url) = 0;
    // The stream channel is being destroyed.
    virtual void OnChannelClosed() = 0;
    virtual void OnChannelLog(const char* text) = 0;
    // Called by the observer's owner, never by the channels.
    virtual void SetChannelText(const std::string& text) = 0;
    virtual ~IChannelObserver() {}
};

} // namespace ipcam
