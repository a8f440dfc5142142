/*
 * Turns preset commands into camera requests for one image source and keeps the table of numbers
 * and names in step with the camera. Set compares a wanted name with the table and chooses between
 * creating, updating and doing nothing. Replies to create, update and delete are not parsed; each
 * one leads to a new read of the whole table, which then brings the camera's own state.
 */
#include "control/ptz/PtzPresets.h"

#include "control/ptz/PtzReply.h"
#include "foundation/util/Log.h"
#include "foundation/util/StringUtil.h"

CPTZPresets::CPTZPresets(const std::string& imageSourceId, kalo3::IPtzDevice* device)
    : CPTZMarks(imageSourceId, device, "Kalo/presets.cgi?")
{
    ReadMarks();
}

void CPTZPresets::ReadMarks()
{
    Queue("GotoPresetMark", "Kalo/presets.cgi?action=read" + ptz::ImageSourceSuffix(m_imageSourceId),
          [this](const char* data, unsigned len) { return ReadMarkList(data, len); });
}

void CPTZPresets::Set(int number, const std::string& encodedName)
{
    // A device that has no name yet gets no preset requests from here.
    if (m_device->GetName().empty())
        return;
    const auto found = m_marks.find(number);
    if (found != m_marks.end())
    {
        // Both names are decoded before the comparison, so "Front%20Door" and "Front Door" count
        // as equal and cause no request.
        const std::string given = UrlDecode(encodedName);
        const std::string stored = UrlDecode(found->second);
        if (!given.empty())
        {
            if (given != stored)
            {
                // The table takes the new name before the reply arrives, so the same call repeated
                // meanwhile sends nothing more.
                found->second = given;
                Update(number, encodedName);
            }
        }
        else if (!stored.empty())
        {
            // Re-stores the current position under the same name.
            Update(number, UrlEncode(stored));
        }
        return;
    }
    // An unknown number without a name is ignored, since Create has nothing else to send.
    if (!encodedName.empty())
        Create(number, encodedName);
}

// The number is only logged. The URL carries the name alone, and the number that the camera
// assigned arrives with the read that follows the reply.
void CPTZPresets::Create(int number, const std::string& encodedName)
{
    LogMessage(LogInfo, "%s: Create Preset %d,%s", DeviceName(), number, encodedName.c_str());
    Queue("CreatePreset",
          "Kalo/presets.cgi?action=Create&name=" + encodedName + ptz::ImageSourceSuffix(m_imageSourceId),
          [this](const char* data, unsigned len) { return HandleChangeReply(data, len, "CreateCamPreset"); });
}

void CPTZPresets::Update(int number, const std::string& encodedName)
{
    LogMessage(LogInfo, "%s: Update Preset %d,%s", DeviceName(), number, encodedName.c_str());
    std::string url = "Kalo/presets.cgi?action=Update&id=" + std::to_string(number);
    // Without a name the parameter is left out, so no empty name is sent.
    if (!encodedName.empty())
        url += "&name=" + encodedName;
    url += ptz::ImageSourceSuffix(m_imageSourceId);
    Queue("UpdatePreset", url,
          [this](const char* data, unsigned len) { return HandleChangeReply(data, len, "UpdateCamPreset"); });
}

void CPTZPresets::Goto(int number)
{
    LogMessage(LogRoutine, "%s: Goto Preset %d", DeviceName(), number);
    QueueChecked("GotoPreset",
                 "Kalo/presets.cgi?action=Goto&id=" + std::to_string(number) + ptz::ImageSourceSuffix(m_imageSourceId),
                 "GotoCamPreset");
}

// The entry stays in the table until the read after the reply replaces the content.
void CPTZPresets::Remove(int number)
{
    LogMessage(LogInfo, "%s: Remove Preset %d", DeviceName(), number);
    Queue("RemoveMark",
          "Kalo/presets.cgi?action=Delete&id=" + std::to_string(number) + ptz::ImageSourceSuffix(m_imageSourceId),
          [this](const char* data, unsigned len) { return HandleRemoveReply(data, len); });
}

// Reads the table again whatever the reply says, so a refused change is also replaced by what the
// camera really holds.
bool CPTZPresets::HandleChangeReply(const char*, unsigned, const char* name)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), name);
    ReadMarks();
    return false;
}

bool CPTZPresets::HandleRemoveReply(const char*, unsigned)
{
    LogMessage(LogInfo, "%s: Got response %s", DeviceName(), "RemoveMark");
    ReadMarks();
    return false;
}
