/*
 * Moves single encoder settings between the model and host XML elements. Both kinds follow one
 * pattern: the writer builds a local element and adds it under the parent, the reader finds the
 * named child, makes the slot if it is absent and fills it. Flag bits record which optional
 * attributes have been read, and the writers emit those alone. For numbers, an unreadable Value
 * empties the slot and reports false, while a malformed Min or Max throws.
 */
#include "control/streamsettings/SettingVariables.h"

#include <tinyxml.h>

#include <limits>
#include <stdexcept>

namespace SS
{

namespace
{

// Steps kept from one host element; a longer list is cut (the host offers a
// handful of quality names).
const std::size_t kMaxSteps = 256;

// Held in 64 bits so that the readers can compare their 64-bit running value with it before
// narrowing.
const uint64_t kUnsignedMax = std::numeric_limits<uint32_t>::max();

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "Value": white space, an optional '+', then digits; what follows is
// ignored. False when no digit comes or the number exceeds 32 bits.
bool ReadLeadingUnsigned(const char* text, uint32_t& out)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if (*p == '+')
        ++p;
    if (!IsDigit(*p))
        return false;
    uint64_t value = 0;
    for (; IsDigit(*p); ++p)
    {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps the running value below 2^32 before the next
        // multiplication, so a digit string of any length cannot overflow 64 bits.
        if (value > kUnsignedMax)
            return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// "Min" and "Max": the whole text is an optionally signed decimal number;
// "-n" wraps modulo 2^32. Anything else is an error of the host document.
uint32_t ReadWholeUnsigned(const char* text, const char* attribute)
{
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
    {
        negative = (*p == '-');
        ++p;
    }
    // This rejects the empty text and a lone sign, which the loop below would otherwise accept as
    // 0. Leading white space fails here too, unlike in "Value".
    if (!IsDigit(*p))
        throw std::invalid_argument(std::string("stream settings attribute ") + attribute + " is not a number");
    uint64_t value = 0;
    for (; *p != '\0'; ++p)
    {
        if (!IsDigit(*p))
            throw std::invalid_argument(std::string("stream settings attribute ") + attribute +
                                        " is not a number");
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > kUnsignedMax)
            throw std::invalid_argument(std::string("stream settings attribute ") + attribute +
                                        " is out of range");
    }
    uint32_t result = static_cast<uint32_t>(value);
    // The subtraction is unsigned and therefore well defined: "-1" gives 4294967295.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

bool IsStepSeparator(char c)
{
    return c == ',' || c == '|' || c == ':' || c == '"';
}

} // namespace

bool RangeVariable<unsigned>::WriteXml(TiXmlElement* parent, const boost::shared_ptr<RangeVariable>& slot)
{
    if (!parent || !slot)
        return false;
    TiXmlElement element(slot->m_name);
    element.SetAttribute("Value", std::to_string(slot->m_value));
    if (slot->m_flags & kHasMin)
        element.SetAttribute("Min", std::to_string(slot->m_min));
    if (slot->m_flags & kHasMax)
        element.SetAttribute("Max", std::to_string(slot->m_max));
    parent->InsertEndChild(element);
    return true;
}

bool RangeVariable<unsigned>::ReadXml(const TiXmlElement* parent, boost::shared_ptr<RangeVariable>& slot,
                                      const std::string& name)
{
    if (!parent)
        return false;
    const TiXmlElement* element = parent->FirstChildElement(name);
    if (!element)
        return false;
    if (!slot)
        slot.reset(new RangeVariable(name));
    if (const char* value = element->Attribute("Value"))
    {
        uint32_t number = 0;
        // A text quality such as "Low" ends here, which leaves the element to the text reader. Min
        // and Max are then not looked at, so they cannot throw.
        if (!ReadLeadingUnsigned(value, number))
        {
            slot.reset();
            return false;
        }
        slot->m_value = number;
    }
    if (const char* min = element->Attribute("Min"))
    {
        slot->m_min = ReadWholeUnsigned(min, "Min");
        // The bit is set after the conversion, so a throw leaves it unchanged. No read clears it:
        // an element without "Min" keeps the bound of an earlier read.
        slot->m_flags |= kHasMin;
    }
    if (const char* max = element->Attribute("Max"))
    {
        slot->m_max = ReadWholeUnsigned(max, "Max");
        slot->m_flags |= kHasMax;
    }
    return true;
}

bool StepVariable<std::string>::WriteXml(TiXmlElement* parent, const boost::shared_ptr<StepVariable>& slot)
{
    if (!parent || !slot)
        return false;
    TiXmlElement element(slot->m_name);
    element.SetAttribute("Value", slot->m_value);
    if (slot->m_flags & kHasSteps)
        element.SetAttribute("Steps", slot->JoinSteps());
    parent->InsertEndChild(element);
    return true;
}

bool StepVariable<std::string>::ReadXml(const TiXmlElement* parent, boost::shared_ptr<StepVariable>& slot,
                                        const std::string& name)
{
    if (!parent)
        return false;
    const TiXmlElement* element = parent->FirstChildElement(name);
    if (!element)
        return false;
    const char* steps = element->Attribute("Steps");
    if (!steps)
        return static_cast<bool>(slot);
    if (!slot)
        slot.reset(new StepVariable(name));
    if (const char* value = element->Attribute("Value"))
        slot->m_value = value;
    slot->m_steps.clear();
    std::string piece;
    // The loop has no end condition because the terminating zero must first flush the last piece.
    // "High,,Low" gives the two steps High and Low.
    for (const char* p = steps;; ++p)
    {
        if (*p == '\0' || IsStepSeparator(*p))
        {
            if (!piece.empty() && slot->m_steps.size() < kMaxSteps)
                slot->m_steps.push_back(piece);
            piece.clear();
            if (*p == '\0')
                break;
        }
        else
        {
            piece += *p;
        }
    }
    // The bit is set even when the list came out empty, so an empty "Steps" attribute is written
    // back as one.
    slot->m_flags |= kHasSteps;
    return true;
}

std::string StepVariable<std::string>::JoinSteps() const
{
    std::string joined;
    for (std::size_t i = 0; i < m_steps.size(); ++i)
    {
        // A comma joins the steps whichever separator they were read with, so "a|b" comes back as
        // "a,b".
        if (i)
            joined += ',';
        joined += m_steps[i];
    }
    return joined;
}

} // namespace SS
