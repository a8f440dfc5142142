#pragma once
// The host's record actions of one stream: action number to end time (a pt
// datetime; -1 for no end), read from "RecordAction"-style elements
// (attributes Time, Milliseconds, Action, Record) and pruned against the
// current time. While any action remains, the stream's frames carry the
// record flag.

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <map>

class CRecordActions
{
public:
    static constexpr std::size_t kMaxActions = 256;

    enum EResult
    {
        Ignored,     // an attribute is missing or no number
        Set,         // the action was entered or replaced
        BadEndTime,  // Record 0 with a time that is no time
        TooMany,     // a new action beyond kMaxActions
    };

    // action: the element's action number (for log lines).
    EResult Apply(const TiXmlElement* element, long long& action);
    // Removes the actions whose end time has come.
    void Prune(int64_t seconds, uint16_t milliseconds);
    bool Empty() const { return m_actions.empty(); }
    std::size_t Size() const { return m_actions.size(); }

private:
    std::map<int32_t, int64_t> m_actions;
};

// An integer attribute as StringToNumber reads it; false when it is missing
// or no number.
bool ReadLongAttribute(const TiXmlElement* element, const char* name, long long& out);
