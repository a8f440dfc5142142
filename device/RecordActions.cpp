/*
 * Turns the host's record elements into a map from action number to end time and drops entries
 * once their time has come. Apply validates all attributes before it touches the map, so a
 * rejected element changes nothing there. Prune builds the current time with the same helper as
 * Apply, so both sides of its comparison have the same form.
 */
#include "device/RecordActions.h"

#include <climits>
#include <string>

#include "foundation/pt/PtTime.h"
#include "foundation/util/IntegerText.h"

namespace
{

// Unix seconds and milliseconds as a pt datetime; invalid when either piece is.
pt::datetime RecordTime(long long seconds, long long milliseconds)
{
    if (milliseconds < 0 || milliseconds > 999)
        return pt::invaliddatetime;
    const pt::datetime day = pt::utodatetime(seconds);
    const pt::datetime time = pt::encodetime(0, 0, 0, static_cast<int>(milliseconds));
    if (!pt::isvalid(day) || time < 0)
        return pt::invaliddatetime;
    const pt::datetime sum = day + time;
    return pt::isvalid(sum) ? sum : pt::invaliddatetime;
}

} // namespace

bool ReadLongAttribute(const TiXmlElement* element, const char* name, long long& out)
{
    return ReadIntegerAttribute(element, name, kLeadingInt64, out);
}

CRecordActions::EResult CRecordActions::Apply(const TiXmlElement* element, long long& action)
{
    if (element == nullptr)
        return Ignored;
    long long seconds = 0, milliseconds = 0, record = 0;
    if (!ReadLongAttribute(element, "Time", seconds) || !ReadLongAttribute(element, "Milliseconds", milliseconds) ||
        !ReadLongAttribute(element, "Action", action) || !ReadLongAttribute(element, "Record", record))
        return Ignored;
    // The map key has 32 bits; a wider number would be cut to a different action's key.
    if (action < INT32_MIN || action > INT32_MAX)
        return Ignored;
    int64_t end = -1;
    if (record == 0)
    {
        end = RecordTime(seconds, milliseconds);
        if (end == pt::invaliddatetime)
            return BadEndTime;
    }
    const int32_t key = static_cast<int32_t>(action);
    // The limit applies to new numbers only, so a full map still accepts replacements.
    if (m_actions.find(key) == m_actions.end() && m_actions.size() >= kMaxActions)
        return TooMany;
    m_actions[key] = end;
    return Set;
}

void CRecordActions::Prune(int64_t seconds, uint16_t milliseconds)
{
    const pt::datetime now = RecordTime(seconds, milliseconds > 999 ? 999 : milliseconds);
    if (now == pt::invaliddatetime)
        return;
    for (auto it = m_actions.begin(); it != m_actions.end();)
    {
        // An entry of -1 is not a valid time and therefore survives pruning until Apply replaces
        // it.
        if (pt::isvalid(it->second) && it->second <= now)
            it = m_actions.erase(it);
        else
            ++it;
    }
}
