#pragma once
// Rate control of one video stream as the host sees it: up to four modes
// (CQ, CBR, MINMAX, CVBR), each with its quality and bitrate settings, which
// of them is selected and which is the default.

#include "control/streamsettings/SettingVariables.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

class TiXmlElement;

namespace SS
{

// Slot index of a rate-control mode.
enum RateControlMode
{
    CQ = 0,
    CBR = 1,
    MINMAX = 2,
    CVBR = 3,
    kRateControlModes = 4
};

// The element name of the mode in a slot ("CQ", "CBR", "MINMAX", "CVBR").
const char* RateControlModeName(int index);

// Selected and Default values of a mode.
const int32_t kFlagUnset = 2;

// One rate-control mode.
class BitrateXmlClass
{
public:
    explicit BitrateXmlClass(const std::string& name) : m_name(name) {}

    // The mode element with its attributes and variables; nothing when the
    // slot is absent or the mode has no variable.
    static bool WriteXml(TiXmlElement* parent, const boost::shared_ptr<BitrateXmlClass>& slot);

    // Reads the first child called name into slot (made when absent). A mode
    // element without any variable empties the slot and reports false.
    static bool ReadXml(const TiXmlElement* parent, boost::shared_ptr<BitrateXmlClass>& slot,
                        const std::string& name);

    boost::shared_ptr<SStepText> m_qualityText;
    boost::shared_ptr<SRangeUnsigned> m_quality;
    boost::shared_ptr<SRangeUnsigned> m_minimumBitrate;
    boost::shared_ptr<SRangeUnsigned> m_maximumBitrate;
    boost::shared_ptr<SRangeUnsigned> m_targetBitrate;
    int32_t m_selected = kFlagUnset;
    int32_t m_default = kFlagUnset;
    std::string m_name;
};

// The rate-control part of a stream.
class RateControlXMLClass
{
public:
    explicit RateControlXMLClass(const std::string& name) : m_name(name) {}

    // Every present mode becomes selected when its index is `index`, else not.
    void SetSelected(int index);
    // Index of the first present mode (CQ, CBR, MINMAX, CVBR order) whose
    // Selected is 1; -1 when none.
    int GetSelected() const;

    // The present mode of a slot, or null (also for an index outside 0..3).
    BitrateXmlClass* Mode(int index) const;

    static bool WriteXml(TiXmlElement* parent, const boost::shared_ptr<RateControlXMLClass>& slot);
    // Reads the modes of element into slot, which must hold an object.
    static bool ReadXml(const TiXmlElement* element, const boost::shared_ptr<RateControlXMLClass>& slot);

    boost::shared_ptr<BitrateXmlClass> m_modes[kRateControlModes];
    std::string m_name;
};

} // namespace SS

// Rate-control mode index to the camera's keyword: 0 "VBR", 1 "CBR",
// 3 "CVBR"; MINMAX has none.
extern const std::map<int32_t, std::string> RateControlNames;

// The keyword of a mode index; the empty text for MINMAX and unknown indexes.
const std::string& RateControlName(int32_t index);
