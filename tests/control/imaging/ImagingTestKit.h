#pragma once
// A camera device stand-in for the imaging models: records the requests they
// queue and the lines they log, and answers a request with a reply text.

#include "foundation/http/BasicDevice.h"
#include "foundation/util/KaloResponse.h"

#include <tinyxml.h>

#include <string>
#include <vector>

namespace imagingtest
{

struct SRequest
{
    std::string name;
    std::string url;
    ipcam::ReplyHandler handler;
};

class FakeDevice : public kalo3::BasicDevice
{
public:
    void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        requests.push_back({name, url, handler});
    }
    void Log(LogLevel level, const char* text) override { logs.push_back(std::to_string(level) + " " + text); }

    bool Logged(const std::string& line) const
    {
        for (const std::string& l : logs)
            if (l == line)
                return true;
        return false;
    }
    // Answers request i with body (NUL counted in the length, as the device
    // hands replies on).
    bool Answer(std::size_t i, const std::string& body)
    {
        return requests.at(i).handler(body.c_str(), static_cast<unsigned>(body.size() + 1));
    }
    bool AnswerLast(const std::string& body) { return Answer(requests.size() - 1, body); }

    std::vector<SRequest> requests;
    std::vector<std::string> logs;
};

// An element as one line of XML.
inline std::string Print(const TiXmlElement& e)
{
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    e.Accept(&printer);
    return printer.Str();
}

inline KaloResponseMap Reply(const std::string& text)
{
    KaloResponseMap map;
    std::vector<std::string> errors;
    ParseKaloResponse(map, errors, text.c_str(), text.size());
    return map;
}

} // namespace imagingtest
