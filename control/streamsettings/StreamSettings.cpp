/*
 * Writes and reads the stream settings element, whose one part handled here is the optional rate
 * control, held through a shared pointer. Both directions return false when an argument or that
 * part is missing.
 */
#include "control/streamsettings/StreamSettings.h"

#include <tinyxml.h>

namespace SS
{

namespace
{
const char* const kRateControlName = "RateControl";
}

bool StreamSettings::WriteXml(TiXmlElement* parent) const
{
    if (!parent || !m_rateControl)
        return false;
    TiXmlElement element(m_name);
    if (!RateControlXMLClass::WriteXml(&element, m_rateControl))
        return false;
    // Reached only after the part was written, so a failure leaves parent unchanged. TinyXML
    // inserts a copy of the local element.
    parent->InsertEndChild(element);
    return true;
}

bool StreamSettings::ReadXml(const TiXmlElement* element, StreamSettings* target)
{
    if (!element || !target)
        return false;
    const TiXmlElement* rateControl = element->FirstChildElement(kRateControlName);
    if (!rateControl)
        return false;
    // An existing part is updated in place and stays even on failure, unlike a fresh one.
    if (target->m_rateControl)
        return RateControlXMLClass::ReadXml(rateControl, target->m_rateControl);
    boost::shared_ptr<RateControlXMLClass> fresh(new RateControlXMLClass(kRateControlName));
    // Assigned before reading, so that a number error part-way keeps what
    // was read, as for an existing part.
    target->m_rateControl = fresh;
    if (!RateControlXMLClass::ReadXml(rateControl, fresh))
    {
        target->m_rateControl.reset();
        return false;
    }
    return true;
}

} // namespace SS
