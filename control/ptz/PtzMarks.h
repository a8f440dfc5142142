#pragma once
// The camera's PTZ marks of one kind for one image source: presets (stored
// positions) or patterns (recorded movements), each a camera-assigned number
// and a name, with the camera's maximum count of that kind.

#include "control/ptz/PtzDevice.h"
#include "foundation/util/LivenessToken.h"

#include <map>
#include <memory>
#include <string>

// Most marks kept of one kind, and the largest maximum count taken from the
// camera or the host; a reply beyond them is cut or refused.
constexpr int kMaxPtzMarks = 1024;
// Longest mark name kept (bytes as the camera wrote them).
constexpr std::size_t kMaxPtzMarkName = 256;

class CPTZMarks
{
public:
    // Reply handler of "ExplainPresets" and "ExplainPatterns".
    bool HandleExplain(const char* reply, unsigned length);

    const std::map<int, std::string>& GetMarks() const { return m_marks; }
    int GetMaxCount() const { return m_maxCount; }
    const std::string& GetImageSourceId() const { return m_imageSourceId; }
    bool HasMark(int number) const { return m_marks.count(number) != 0; }

protected:
    CPTZMarks(const std::string& imageSourceId, kalo3::IPtzDevice* device, const char* baseUrl);
    ~CPTZMarks() {}
    CPTZMarks(const CPTZMarks&) = delete;
    CPTZMarks& operator=(const CPTZMarks&) = delete;

    // name (request name), url, handler through QueueRequest with value 1.
    void Queue(const char* name, const std::string& url, const std::function<bool(const char*, unsigned)>& handler);
    void QueueChecked(const char* name, const std::string& url, const char* label);
    // HandleMarkList on the marks, logging an unreadable reply.
    bool ReadMarkList(const char* reply, unsigned length);
    const char* DeviceName() const { return m_device->GetName().c_str(); }

    kalo3::IPtzDevice* m_device;
    std::string m_imageSourceId;
    std::map<int, std::string> m_marks;
    int m_maxCount;
    const char* m_baseUrl;
    // Cuts replies off from a destroyed owner.
    CLivenessToken m_alive;
};

// Reply handler of the mark reads: empties marks, then fills it from every
// line that ParseMarkLine accepts; true when at least one line was accepted.
// A reply shorter than 2 bytes is an empty list. A reply that has lines but
// not one mark line (an error text, say) is unreadable: marks keep their
// previous content and unreadable, when given, is set.
bool HandleMarkList(const char* reply, unsigned length, std::map<int, std::string>* marks,
                    bool* unreadable = nullptr);
// "id=<digits>,name=<anything>" as a whole; the number must fit an int and the
// name kMaxPtzMarkName.
bool ParseMarkLine(const std::string& line, int* number, std::string* name);
