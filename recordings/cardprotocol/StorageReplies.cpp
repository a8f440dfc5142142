/*
 * Turns the camera's text replies about card recording into structures: record settings, storage
 * commands and parameters, card state and file list. A reply comes as bytes with a length, is cut
 * into CR LF lines as pointer ranges, and a line's tokens go to a handler that fills the
 * structure. Malformed text throws, except in the file list, where just the bad line is dropped
 * and its reason can be reported. Null data throws for storage explain and card state, gives an
 * empty file list and leaves record settings as they were. No parse result is kept between calls.
 */
#include "recordings/cardprotocol/StorageReplies.h"

#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>
#include <utility>

namespace kalo3
{

namespace
{

// Down to kBadFileDate these are exception texts. For a file list line they also end up in the
// skipped list.
const char kRecordGroupError[] = "invalid record group response";
const char kMissingCommands[] = "Storage response missing commands";
const char kBadCommandList[] = "Invalid storage command list";
const char kMissingParams[] = "Storage command parameters not found";
const char kNoDot[] = "dot not found in storage command param name";
const char kNoEqual[] = "equal sign not found invalid storage command param line";
const char kBadDelimitedValue[] = "invalid storage command parameter delimited value";
const char kBadStatus[] = "invalid storage device status response";
const char kBadFilePairs[] = "invalid storage file list number of pairs";
const char kBadFileDate[] = "invalid recording date in file name";
// This text and the next are compared with the reply byte for byte, so they have to match the
// camera's wording exactly.
const char kNoFiles[] = "No files available.";
const char kNoCard[] = "SD Card not present";

// The reply ends at its first NUL (bodies carry a terminating one).
const char* ReplyEnd(const char* data, unsigned length)
{
    // Null stays null, so begin and end are equal and the line walk makes no calls.
    if (data == nullptr)
        return data;
    const void* nul = std::memchr(data, 0, length);
    return nul != nullptr ? static_cast<const char*>(nul) : data + length;
}

// Empty lines at the end of a reply (a closing CR LF CR LF) carry nothing:
// the end moves back to the last line that has text.
const char* TrimTrailingEmptyLines(const char* begin, const char* end)
{
    // An end of line goes only if another one stands right before it or nothing else is left. "a
    // CR LF CR LF" becomes "a CR LF", and a lone CR LF becomes empty.
    while (end - begin >= 2 && end[-2] == '\r' && end[-1] == '\n' &&
           (end - begin == 2 || (end - begin >= 4 && end[-4] == '\r' && end[-3] == '\n')))
        end -= 2;
    return end;
}

const char* Find(const char* begin, const char* end, const char* text)
{
    const size_t n = std::strlen(text);
    // A range shorter than the text is refused first, so p + n is not formed beyond the end.
    if (static_cast<size_t>(end - begin) < n)
        return nullptr;
    for (const char* p = begin; p + n <= end; ++p)
        if (std::memcmp(p, text, n) == 0)
            return p;
    return nullptr;
}

// Calls line(begin, lineEnd) for every line; the last line is read whether
// or not it ends in CR LF.
template <typename Line> void WalkLines(const char* data, const char* end, Line line)
{
    // Empty lines in the middle are passed on like others. Text that ends in CR LF gives no extra
    // empty line, because pos then equals end.
    const char* pos = data;
    while (pos != nullptr && pos < end)
    {
        const char* lineEnd = FindLineEnd(pos, end);
        line(pos, lineEnd);
        // The last line has no CR LF to skip; stepping over one here would put pos two bytes past
        // the reply.
        if (lineEnd == end)
            break;
        pos = SkipLineEnd(lineEnd);
    }
}

// Gives 0 for text that ReadInteger refuses. Callers pass the largest value of the target field as
// max, so their narrowing casts cut nothing off.
uint64_t NumberInRange(const std::string& value, long long max)
{
    uint64_t number = 0;
    return ReadInteger(value, LeadingIntegerRules(0, max), number) ? number : 0;
}

// The field number is the position in kRecordKeys, so the cases and that table must change
// together. The last key falls to the default case, where only the exact text "1" enables
// recording.
void SetRecordValue(SStorageRecordSettings& element, int field, const std::string& value)
{
    switch (field)
    {
    case 0:
        element.m_postDuration = static_cast<uint16_t>(NumberInRange(value, 65535));
        break;
    case 1:
        element.m_preDuration = static_cast<uint16_t>(NumberInRange(value, 65535));
        break;
    case 2:
        element.m_streamId = static_cast<uint8_t>(NumberInRange(value, 255));
        break;
    default:
        element.m_enabled = value == "1" ? 1 : 0;
        break;
    }
}

// In the order the indexed form compares them.
const char* const kRecordKeys[] = {"Record.Duration.Post", "Record.Duration.Pre", "Record.StreamId",
                                   "Record.Enabled"};

const std::regex& SensorIndexPattern()
{
    // Built once, on the first call, since compiling a regex is costly. The search takes the first
    // dot followed by digits, so "Record.2.Duration.Post" captures "2".
    static const std::regex pattern("\\.(\\d+)", std::regex::ECMAScript);
    return pattern;
}

const std::regex& SensorNamePattern()
{
    static const std::regex pattern("Sensor(\\d+)", std::regex::ECMAScript);
    return pattern;
}

// The digits the patterns above capture, as an int.
constexpr SIntegerRules kIndexDigits{0, INT_MAX, nullptr, false, false};

// English day or month name, abbreviated or in full, any letter case.
int NameIndex(const std::string& text, const char* const* names, int count)
{
    // A three-letter text is compared with the first three letters of a name; other lengths must
    // match in full. "jan" and "January" give 0 in the month table, "Janu" gives -1.
    for (int i = 0; i < count; ++i)
        if (EqualsNoCase(text, names[i]) || (text.size() == 3 && EqualsNoCase(text, std::string_view(names[i]).substr(0, 3))))
            return i;
    return -1;
}

// Accepts ASCII digits only, with no sign or space, and leaves out alone on failure. Callers allow
// at most four digits, so the int cannot overflow.
bool ReadDigits(const std::string& text, size_t minDigits, size_t maxDigits, int& out)
{
    if (text.size() < minDigits || text.size() > maxDigits)
        return false;
    int value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// "Mon_Jan_01_2024" and "12_30_45": seconds since 1970 UTC.
int64_t ReadFileNameTime(const std::string& date, const std::string& time)
{
    // The day name must be a known one but is not compared with the date. "Mon_Jan_01_2024" and
    // "12_30_45" give 1704067200 + 45045 = 1704112245.
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                        "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    const std::vector<std::string> d = SplitString(date, '_');
    const std::vector<std::string> t = SplitString(time, '_');
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    int year = 0;
    // The part counts are tested first because the later conditions index into both vectors.
    // NameIndex's position is also what tm_mon expects, with January as 0.
    if (d.size() != 4 || t.size() != 3 || NameIndex(d[0], kDays, 7) < 0 ||
        (fields.tm_mon = NameIndex(d[1], kMonths, 12)) < 0 || !ReadDigits(d[2], 1, 2, fields.tm_mday) ||
        !ReadDigits(d[3], 4, 4, year) || !ReadDigits(t[0], 1, 2, fields.tm_hour) ||
        !ReadDigits(t[1], 1, 2, fields.tm_min) || !ReadDigits(t[2], 1, 2, fields.tm_sec))
        throw std::invalid_argument(kBadFileDate);
    // tm_year counts from 1900, so 2024 is stored as 124.
    fields.tm_year = year - 1900;
    int64_t seconds = 0;
    if (!MakeUtcTimeChecked(fields, seconds))
        throw std::invalid_argument(kBadFileDate);
    return seconds;
}

// A decimal unsigned 64-bit number as strtoull reads it, but never after a
// '-': leading white space, a '+', digits, anything after them ignored. The
// two failures keep strtoull's wording, which the skipped file's line shows.
uint64_t ReadSize(const std::string& text)
{
    static const SUnsignedRules kSizeRules{std::numeric_limits<uint64_t>::max(), kIntegerSpace, true, true};
    unsigned long long value = 0;
    bool beyond = false;
    // beyond tells a number too large for 64 bits from text that holds no number, which decides
    // the exception type.
    if (!ReadUnsignedInteger(text, kSizeRules, value, &beyond))
    {
        if (beyond)
            throw std::out_of_range("stoull");
        throw std::invalid_argument("stoull");
    }
    return value;
}

} // namespace

// ---------------------------------------------------------------------------
// Lines.

const char* FindLineEnd(const char* begin, const char* end)
{
    // The bound keeps p[1] inside the range. A lone CR as the last byte is therefore not a line
    // end, and end is returned, which callers read as "not terminated".
    for (const char* p = begin; p + 1 < end; ++p)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return end;
}

// Valid only for a position where a CR LF was found. Callers compare with the end of the reply
// before they step on.
const char* SkipLineEnd(const char* lineEnd) { return lineEnd + 2; }

// A line with n separators gives n + 1 tokens, empty ones included: "a=" gives "a" and "", and an
// empty line gives one empty token. The handlers rely on this when they check the token count. The
// returned position makes sense only if end stands on a CR LF; the callers here ignore it.
const char* SplitKeyValueLine(const std::function<void(std::vector<std::string>&)>& handler, const char* separators,
                              const char* begin, const char* end)
{
    std::vector<std::string> tokens(1);
    for (const char* p = begin; p < end; ++p)
    {
        // strchr also finds the terminator of separators, so without the first test a NUL byte
        // would split the token.
        if (*p != '\0' && std::strchr(separators, *p) != nullptr)
            tokens.emplace_back();
        else
            tokens.back() += *p;
    }
    handler(tokens);
    return end + 2;
}

// ---------------------------------------------------------------------------
// Record group.

std::string InsertKeyIndex(const std::string& keyTemplate, const std::string& indexText)
{
    // The index goes in at the first dot: "Record.Duration.Post" with "2" becomes
    // "Record.2.Duration.Post". A template without a dot comes back unchanged.
    const size_t dot = keyTemplate.find('.');
    if (dot == std::string::npos)
        return keyTemplate;
    return keyTemplate.substr(0, dot) + "." + indexText + keyTemplate.substr(dot);
}

void ParseRecordGroupLine(std::vector<SStorageRecordSettings>& settings, std::vector<std::string>& tokens,
                          int sensorCount)
{
    // A line must be exactly one key and one value. A second '=' makes three tokens and fails the
    // reply, even when there are no settings to fill.
    if (tokens.size() != 2)
        throw std::invalid_argument(kRecordGroupError);
    const std::string& key = tokens[0];
    const std::string& value = tokens[1];
    if (settings.empty())
        return;
    // With one sensor the keys carry no index and go to the first element. Other keys are ignored.
    if (sensorCount <= 1)
    {
        for (int field = 0; field < 4; ++field)
            if (key == kRecordKeys[field])
                SetRecordValue(settings[0], field, value);
        return;
    }
    std::smatch match;
    if (!std::regex_search(key, match, SensorIndexPattern()))
        return;
    const std::string indexText = match[1].str();
    int index = 0;
    // An index beyond int ends the reply as stoi's range error always did;
    // its text is what the log line of the failed reply shows.
    if (!ReadInteger(indexText, kIndexDigits, index))
        throw std::out_of_range("stoi");
    // One element per sensor: an index outside them names no sensor.
    if (index < 1 || static_cast<size_t>(index) > settings.size())
        return;
    for (int field = 0; field < 4; ++field)
    {
        // The key is rebuilt with the index text as received, not with the number, so leading
        // zeros still match: "Record.02.StreamId" reaches index 2.
        if (key == InsertKeyIndex(kRecordKeys[field], indexText))
        {
            // Indexes in the reply count from 1, so sensor 2 is stored in settings[1].
            SetRecordValue(settings[static_cast<size_t>(index - 1)], field, value);
            return;
        }
    }
}

// Values are written straight into settings, so lines before a malformed one stay applied when
// this throws.
void ParseRecordGroupResponse(std::vector<SStorageRecordSettings>& settings, const char* data, unsigned length,
                              int sensorCount)
{
    const char* end = ReplyEnd(data, length);
    // An empty closing line would otherwise arrive as a single token and be refused as malformed.
    end = TrimTrailingEmptyLines(data, end);
    const std::function<void(std::vector<std::string>&)> handler = [&](std::vector<std::string>& tokens) {
        ParseRecordGroupLine(settings, tokens, sensorCount);
    };
    WalkLines(data, end, [&](const char* begin, const char* lineEnd) { SplitKeyValueLine(handler, "=", begin, lineEnd); });
}

// ---------------------------------------------------------------------------
// Storage explain.

namespace
{

// Maps the part of a parameter line before its dot to the function that stores the value. The
// handlers hold this, so a copied or moved parser would still call into the object it came from.
class CStorageCommandParamsParser
{
public:
    typedef std::function<void(SStorageSupportParams&, const char*, const char*)> Handler;

    CStorageCommandParamsParser()
    {
        using namespace std::placeholders;
        m_handlers.emplace_back("name", std::bind(&CStorageCommandParamsParser::SetName, this, _1, _2, _3));
        m_handlers.emplace_back("startTime", std::bind(&CStorageCommandParamsParser::SetStartTime, this, _1, _2, _3));
        m_handlers.emplace_back("endTime", std::bind(&CStorageCommandParamsParser::SetEndTime, this, _1, _2, _3));
        m_handlers.emplace_back("type", std::bind(&CStorageCommandParamsParser::SetType, this, _1, _2, _3));
        m_handlers.emplace_back("transport", std::bind(&CStorageCommandParamsParser::SetTransport, this, _1, _2, _3));
        m_handlers.emplace_back("protocol", std::bind(&CStorageCommandParamsParser::SetProtocol, this, _1, _2, _3));
    }

    // Names are compared with letter case. The pointer leads into the parser's own table and lasts
    // as long as the parser.
    const Handler* Find(const std::string& name) const
    {
        for (const auto& entry : m_handlers)
            if (entry.first == name)
                return &entry.second;
        return nullptr;
    }

private:
    // The first three setters keep the text after '=' as it stands, quotes included; the other
    // three split it as a quoted list and may throw.
    void SetName(SStorageSupportParams& p, const char* b, const char* e) { p.m_name.assign(b, e); }
    void SetStartTime(SStorageSupportParams& p, const char* b, const char* e) { p.m_startTime.assign(b, e); }
    void SetEndTime(SStorageSupportParams& p, const char* b, const char* e) { p.m_endTime.assign(b, e); }
    void SetType(SStorageSupportParams& p, const char* b, const char* e) { p.m_type = ParseDelimitedValueList(b, e); }
    void SetTransport(SStorageSupportParams& p, const char* b, const char* e)
    {
        p.m_transport = ParseDelimitedValueList(b, e);
    }
    void SetProtocol(SStorageSupportParams& p, const char* b, const char* e)
    {
        p.m_protocol = ParseDelimitedValueList(b, e);
    }

    std::vector<std::pair<std::string, Handler>> m_handlers;
};

} // namespace

SStorageSupport ParseStorageExplain(const char* data, unsigned length)
{
    const char* end = ReplyEnd(data, length);
    SStorageSupport result;
    const char* header = data != nullptr ? Find(data, end, "Commands:\r\n") : nullptr;
    if (header == nullptr)
        throw std::invalid_argument(kMissingCommands);
    // 11 is the length of "Commands:" with its CR LF.
    const char* pos = header + 11;
    for (;;)
    {
        const char* lineEnd = FindLineEnd(pos, end);
        // The command list must be closed by an empty line, so running out of text before one is
        // an error.
        if (lineEnd == end)
            throw std::invalid_argument(kBadCommandList);
        if (lineEnd == pos)
        {
            pos = SkipLineEnd(lineEnd);
            break;
        }
        result.m_commands.emplace_back(pos, lineEnd);
        pos = SkipLineEnd(lineEnd);
    }
    // The search starts behind the command list, so a command that contains this text is not taken
    // for the heading.
    const char* params = Find(pos, end, "Params:\r\n");
    if (params == nullptr)
        throw std::invalid_argument(kMissingParams);
    pos = params + 9;
    const CStorageCommandParamsParser parser;
    for (;;)
    {
        const char* lineEnd = FindLineEnd(pos, end);
        if (lineEnd == end)
            break; // an unterminated last line is not read
        const char* dot = static_cast<const char*>(std::memchr(pos, '.', static_cast<size_t>(lineEnd - pos)));
        if (dot == nullptr)
            throw std::invalid_argument(kNoDot);
        // Only the text before the dot selects the handler, and what lies between dot and '=' is
        // not used. A line such as type.x="a|b" passes "a|b", with its quotes, to SetType. If a
        // name comes twice, the later line replaces the earlier value.
        const CStorageCommandParamsParser::Handler* handler = parser.Find(std::string(pos, dot));
        // A line with an unknown name is passed over, and it needs no '='.
        if (handler != nullptr)
        {
            const char* equal = static_cast<const char*>(std::memchr(dot, '=', static_cast<size_t>(lineEnd - dot)));
            if (equal == nullptr)
                throw std::invalid_argument(kNoEqual);
            (*handler)(result.m_params, equal + 1, lineEnd);
        }
        pos = SkipLineEnd(lineEnd);
    }
    return result;
}

// Reads a quoted list with bars: "a|b" in quotes gives a and b, and empty quotes give no items.
// The range must start with the opening quote, otherwise this throws.
std::vector<std::string> ParseDelimitedValueList(const char* begin, const char* end)
{
    std::vector<std::string> items;
    if (begin == nullptr || begin >= end || *begin != '"')
        throw std::invalid_argument(kBadDelimitedValue);
    if (end - begin == 1 || begin[1] == '"')
        return items;
    const char* p = begin + 1;
    for (;;)
    {
        // Takes the items that are followed by a bar; the last item has none and is handled after
        // the loop by its closing quote.
        const char* bar = static_cast<const char*>(std::memchr(p, '|', static_cast<size_t>(end - p)));
        if (bar == nullptr)
            break;
        items.emplace_back(p, bar);
        p = bar + 1;
        // A bar right before the closing quote adds no empty item. The end is tested first because
        // p may not be read there.
        if (p == end || *p == '"')
            return items;
    }
    if (end - p >= 1 && end[-1] == '"')
        items.emplace_back(p, end - 1);
    else if (end - p >= 2 && end[-1] == '\0' && end[-2] == '"')
        items.emplace_back(p, end - 2);
    return items;
}

// ---------------------------------------------------------------------------
// Card status.

void SetCardText(std::string& field, std::string& value) { field = value == "-" ? std::string() : value; }

// Only this exact lower-case word counts as mounted; other texts, "-" included, mean not mounted.
void ParseDiskMountStatus(ipcam::DiskMountStatus& status, std::string& value)
{
    status = value == "mounted" ? ipcam::DiskMountStatus::Mounted : ipcam::DiskMountStatus::NotMounted;
}

void ParseStorageSize(uint64_t& size, std::string& value)
{
    // Set first, so that each early return below leaves 0 for a size that is absent or unreadable.
    size = 0;
    if (value.empty() || value == "-")
        return;
    const char unit = value.back();
    double multiplier = 0;
    std::string number = value;
    if (unit == 'G' || unit == 'M' || unit == 'K')
    {
        // The multipliers are for tenths of a unit, and units are decimal: one G is 10 tenths of
        // 100000000, so 1000000000 bytes.
        multiplier = unit == 'G' ? 100000000.0 : unit == 'M' ? 100000.0 : 100.0;
        number.pop_back();
    }
    else if (unit >= '0' && unit <= '9')
    {
        // No unit: bytes, as written.
        unsigned long long bytes = 0;
        if (StringToNumber(bytes, value))
            size = bytes;
        return;
    }
    else
        return;
    double read = 0;
    // NaN has to be refused here, since it would pass both the test for negatives and the range
    // test below.
    if (!StringToNumber(read, number) || !std::isfinite(read) || read < 0)
        return;
    // Rounds to one decimal place. "14.9G" becomes 149 tenths and 14900000000 bytes; "1.25G"
    // becomes 13 tenths and 1300000000 bytes.
    const double tenths = std::floor(read * 10.0 + 0.5);
    const double bytes = tenths * multiplier;
    // The limit is the largest double below 2^64. The test must come before the casts, as
    // converting a larger double to uint64_t is undefined.
    if (bytes >= 18446744073709549568.0)
        return; // beyond 64 bits: unreadable
    // Multiplied again as integers so that the result is exact; the double product served only for
    // the range test.
    size = static_cast<uint64_t>(tenths) * static_cast<uint64_t>(multiplier);
}

void ParseStorageCardTokens(CStorageCardStatus& status, std::vector<std::string>& tokens)
{
    // Ten tokens are five key and value pairs. A comma or '=' within a value changes the count and
    // fails the reply.
    if (tokens.size() != 10)
        throw std::invalid_argument(kBadStatus);
    SStorageCardParams card;
    // Pairs may come in any order. Unknown keys are ignored, and a field whose key is absent keeps
    // its default.
    for (size_t i = 0; i + 1 < tokens.size(); i += 2)
    {
        const std::string& key = tokens[i];
        std::string& value = tokens[i + 1];
        if (key == "DISK")
            SetCardText(card.m_disk, value);
        else if (key == "FILETYPE")
            SetCardText(card.m_fileType, value);
        else if (key == "TOTALSIZE")
            ParseStorageSize(card.m_totalSize, value);
        else if (key == "FREESPACE")
            ParseStorageSize(card.m_freeSpace, value);
        else if (key == "STATUS")
            ParseDiskMountStatus(card.m_status, value);
    }
    status.SetCard(card);
}

CStorageCardStatus ParseStorageDeviceStatus(const char* data, unsigned length)
{
    CStorageCardStatus status;
    if (data == nullptr)
        throw std::invalid_argument(kBadStatus);
    const size_t noCardLength = sizeof(kNoCard) - 1;
    // A camera without a card answers with this 19-character text, and up to three more bytes are
    // tolerated. The result is then a status on which SetCard was not called, not an error. The
    // lower length limit keeps memcmp inside the data.
    if (length <= 22 && length >= noCardLength && std::memcmp(data, kNoCard, noCardLength) == 0)
        return status;
    const char* end = ReplyEnd(data, length);
    // Only the first line is read, whether or not it ends in CR LF; what follows it is ignored.
    const char* lineEnd = FindLineEnd(data, end);
    SplitKeyValueLine([&status](std::vector<std::string>& tokens) { ParseStorageCardTokens(status, tokens); }, "=,",
                      data, lineEnd);
    return status;
}

// ---------------------------------------------------------------------------
// Recording list.

int GetSensorNumberFromFileName(const std::string& text)
{
    try
    {
        std::smatch match;
        // 0 stands for "no sensor", and the caller then leaves the file's sensor field alone.
        if (!std::regex_search(text, match, SensorNamePattern()))
            return 0;
        // A number beyond int names no sensor.
        int sensor = 0;
        return ReadInteger(match[1].str(), kIndexDigits, sensor) ? sensor : 0;
    }
    catch (...) // the search's own errors (complexity, stack)
    {
        return 0;
    }
}

void ParseStorageFileEntry(SStorageFileMetadata& file, std::vector<std::string>& tokens)
{
    // Four pairs in fixed places: name, type, datetime, size. Unlike in the card status, a key at
    // another place is not looked for and its field keeps the default.
    if (tokens.size() != 8)
        throw std::invalid_argument(kBadFilePairs);
    if (tokens[0] == "name")
    {
        file.m_name = tokens[1];
        // The parts are counted from the end, so extra '-' in front do no harm. In
        // "Sensor1-Motion-Mon_Jan_01_2024-12_30_45-x" the sensor is 1, the trigger "Motion", then
        // come date and time, and the last part is not used. A name with fewer than five parts is
        // still listed, without trigger, start time or sensor taken from it.
        const std::vector<std::string> parts = SplitString(file.m_name, '-');
        const size_t n = parts.size();
        if (n >= 5)
        {
            file.m_trigger = parts[n - 4];
            // A date beyond what 64-bit nanoseconds hold (after 2262-04-11)
            // is no date the camera recorded.
            if (__builtin_mul_overflow(ReadFileNameTime(parts[n - 3], parts[n - 2]), INT64_C(1000000000),
                                       &file.m_startTime))
                throw std::invalid_argument(kBadFileDate);
            const int sensor = GetSensorNumberFromFileName(parts[n - 5]);
            if (sensor != 0)
                file.m_sensor = sensor;
        }
    }
    if (tokens[2] == "type")
        file.m_type = tokens[3];
    if (tokens[4] == "datetime")
        file.m_endTime = ParseIso8601Timestamp(tokens[5].c_str());
    if (tokens[6] == "size")
        file.m_size = ReadSize(tokens[7]);
}

// An empty result means null data, the camera's "no files" text anywhere in the reply, or no
// readable line. skipped may be null; if given, reasons are appended and earlier entries stay.
std::vector<SStorageFileMetadata> ParseStorageFileList(const char* data, unsigned length,
                                                       std::vector<std::string>* skipped)
{
    std::vector<SStorageFileMetadata> files;
    const char* end = ReplyEnd(data, length);
    if (data == nullptr || Find(data, end, kNoFiles) != nullptr)
        return files;
    end = TrimTrailingEmptyLines(data, end);
    // WalkLines cannot be stopped from inside, so this flag makes the remaining calls return at
    // once and keeps the message to a single one.
    bool full = false;
    WalkLines(data, end, [&](const char* begin, const char* lineEnd) {
        if (full)
            return;
        // Counts accepted files, not lines. Tested before a line is parsed, so a list of exactly
        // kMaxListedFiles entries gives no message.
        if (files.size() >= kMaxListedFiles)
        {
            full = true;
            if (skipped)
                skipped->push_back("more than " + std::to_string(kMaxListedFiles) +
                                   " recordings listed; the rest is not read");
            return;
        }
        // A fresh entry for each line: if parsing throws halfway, the partly filled one is
        // discarded and nothing carries over to the next.
        SStorageFileMetadata file;
        try
        {
            SplitKeyValueLine([&file](std::vector<std::string>& tokens) { ParseStorageFileEntry(file, tokens); },
                              "=,", begin, lineEnd);
            files.push_back(std::move(file));
        }
        catch (const std::exception& e)
        {
            if (skipped)
                skipped->push_back(e.what());
        }
    });
    return files;
}

} // namespace kalo3
