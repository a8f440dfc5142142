#pragma once
// Root of one stream's rate-control model: what the host sees as the
// "StreamSettings" element of a stream. It knows nothing of cameras.

#include "control/streamsettings/RateControlXml.h"

#include <boost/shared_ptr.hpp>

#include <string>

class TiXmlElement;

namespace SS
{

class StreamSettings
{
public:
    explicit StreamSettings(const std::string& name) : m_name(name) {}
    virtual ~StreamSettings() = default;

    // Adds <name><RateControl>...</RateControl></name> under parent when the
    // rate control has something to write; returns whether it added it.
    bool WriteXml(TiXmlElement* parent) const;

    // Reads the "RateControl" child of element (the host's StreamSettings
    // element) into target; returns whether anything was read. A "Min" or
    // "Max" that is not a number throws std::invalid_argument.
    static bool ReadXml(const TiXmlElement* element, StreamSettings* target);

    boost::shared_ptr<RateControlXMLClass> m_rateControl;
    std::string m_name;
};

} // namespace SS
