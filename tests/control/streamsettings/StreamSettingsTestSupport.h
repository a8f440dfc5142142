#pragma once
// Small helpers of the stream-settings tests: host XML in and out, recorded
// camera replies as maps, and a recorder for the parsers' log and status.

#include "control/streamsettings/StreamConfigReplies.h"
#include "foundation/util/KaloResponse.h"

#include <tinyxml.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sstest
{

// The root element of an XML text (the document is kept alive by the owner).
struct SXml
{
    explicit SXml(const std::string& text)
    {
        document.Parse(text.c_str());
    }
    const TiXmlElement* Root() const
    {
        return document.RootElement();
    }
    TiXmlDocument document;
};

inline std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

// A reply body with CR LF line ends, as the camera sends it.
inline KaloResponseMap Reply(const std::vector<std::string>& lines)
{
    std::string body;
    for (const std::string& line : lines)
        body += line + "\r\n";
    KaloResponseMap map;
    std::vector<std::string> errors;
    ParseKaloResponse(map, errors, body.data(), body.size());
    return map;
}

struct SRecorder
{
    std::vector<std::pair<int, std::string>> lines;
    std::vector<int> statuses;

    StreamStatusCallback Status()
    {
        return [this](int status) { statuses.push_back(status); };
    }
    StreamLogCallback Log()
    {
        return [this](LogLevel level, const std::string& text) { lines.emplace_back(level, text); };
    }
    bool Logged(int level, const std::string& text) const
    {
        for (const auto& line : lines)
        {
            if (line.first == level && line.second == text)
                return true;
        }
        return false;
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.second == text ? 1 : 0;
        return n;
    }
};

} // namespace sstest
