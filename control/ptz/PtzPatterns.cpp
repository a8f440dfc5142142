/*
 * Keeps the pattern table of one image source and translates between host and camera pattern
 * numbers. The table is filled from the read reply, from the reply to a started recording and from
 * the host's XML, and it is written back to XML in host numbers. One flag, m_applePeel, decides
 * whether the two numberings differ by one, so it has to be settled before a number is translated.
 * Requests are only queued here; their effect on the table comes later through the reply handlers.
 */
#include "control/ptz/PtzPatterns.h"

#include "control/ptz/PtzReply.h"
#include "foundation/util/Log.h"

#include <tinyxml.h>

#include <climits>

namespace
{
// Compared exactly, including case, with the name of camera pattern 1.
const char* const kApplePeelName = "apple peel";
}

// The flag starts as false, so host and camera numbers are equal until a reply or the host's XML
// says otherwise.
CPTZPatterns::CPTZPatterns(const std::string& imageSourceId, kalo3::IPtzDevice* device)
    : CPTZMarks(imageSourceId, device, "Kalo/patterns.cgi?"), m_applePeel(false)
{
    ReadMarks();
}

void CPTZPatterns::ReadMarks()
{
    Queue("ReadPatternMarks", "Kalo/patterns.cgi?action=read" + ptz::ImageSourceSuffix(m_imageSourceId),
          [this](const char* data, unsigned len) { return HandleReadReply(data, len); });
}

// With the flag set, host 3 becomes camera 4. INT_MAX is refused in that case because adding 1
// would overflow. On failure the output is left as it was.
bool CPTZPatterns::CameraNumber(int host, int* camera) const
{
    if (host < 0 || (m_applePeel && host == INT_MAX))
    {
        LogMessage(LogNotice, "%s: Pattern number %d is out of range.", DeviceName(), host);
        return false;
    }
    *camera = m_applePeel ? host + 1 : host;
    return true;
}

void CPTZPatterns::Play(int number)
{
    int camera = 0;
    if (!CameraNumber(number, &camera))
        return;
    LogMessage(LogRoutine, "%s: Play pattern %d", DeviceName(), camera);
    QueueChecked("PlayPattern",
                 "Kalo/patterns.cgi?action=Play&id=" + std::to_string(camera) + ptz::ImageSourceSuffix(m_imageSourceId),
                 "PlayPattern");
}

// The delete is queued ahead of the new recording for the same number. The id is the camera number
// but the name carries the host number: host 3 with the flag set gives id=4 and "Pattern%203".
void CPTZPatterns::BeginRecord(int number)
{
    int camera = 0;
    if (!CameraNumber(number, &camera))
        return;
    LogMessage(LogInfo, "%s: Begin record %d", DeviceName(), camera);
    QueueChecked("RecordDeletePattern", "Kalo/patterns.cgi?action=Delete&id=" + std::to_string(camera), "EndRecord");
    Queue("BeginRecordPattern",
          "Kalo/patterns.cgi?action=BeginRecord&id=" + std::to_string(camera) + "&name=Pattern%20" +
              std::to_string(number) + ptz::ImageSourceSuffix(m_imageSourceId),
          [this](const char* data, unsigned len) { return HandleBeginRecordReply(data, len); });
}

void CPTZPatterns::EndRecord()
{
    LogMessage(LogInfo, "%s: End record", DeviceName());
    QueueChecked("EndRecordPattern", "Kalo/patterns.cgi?action=EndRecord" + ptz::ImageSourceSuffix(m_imageSourceId),
                 "EndRecord");
}

// The flag is worked out again from the table after each read. A flip of the flag alone also
// returns true, for instance when an empty list takes away the "apple peel" entry, because the
// meaning of the host numbers has changed with it.
bool CPTZPatterns::HandleReadReply(const char* reply, unsigned length)
{
    const bool accepted = ReadMarkList(reply, length);
    const auto first = m_marks.find(1);
    const bool applePeel = first != m_marks.end() && first->second == kApplePeelName;
    const bool changed = applePeel != m_applePeel;
    m_applePeel = applePeel;
    return accepted || changed;
}

bool CPTZPatterns::HandleBeginRecordReply(const char* reply, unsigned length)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), "BeginRecord");
    if (reply == nullptr || length < 2)
        return false;
    // The reply is one mark line; the camera ends it with a line end.
    std::string text(reply, length);
    // The text ends at the first NUL, if there is one. The line end has to go as well, because
    // ParseMarkLine matches only a whole line: "id=4,name=Pattern 3\r\n" is stored as mark 4,
    // "Pattern 3".
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    int number = 0;
    std::string name;
    // A full table takes no new number, but a known one can still get a new name.
    if (ParseMarkLine(text, &number, &name) &&
        (m_marks.size() < static_cast<std::size_t>(kMaxPtzMarks) || m_marks.count(number) != 0))
        m_marks[number] = name;
    return true;
}

// ApplePeel is read first because both the maximum count and CameraNumber depend on it. Patterns
// are merged into the table; those that the element does not name stay.
bool CPTZPatterns::ApplyXml(const TiXmlElement* patterns)
{
    int value = 0;
    if (patterns->QueryIntAttribute("ApplePeel", &value) == TIXML_SUCCESS)
    {
        m_applePeel = value != 0;
        if (m_applePeel)
            m_marks[1] = kApplePeelName;
    }
    // The strict upper limit leaves room for the added 1: with the flag set, 1023 is stored as
    // 1024, while 1024 is ignored.
    if (patterns->QueryIntAttribute("MaxPatterns", &value) == TIXML_SUCCESS && value >= 0 && value < kMaxPtzMarks)
        m_maxCount = m_applePeel ? value + 1 : value;
    for (const TiXmlElement* pattern = patterns->FirstChildElement("Pattern"); pattern != nullptr;
         pattern = pattern->NextSiblingElement("Pattern"))
    {
        int number = 0;
        if (pattern->QueryIntAttribute("Number", &number) != TIXML_SUCCESS)
            continue;
        int camera = 0;
        if (!CameraNumber(number, &camera))
            continue;
        if (m_marks.size() >= static_cast<std::size_t>(kMaxPtzMarks) && m_marks.count(camera) == 0)
            continue;
        const char* name = pattern->Attribute("Name");
        m_marks[camera] = name ? name : "";
    }
    return true;
}

// Reverses the shift of ApplyXml, so camera pattern 4 is written as 3 and a stored maximum of 17
// as 16 when the flag is set.
void CPTZPatterns::WriteXml(TiXmlElement* patterns) const
{
    bool first = true;
    for (const auto& mark : m_marks)
    {
        // The map is ordered by number, and its first entry is held back from the host when the
        // flag is set.
        if (first && m_applePeel)
        {
            first = false;
            continue;
        }
        first = false;
        TiXmlElement pattern("Pattern");
        pattern.SetAttribute("Number", m_applePeel ? mark.first - 1 : mark.first);
        pattern.SetAttribute("Name", mark.second);
        // TinyXML inserts a copy, so the local element may go out of scope.
        patterns->InsertEndChild(pattern);
    }
    patterns->SetAttribute("ApplePeel", m_applePeel ? 1 : 0);
    patterns->SetAttribute("MaxPatterns", m_applePeel ? m_maxCount - 1 : m_maxCount);
}
