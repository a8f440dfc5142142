#pragma once
// The two kinds of encoder setting in the stream-settings model: a number with
// an optional range, and a text with a list of allowed values. Both write
// themselves as one host XML element and read themselves back.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

class TiXmlElement;

namespace SS
{

// Presence bits of a variable's flag word.
enum EVariableFlags : uint16_t
{
    kHasMin = 2,
    kHasMax = 4,
    kHasSteps = 8
};

template <typename T> class RangeVariable;

// A number with an optional Min and Max. Only the unsigned form exists.
template <> class RangeVariable<unsigned>
{
public:
    explicit RangeVariable(const std::string& name) : m_name(name) {}

    // <name Value=".." [Min=".."] [Max=".."]/> under parent; an absent slot
    // writes nothing. Returns whether an element was added.
    static bool WriteXml(TiXmlElement* parent, const boost::shared_ptr<RangeVariable>& slot);

    // Reads the first child called name. No such child: slot untouched, false.
    // A "Value" that does not begin with an unsigned 32-bit number empties the
    // slot (false). A "Min" or "Max" that is not a whole number throws
    // std::invalid_argument; what was read before stays.
    static bool ReadXml(const TiXmlElement* parent, boost::shared_ptr<RangeVariable>& slot,
                        const std::string& name);

    std::string m_name;
    uint32_t m_min = 0;
    uint32_t m_max = 0;
    uint32_t m_value = 0;
    uint16_t m_flags = 0;
};

template <typename T> class StepVariable;

// A text with a list of allowed texts. Only the text form exists.
template <> class StepVariable<std::string>
{
public:
    explicit StepVariable(const std::string& name) : m_name(name) {}

    // <name Value=".." [Steps="a,b,c"]/>; an absent slot writes nothing.
    static bool WriteXml(TiXmlElement* parent, const boost::shared_ptr<StepVariable>& slot);

    // Reads the first child called name. Without "Steps" nothing is read; the
    // result tells whether the slot holds a variable. With it, "Value" (when
    // present) and the steps cut at ',', '|', ':' and '"' replace the old ones.
    static bool ReadXml(const TiXmlElement* parent, boost::shared_ptr<StepVariable>& slot,
                        const std::string& name);

    std::string JoinSteps() const;

    std::string m_name;
    std::vector<std::string> m_steps;
    std::string m_value;
    uint16_t m_flags = 0;
};

typedef RangeVariable<unsigned> SRangeUnsigned;
typedef StepVariable<std::string> SStepText;

} // namespace SS
