#pragma once
// The configuration reply read the plain way, every key found by a search
// of the whole reply: what the indexed reader must give, byte for byte, for
// any reply. Slow on purpose (a few passes over the reply per key); for
// tests and fuzz targets only.

#include "events/analytics/AnalyticsResponse.h"
#include "events/analytics/CameraRules.h"
#include "foundation/util/LogText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace analyticsref
{

using namespace kalo3::analytics;

constexpr char kEnginePrefix[] = "Analytics.Engine.";
constexpr char kEnabledSuffix[] = ".Enabled=1";

// The first occurrence of key in [begin, end); end when there is none.
inline const char* FindKey(const char* begin, const char* end, const char* key, size_t keyLength)
{
    if (begin == nullptr || end == nullptr || end <= begin || key == nullptr || keyLength == 0)
        return end;
    return std::search(begin, end, key, key + keyLength);
}

inline const char* FindKey(const char* begin, const char* end, const std::string& key)
{
    return FindKey(begin, end, key.data(), key.size());
}

// The leading decimal number of text as atoi reads it (white space, a sign,
// digits), 0 without digits, limited to the int range instead of
// overflowing.
inline int ReadLeadingInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

inline std::string StringValue(const char* begin, const char* end, const std::string& key, const std::string& fallback)
{
    return GetStringValue(begin, end, key.data(), static_cast<unsigned>(key.size()), fallback);
}

inline int IntValue(const char* begin, const char* end, const std::string& key, int fallback)
{
    return GetIntValue(begin, end, key.data(), static_cast<unsigned>(key.size()), fallback);
}

// Whether the key found at at (end: not found) is followed by '=' and value.
inline bool FollowedBy(const char* at, size_t keyLength, const char* end, char value)
{
    if (at == end || static_cast<size_t>(end - at) < keyLength + 2)
        return false;
    return at[keyLength] == '=' && at[keyLength + 1] == value;
}

// The numbers n of "Analytics.Engine.<n>.Enabled=1", at most count of them,
// in text order. A number that does not fit an int ends the scan with error
// 33.
inline std::vector<int> EnabledEngineNumbers(int count, const char* begin, const char* end, std::error_code& error)
{
    std::vector<int> numbers;
    const size_t prefixLength = sizeof(kEnginePrefix) - 1;
    const size_t suffixLength = sizeof(kEnabledSuffix) - 1;
    const char* at = begin;
    while (static_cast<int>(numbers.size()) < count)
    {
        at = FindKey(at, end, kEnginePrefix, prefixLength);
        if (at == end)
            break;
        const char* digits = at + prefixLength;
        const char* p = digits;
        while (p != end && *p >= '0' && *p <= '9')
            ++p;
        if (p == digits || static_cast<size_t>(end - p) < suffixLength ||
            std::memcmp(p, kEnabledSuffix, suffixLength) != 0)
        {
            ++at;
            continue;
        }
        long long value = 0;
        bool fits = true;
        for (const char* d = digits; d != p && fits; ++d)
        {
            value = value * 10 + (*d - '0');
            fits = value <= INT_MAX;
        }
        if (!fits)
        {
            error = std::error_code(33, std::generic_category());
            break;
        }
        numbers.push_back(static_cast<int>(value));
        at = p + suffixLength;
    }
    return numbers;
}


inline std::vector<SAnalyticsEngineInfo> ParseEngines(int count, const char* begin, const char* end, std::error_code& error,
                                               const SEngineSourceFilter& filter, const AnalyticsReplyLog& log = {})
{
    std::vector<SAnalyticsEngineInfo> engines;
    if (count <= 0 || begin == nullptr || end == nullptr || end <= begin)
        return engines;
    if (count > kMaxAnalyticsEngines)
    {
        NoteReply(log, LogNotice,
             "The camera reports " + std::to_string(count) + " analytics engines; only the first " +
                 std::to_string(kMaxAnalyticsEngines) + " are read.");
        count = kMaxAnalyticsEngines;
    }
    bool rulesCut = false;
    for (int id : EnabledEngineNumbers(count, begin, end, error))
    {
        if (id <= 0)
        {
            NoteReply(log, LogNotice, "Analytics engine {" + std::to_string(id) +
                                     "} is left out: engine id 0 belongs to the image alarms.");
            continue;
        }
        // A repeated number would be a second engine of the same id, whose
        // rules could never be marked received: the set would never complete.
        if (std::any_of(engines.begin(), engines.end(), [id](const SAnalyticsEngineInfo& e) { return e.id == id; }))
        {
            NoteReply(log, LogNotice, "Analytics engine {" + std::to_string(id) + "} is listed twice; the repeat is left out.");
            continue;
        }
        if (filter.imageSourceId >= 1 && FindKeyByValue(filter, id) == -1)
            continue;
        const std::string prefix = kEnginePrefix + std::to_string(id);
        SAnalyticsEngineInfo engine;
        engine.id = id;
        engine.name = StringValue(begin, end, prefix + ".Name", "Unknown");
        EngineIds kind;
        if (!EngineKindFromName(engine.name, kind))
        {
            NoteReply(log, LogInfo, "Analytics engine {" + std::to_string(id) + "} named " + LogSafeText(engine.name) +
                                   " is not supported and is left out.");
            continue;
        }
        engine.action = IntValue(begin, end, prefix + ".Action", 0);
        engine.imageSourceId = IntValue(begin, end, prefix + ".ImageSourceId", 1);
        if (filter.imageSourceId > 0 && filter.imageSourceId != engine.imageSourceId)
            continue;
        int ruleCount = IntValue(begin, end, prefix + ".Rule.Count", 0);
        if (ruleCount > kMaxAnalyticsEngineRules)
        {
            if (!rulesCut)
                NoteReply(log, LogNotice,
                     "Analytics engine {" + std::to_string(id) + "} reports " + std::to_string(ruleCount) +
                         " rules; only rules 1 to " + std::to_string(kMaxAnalyticsEngineRules) + " are read.");
            rulesCut = true;
            ruleCount = kMaxAnalyticsEngineRules;
        }
        for (int m = 1; m <= ruleCount; ++m)
        {
            const std::string ruleKey = prefix + ".Rule." + std::to_string(m);
            const std::string enabledKey = ruleKey + ".Enabled";
            if (!FollowedBy(FindKey(begin, end, enabledKey), enabledKey.size(), end, '1'))
                continue;
            SAnalyticsRuleInfo rule;
            rule.id = m;
            const std::string action = StringValue(begin, end, ruleKey + ".Action", std::string());
            rule.action = action.empty() ? -1 : ReadLeadingInt(action);
            rule.name = StringValue(begin, end, ruleKey + ".Name", std::string());
            rule.enabled = true;
            engine.rules.push_back(std::move(rule));
        }
        engines.push_back(std::move(engine));
    }
    return engines;
}

inline SAnalyticsResponse ParseAnalyticsResponse(const char* data, unsigned length, std::error_code& error,
                                          const SEngineSourceFilter& filter, const AnalyticsReplyLog& log = {})
{
    SAnalyticsResponse response;
    if (data == nullptr)
        return response;
    // The reply text ends at its first NUL (the device's bodies carry one).
    const char* nul = static_cast<const char*>(std::memchr(data, '\0', length));
    const unsigned size = nul != nullptr ? static_cast<unsigned>(nul - data) : length;
    const char* end = data + size;

    response.outOfFocus = ParseImageAlarmState(data, size, "OutOfFocus.Enabled", "OutOfFocus.Status");
    response.tamper = ParseImageAlarmState(data, size, "Tamper.Enabled", "Tamper.Status");

    static const char kEnabled[] = "Analytics.Enabled";
    const char* at = FindKey(data, end, kEnabled, sizeof(kEnabled) - 1);
    if (at == end || end - at < static_cast<std::ptrdiff_t>(sizeof(kEnabled)) || at[sizeof(kEnabled) - 1] != '=')
        return response;
    response.analyticsEnabled = FollowedBy(at, sizeof(kEnabled) - 1, end, '1');
    if (!response.analyticsEnabled)
        return response;
    const int count = IntValue(data, end, "Analytics.Engine.Count", 0);
    if (count <= 0)
        return response;
    response.engines = analyticsref::ParseEngines(count, data, end, error, filter, log);
    return response;
}

} // namespace analyticsref
