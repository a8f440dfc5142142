/*
 * Turns channel callbacks into text lines, kept in call order in one list, so a test can check a
 * sequence or pick out one kind by its prefix. Log texts go to a list of their own, and full
 * header lines are kept beside their one-line event. Nothing is cleared between calls, so the
 * lists grow for the observer's whole life.
 */
#pragma once
// An IChannelObserver that writes every call down as one line of text.

#include "foundation/http/IChannelObserver.h"

#include <string>
#include <vector>

namespace httptest
{

class RecordingObserver : public ipcam::IChannelObserver
{
public:
    void OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char*,
                        unsigned) override
    {
        // Scheme 0, url "u", no retry and code 401 give "error 0 u final 401"; the last two
        // arguments aren't recorded.
        events.push_back("error " + std::to_string(scheme) + " " + url + " " + (willRetry ? "retry" : "final") +
                         " " + std::to_string(code));
    }
    void OnResponseHeaders(std::vector<std::string> lines, const std::string& url, int) override
    {
        headers.push_back(lines);
        events.push_back("headers " + url + " " + std::to_string(lines.size()));
    }
    void OnChannelAlive(int scheme, const std::string& url) override
    {
        ++alive;
        lastAlive = std::to_string(scheme) + " " + url;
        if (recordAlive)
            events.push_back("alive " + lastAlive);
    }
    void OnChannelClosed() override { events.push_back("closed"); }
    void OnChannelLog(const char* text) override { logs.push_back(text); }
    void SetChannelText(const std::string&) override {}

    // Events that begin with prefix.
    std::vector<std::string> Matching(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& e : events)
        {
            if (e.compare(0, prefix.size(), prefix) == 0)
                out.push_back(e);
        }
        return out;
    }

    // When false, alive calls stay out of events but still update the count and lastAlive.
    bool recordAlive = true;
    int alive = 0;
    std::string lastAlive;
    std::vector<std::string> events;
    std::vector<std::string> logs;
    std::vector<std::vector<std::string>> headers;
};

} // namespace httptest
