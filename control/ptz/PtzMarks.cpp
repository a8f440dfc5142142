/*
 * Keeps a camera's numbered, named marks in step with its replies. HandleExplain takes the maximum
 * count and, when that is at least 1, queues the list read whose reply reaches ReadMarkList. That
 * hands the text to HandleMarkList, which parses it line by line with ParseMarkLine and replaces
 * m_marks, or restores the old marks when no line can be read.
 */
#include "control/ptz/PtzMarks.h"

#include "control/ptz/PtzReply.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/Log.h"
#include "control/ptz/PtzRegex.h"

#include <climits>

CPTZMarks::CPTZMarks(const std::string& imageSourceId, kalo3::IPtzDevice* device, const char* baseUrl)
    : m_device(device), m_imageSourceId(imageSourceId), m_maxCount(0), m_baseUrl(baseUrl)
{
}

void CPTZMarks::Queue(const char* name, const std::string& url,
                      const std::function<bool(const char*, unsigned)>& handler)
{
    // A handler may capture this, as the one for ReadMarkList does, so m_alive ties it to the
    // object's life; an empty one stays empty instead of being wrapped.
    m_device->QueueRequest(name, url, handler ? ipcam::ReplyHandler(m_alive.Guard(handler)) : ipcam::ReplyHandler(), 1);
}

void CPTZMarks::QueueChecked(const char* name, const std::string& url, const char* label)
{
    // Only the device and label are captured, so the reply doesn't touch this object, but label
    // has to stay valid until the reply comes.
    kalo3::IPtzDevice* device = m_device;
    m_device->QueueRequest(
        name, url, [device, label](const char* data, unsigned len) { return device->CheckResponse(data, len, label); },
        1);
}

bool CPTZMarks::HandleExplain(const char* reply, unsigned length)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), "GetMaxMarkCount");
    if (reply == nullptr || length < 2)
        return false;
    static const std::regex countPattern("^Count=(\\d+)", std::regex::ECMAScript);
    const std::vector<std::string> lines = ptz::SplitReplyLines(reply, length);
    bool changed = false;
    std::smatch match;
    // Only the first line is tried for a count. Without one the earlier maximum stands, and the
    // list is still read if it is at least 1.
    if (!lines.empty() && std::regex_match(lines[0], match, countPattern))
    {
        long long count = 0;
        if (!ReadInteger(match[1].str(), LeadingIntegerRules(LLONG_MIN, kMaxPtzMarks), count))
        {
            // An unusable count keeps what we had and reads nothing.
            LogMessage(LogNotice, "%s: Unusable PTZ mark count '%s' from camera.", DeviceName(),
                       match[1].str().substr(0, 32).c_str());
            return false;
        }
        changed = static_cast<int>(count) != m_maxCount;
        m_maxCount = static_cast<int>(count);
        LogMessage(LogInfo, "%s: Max PTZ marks on camera: %d", DeviceName(), m_maxCount);
    }
    if (m_maxCount >= 1)
    {
        Queue("ReadMarks", std::string(m_baseUrl) + "action=read" + ptz::ImageSourceSuffix(m_imageSourceId),
              [this](const char* data, unsigned len) { return ReadMarkList(data, len); });
    }
    return changed;
}

bool ParseMarkLine(const std::string& line, int* number, std::string* name)
{
    static const std::regex markPattern("^id=(\\d+),name=(.*)", std::regex::ECMAScript);
    // Checked before the regex so that overlong lines cost no matching; the 32 leaves room for the
    // id and the fixed text.
    if (line.size() > kMaxPtzMarkName + 32)
        return false;
    std::smatch match;
    if (!std::regex_match(line, match, markPattern))
        return false;
    long long value = 0;
    if (!ReadInteger(match[1].str(), LeadingIntegerRules(LLONG_MIN, INT_MAX), value))
        return false;
    if (match[2].length() > static_cast<std::ptrdiff_t>(kMaxPtzMarkName))
        return false;
    *number = static_cast<int>(value);
    *name = match[2].str();
    return true;
}

// Rebuilds marks from the reply: a null reply or one under two bytes empties them, and with
// repeated ids the last name wins. Returns whether a line was accepted, not whether anything
// changed.
bool HandleMarkList(const char* reply, unsigned length, std::map<int, std::string>* marks, bool* unreadable)
{
    if (unreadable != nullptr)
        *unreadable = false;
    if (reply == nullptr || length < 2)
    {
        marks->clear();
        return false;
    }
    const std::vector<std::string> lines = ptz::SplitReplyLines(reply, length);
    std::map<int, std::string> previous;
    previous.swap(*marks);
    bool accepted = false;
    for (const std::string& line : lines)
    {
        int number = 0;
        std::string name;
        if (!ParseMarkLine(line, &number, &name))
            continue;
        // At the limit, new ids are skipped but a known one can still be renamed.
        if (marks->size() >= static_cast<std::size_t>(kMaxPtzMarks) && marks->count(number) == 0)
            continue;
        (*marks)[number] = name;
        accepted = true;
    }
    // Lines came but none parsed, so the old marks go back.
    if (!accepted && !lines.empty())
    {
        marks->swap(previous);
        if (unreadable != nullptr)
            *unreadable = true;
    }
    return accepted;
}

bool CPTZMarks::ReadMarkList(const char* reply, unsigned length)
{
    bool unreadable = false;
    const bool accepted = HandleMarkList(reply, length, &m_marks, &unreadable);
    // unreadable implies at least one line, so index 0 exists.
    if (unreadable)
        LogMessage(LogNotice, "%s: Unreadable PTZ mark list '%s'; the marks are kept.", DeviceName(),
                   ptz::SplitReplyLines(reply, length)[0].substr(0, 64).c_str());
    return accepted;
}
