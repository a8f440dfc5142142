/*
 * Converts the rate-control modes of a stream between the model and host XML, and maps mode
 * indexes to camera keywords. The stream-level reader and writer walk the mode slots in index
 * order and leave each mode to BitrateXmlClass, which in turn leaves the single values to the
 * variable classes. Success is passed upwards: a level counts as read or written when at least one
 * thing below it was.
 */
#include "control/streamsettings/RateControlXml.h"

#include <tinyxml.h>

const std::map<int32_t, std::string> RateControlNames = {
    {SS::CQ, "VBR"},
    {SS::CBR, "CBR"},
    {SS::CVBR, "CVBR"},
};

const std::string& RateControlName(int32_t index)
{
    // The function returns a reference, so the empty text has to outlive the call.
    static const std::string kNone;
    std::map<int32_t, std::string>::const_iterator it = RateControlNames.find(index);
    return it == RateControlNames.end() ? kNone : it->second;
}

namespace SS
{

namespace
{

// The order must follow RateControlMode, because the same index picks the name here and the slot
// in m_modes.
const char* const kModeNames[kRateControlModes] = {"CQ", "CBR", "MINMAX", "CVBR"};

// "Default" and "Selected" of a host mode element: 1 only when the text
// begins with '1'.
int32_t ReadFlag(const TiXmlElement* element, const char* name)
{
    const char* text = element->Attribute(name);
    return (text && text[0] == '1') ? 1 : 0;
}

} // namespace

const char* RateControlModeName(int index)
{
    return (index >= 0 && index < kRateControlModes) ? kModeNames[index] : "";
}

bool BitrateXmlClass::WriteXml(TiXmlElement* parent, const boost::shared_ptr<BitrateXmlClass>& slot)
{
    if (!parent || !slot)
        return false;
    TiXmlElement element(slot->m_name);
    if (slot->m_default == 1)
        element.SetAttribute("Default", "1");
    if (slot->m_selected == 1)
        element.SetAttribute("Selected", "1");
    // The results are combined with |= and not ||, so that a first success does not skip the
    // remaining variables.
    bool wrote = SStepText::WriteXml(&element, slot->m_qualityText);
    wrote |= SRangeUnsigned::WriteXml(&element, slot->m_quality);
    wrote |= SRangeUnsigned::WriteXml(&element, slot->m_minimumBitrate);
    wrote |= SRangeUnsigned::WriteXml(&element, slot->m_maximumBitrate);
    wrote |= SRangeUnsigned::WriteXml(&element, slot->m_targetBitrate);
    if (!wrote)
        return false;
    parent->InsertEndChild(element);
    return true;
}

bool BitrateXmlClass::ReadXml(const TiXmlElement* parent, boost::shared_ptr<BitrateXmlClass>& slot,
                              const std::string& name)
{
    if (!parent)
        return false;
    const TiXmlElement* element = parent->FirstChildElement(name);
    if (!element)
        return false;
    if (!slot)
        slot.reset(new BitrateXmlClass(name));
    // A missing attribute reads as 0, so after a read neither flag is kFlagUnset any more.
    slot->m_default = ReadFlag(element, "Default");
    slot->m_selected = ReadFlag(element, "Selected");
    // The same "Quality" child is offered to both readers. With Value="Low" and a Steps list the
    // number reader empties m_quality and the text reader fills m_qualityText; with Value="5" and
    // no Steps the number is kept.
    bool read = SRangeUnsigned::ReadXml(element, slot->m_quality, "Quality");
    read |= SStepText::ReadXml(element, slot->m_qualityText, "Quality");
    read |= SRangeUnsigned::ReadXml(element, slot->m_minimumBitrate, "MinimumBitrate");
    read |= SRangeUnsigned::ReadXml(element, slot->m_maximumBitrate, "MaximumBitrate");
    read |= SRangeUnsigned::ReadXml(element, slot->m_targetBitrate, "TargetBitrate");
    if (!read)
    {
        slot.reset();
        return false;
    }
    return true;
}

void RateControlXMLClass::SetSelected(int index)
{
    for (int i = 0; i < kRateControlModes; ++i)
    {
        if (m_modes[i])
            m_modes[i]->m_selected = (i == index) ? 1 : 0;
    }
}

int RateControlXMLClass::GetSelected() const
{
    for (int i = 0; i < kRateControlModes; ++i)
    {
        // The comparison is with 1 and not with non-zero, since kFlagUnset is 2 and must not count
        // as selected.
        if (m_modes[i] && m_modes[i]->m_selected == 1)
            return i;
    }
    return -1;
}

BitrateXmlClass* RateControlXMLClass::Mode(int index) const
{
    if (index < 0 || index >= kRateControlModes)
        return nullptr;
    return m_modes[index].get();
}

bool RateControlXMLClass::WriteXml(TiXmlElement* parent, const boost::shared_ptr<RateControlXMLClass>& slot)
{
    if (!parent || !slot)
        return false;
    TiXmlElement element(slot->m_name);
    bool wrote = false;
    for (int i = 0; i < kRateControlModes; ++i)
        wrote |= BitrateXmlClass::WriteXml(&element, slot->m_modes[i]);
    if (!wrote)
        return false;
    parent->InsertEndChild(element);
    return true;
}

bool RateControlXMLClass::ReadXml(const TiXmlElement* element, const boost::shared_ptr<RateControlXMLClass>& slot)
{
    if (!element || !slot)
        return false;
    bool read = false;
    // A mode without an element in the host document keeps its slot as it was, so a partial
    // document updates just the modes it names.
    for (int i = 0; i < kRateControlModes; ++i)
        read |= BitrateXmlClass::ReadXml(element, slot->m_modes[i], kModeNames[i]);
    return read;
}

} // namespace SS
