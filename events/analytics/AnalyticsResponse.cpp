#include "events/analytics/AnalyticsResponse.h"

#include "events/analytics/CameraRules.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/LogText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <tuple>

namespace kalo3
{
namespace analytics
{

namespace
{

const char kEnginePrefix[] = "Analytics.Engine.";
const char kEnabledSuffix[] = ".Enabled=1";

// The first occurrence of key in [begin, end); end when there is none.
const char* FindKey(const char* begin, const char* end, const char* key, size_t keyLength)
{
    if (begin == nullptr || end == nullptr || end <= begin || key == nullptr || keyLength == 0)
        return end;
    return std::search(begin, end, key, key + keyLength);
}

// The leading decimal number of text as atoi reads it (white space, a sign,
// digits), 0 without digits, limited to the int range instead of
// overflowing.
int ReadLeadingInt(const std::string& text)
{
    return static_cast<int>(ReadIntegerClamped(text, kLeadingInt32));
}

std::string StringValue(const char* begin, const char* end, const std::string& key, const std::string& fallback)
{
    return GetStringValue(begin, end, key.data(), static_cast<unsigned>(key.size()), fallback);
}

int IntValue(const char* begin, const char* end, const std::string& key, int fallback)
{
    return GetIntValue(begin, end, key.data(), static_cast<unsigned>(key.size()), fallback);
}

// Whether the key found at at (end: not found) is followed by '=' and value.
bool FollowedBy(const char* at, size_t keyLength, const char* end, char value)
{
    if (at == end || static_cast<size_t>(end - at) < keyLength + 2)
        return false;
    return at[keyLength] == '=' && at[keyLength + 1] == value;
}

// The numbers n of "Analytics.Engine.<n>.Enabled=1", at most count of them,
// in text order. A number that does not fit an int ends the scan with error
// 33.
std::vector<int> EnabledEngineNumbers(int count, const char* begin, const char* end, std::error_code& error)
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

// The keys of the engines in numbers, found by one scan of the reply for the
// prefix (and one for the line ends that end values). Every
// key an engine is read with is "Analytics.Engine.<id>" followed by one of
// the suffixes below, and <id> is the decimal text of a number from 1
// (without leading zeros), so each of its occurrences begins at an
// occurrence of the prefix whose digits are exactly <id> and whose text goes
// on with the suffix. The index keeps, per engine, suffix and rule, the first
// such occurrence: what a search of the whole reply for the key finds first.
// No two suffixes can both begin the text after the digits, so an
// occurrence stands for at most one key.
class CEngineKeyIndex
{
public:
    enum EKey
    {
        KeyName,
        KeyAction,
        KeyImageSourceId,
        KeyRuleCount,
        KeyRuleEnabled, // ".Rule.<m>.Enabled"
        KeyRuleAction,  // ".Rule.<m>.Action"
        KeyRuleName,    // ".Rule.<m>.Name"
    };

    CEngineKeyIndex(const char* begin, const char* end, const std::vector<int>& engines)
        : m_begin(begin), m_end(end)
    {
        const size_t prefixLength = sizeof(kEnginePrefix) - 1;
        const std::boyer_moore_horspool_searcher<const char*> prefix(kEnginePrefix, kEnginePrefix + prefixLength);
        for (const char* at = std::search(begin, end, prefix); at != end; at = std::search(at + 1, end, prefix))
        {
            const char* p = at + prefixLength;
            int engine = 0;
            if (!ReadNumber(p, engine) ||
                std::find(engines.begin(), engines.end(), engine) == engines.end())
                continue;
            int rule = 0;
            EKey key;
            const char* keyEnd = Suffix(p, key, rule);
            if (keyEnd != nullptr)
                m_entries.push_back({engine, static_cast<int>(key), rule, Offset(keyEnd)});
        }
        std::sort(m_entries.begin(), m_entries.end());
        // Where values end: a CR followed by LF or ending the text.
        for (const char* p = begin; p != end; ++p)
        {
            p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
            if (p == nullptr)
                break;
            if (p + 1 == end || p[1] == '\n')
                m_stops.push_back(Offset(p));
        }
    }

    // Just after the first occurrence of the key (the place of its '='), or
    // null when the reply does not hold it.
    const char* Find(int engine, EKey key, int rule = 0) const
    {
        const SEntry probe{engine, static_cast<int>(key), rule, 0};
        const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), probe);
        if (it == m_entries.end() || it->engine != engine || it->key != probe.key || it->rule != rule)
            return nullptr;
        return m_begin + it->keyEnd;
    }

    // GetStringValue for the key that Find placed at keyEnd.
    std::string Value(const char* keyEnd, const std::string& fallback) const
    {
        if (keyEnd == nullptr || keyEnd == m_end || *keyEnd != '=')
            return fallback;
        const char* value = keyEnd + 1;
        if (value == m_end)
            return fallback;
        const auto stop = std::lower_bound(m_stops.begin(), m_stops.end(), Offset(value));
        std::string text(value, stop == m_stops.end() ? m_end : m_begin + *stop);
        if (text.empty() || text == " ")
            return fallback;
        return text;
    }

    std::string Value(int engine, EKey key, int rule, const std::string& fallback) const
    {
        return Value(Find(engine, key, rule), fallback);
    }

    int IntValue(int engine, EKey key, int fallback) const
    {
        const std::string text = Value(engine, key, 0, std::string());
        return text.empty() ? fallback : ReadLeadingInt(text);
    }

    // Whether the key is followed by '=' and value.
    bool FollowedBy(int engine, EKey key, int rule, char value) const
    {
        const char* keyEnd = Find(engine, key, rule);
        return keyEnd != nullptr && m_end - keyEnd >= 2 && keyEnd[0] == '=' && keyEnd[1] == value;
    }

private:
    struct SEntry
    {
        int engine;
        int key;
        int rule;
        uint32_t keyEnd; // offset from the reply's start

        bool operator<(const SEntry& other) const
        {
            return std::tie(engine, key, rule, keyEnd) < std::tie(other.engine, other.key, other.rule, other.keyEnd);
        }
    };

    uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - m_begin); }

    // A decimal number from 1 to INT_MAX written without leading zeros (as
    // std::to_string writes it) at p; p moves past its digits.
    bool ReadNumber(const char*& p, int& number) const
    {
        if (p == m_end || *p < '1' || *p > '9')
            return false;
        long long value = 0;
        for (; p != m_end && *p >= '0' && *p <= '9'; ++p)
        {
            value = value * 10 + (*p - '0');
            if (value > INT_MAX)
                return false;
        }
        number = static_cast<int>(value);
        return true;
    }

    // Whether the text at p begins with the literal; p moves past it if so.
    template <size_t N> bool Skip(const char*& p, const char (&literal)[N]) const
    {
        if (static_cast<size_t>(m_end - p) < N - 1 || std::memcmp(p, literal, N - 1) != 0)
            return false;
        p += N - 1;
        return true;
    }

    // The key whose suffix begins the text at p, and the end of that
    // suffix; null for none (rule numbers beyond kMaxAnalyticsEngineRules
    // are never asked for).
    const char* Suffix(const char* p, EKey& key, int& rule) const
    {
        if (Skip(p, ".Name"))
            key = KeyName;
        else if (Skip(p, ".Action"))
            key = KeyAction;
        else if (Skip(p, ".ImageSourceId"))
            key = KeyImageSourceId;
        else if (Skip(p, ".Rule.Count"))
            key = KeyRuleCount;
        else if (Skip(p, ".Rule.") && ReadNumber(p, rule) && rule <= kMaxAnalyticsEngineRules)
        {
            if (Skip(p, ".Enabled"))
                key = KeyRuleEnabled;
            else if (Skip(p, ".Action"))
                key = KeyRuleAction;
            else if (Skip(p, ".Name"))
                key = KeyRuleName;
            else
                return nullptr;
        }
        else
            return nullptr;
        return p;
    }

    const char* m_begin;
    const char* m_end;
    std::vector<SEntry> m_entries;
    std::vector<uint32_t> m_stops;
};

} // namespace

std::string AnalyticsReplyBeyondBounds(const char* data, unsigned length)
{
    if (data == nullptr)
        return std::string();
    if (length > kMaxAnalyticsReplyBytes)
        return "more than " + std::to_string(kMaxAnalyticsReplyBytes) + " bytes";
    if (static_cast<size_t>(std::count(data, data + length, '\n')) > kMaxAnalyticsReplyLines)
        return "more than " + std::to_string(kMaxAnalyticsReplyLines) + " lines";
    return std::string();
}

std::string GetStringValue(const char* begin, const char* end, const char* key, unsigned keyLength,
                           const std::string& fallback)
{
    const char* at = FindKey(begin, end, key, keyLength);
    if (at == end)
        return fallback;
    const char* value = at + keyLength;
    if (value == end || *value != '=')
        return fallback;
    ++value;
    if (value == end)
        return fallback;
    // The value ends at a CR followed by LF, or at a CR that ends the text;
    // a lone CR inside belongs to it. On a last line without a line end it
    // runs to the end of the text.
    const char* stop = end;
    for (const char* p = value; p != end; ++p)
    {
        if (*p == '\r' && (p + 1 == end || p[1] == '\n'))
        {
            stop = p;
            break;
        }
    }
    std::string text(value, stop);
    if (text.empty() || text == " ")
        return fallback;
    return text;
}

int GetIntValue(const char* begin, const char* end, const char* key, unsigned keyLength, const int& fallback)
{
    const std::string text = GetStringValue(begin, end, key, keyLength, std::string());
    return text.empty() ? fallback : ReadLeadingInt(text);
}

SImageAlarmState ParseImageAlarmState(const char* reply, unsigned length, const char* enabledKey,
                                      const char* statusKey)
{
    SImageAlarmState state;
    if (reply == nullptr || enabledKey == nullptr || statusKey == nullptr)
        return state;
    const char* end = reply + length;
    const size_t keyLength = std::strlen(enabledKey);
    const char* at = FindKey(reply, end, enabledKey, keyLength);
    if (FollowedBy(at, keyLength, end, '0'))
        state.State = 1;
    else if (FollowedBy(at, keyLength, end, '1'))
        state.State = 0;
    const std::string status = StringValue(reply, end, statusKey, std::string());
    state.Status = status.empty() ? 0 : ReadLeadingInt(status);
    return state;
}

const SAnalyticsRuleInfo& FindEngineRule(const SAnalyticsResponse& response, int engineId, int ruleId)
{
    for (const SAnalyticsEngineInfo& engine : response.engines)
    {
        if (engine.id != engineId)
            continue;
        for (const SAnalyticsRuleInfo& rule : engine.rules)
            if (rule.id == ruleId)
                return rule;
        return response.noRule;
    }
    return response.noRule;
}

std::vector<SAnalyticsEngineInfo> ParseEngines(int count, const char* begin, const char* end, std::error_code& error,
                                               const SEngineSourceFilter& filter, const AnalyticsReplyLog& log)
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
    const std::vector<int> numbers = EnabledEngineNumbers(count, begin, end, error);
    const CEngineKeyIndex keys(begin, end, numbers);
    for (int id : numbers)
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
        SAnalyticsEngineInfo engine;
        engine.id = id;
        engine.name = keys.Value(id, CEngineKeyIndex::KeyName, 0, "Unknown");
        EngineIds kind;
        if (!EngineKindFromName(engine.name, kind))
        {
            NoteReply(log, LogInfo, "Analytics engine {" + std::to_string(id) + "} named " + LogSafeText(engine.name) +
                                   " is not supported and is left out.");
            continue;
        }
        engine.action = keys.IntValue(id, CEngineKeyIndex::KeyAction, 0);
        engine.imageSourceId = keys.IntValue(id, CEngineKeyIndex::KeyImageSourceId, 1);
        if (filter.imageSourceId > 0 && filter.imageSourceId != engine.imageSourceId)
            continue;
        int ruleCount = keys.IntValue(id, CEngineKeyIndex::KeyRuleCount, 0);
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
            if (!keys.FollowedBy(id, CEngineKeyIndex::KeyRuleEnabled, m, '1'))
                continue;
            SAnalyticsRuleInfo rule;
            rule.id = m;
            const std::string action = keys.Value(id, CEngineKeyIndex::KeyRuleAction, m, std::string());
            rule.action = action.empty() ? -1 : ReadLeadingInt(action);
            rule.name = keys.Value(id, CEngineKeyIndex::KeyRuleName, m, std::string());
            rule.enabled = true;
            engine.rules.push_back(std::move(rule));
        }
        engines.push_back(std::move(engine));
    }
    return engines;
}

SAnalyticsResponse ParseAnalyticsResponse(const char* data, unsigned length, std::error_code& error,
                                          const SEngineSourceFilter& filter, const AnalyticsReplyLog& log)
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
    response.engines = ParseEngines(count, data, end, error, filter, log);
    return response;
}

} // namespace analytics
} // namespace kalo3
