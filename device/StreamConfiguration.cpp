// Stream context: the stream's encoder configuration on the camera (read,
// compare, the host's channel settings and the update request).

#include "control/streamsettings/StreamConfigReplies.h"
#include "device/CDevice.h"
#include "device/Context.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StatusCodes.h"
#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

#include <cstdlib>

// The lambda captures the verify flag by value, because the reply may arrive after this call has
// returned. The flag also picks the queue: a verifying read goes through QueueStreamRequest, like
// the update it checks, and an ordinary read through QueueRequest.
void Context::GetStreamConfiguration(bool verify)
{
    const std::string url = "Kalo/element.cgi?action=explain&group=" + UrlEncode(m_token);
    const ipcam::ReplyHandler handler = Bind([this, verify](const char* data, unsigned length) {
        return GetStreamConfigurationRsp(data, length, verify);
    });
    if (verify)
        m_device->QueueStreamRequest("GetStreamConfiguration", url, handler, 1);
    else
        m_device->QueueRequest("GetStreamConfiguration", url, handler, 1);
}

bool Context::GetStreamConfigurationRsp(const char* data, unsigned length, bool verify)
{
    LogLine(LogRoutine, "Set Verify Flag is %d. Got response %s", verify ? 1 : 0,
            "GetStreamConfiguration");
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, length);
    return ProcessStreamConfiguration(reply, verify);
}

// Returns false only when a known stream's camera values equal the local ones; a first read, a
// verifying read and a difference all return true. The Parse calls run before any of these exits,
// so m_current is refreshed even when nothing is compared.
bool Context::ProcessStreamConfiguration(const KaloResponseMap& reply, bool verify)
{
    const std::string prefix = LogPrefix();
    // Copied before the Parse calls, which work on m_streamConfig itself; a reference would make
    // the later comparison set the camera's values against themselves.
    const SEncoderValues local = m_streamConfig.m_current;
    const int localQuality = m_streamConfig.m_settings.GetQuality(local.standard);
    // A frame rate of -1 marks values that were not set yet. This must be decided before parsing,
    // which may replace the -1.
    const bool isNew = local.framerate == -1 || m_streamConfig.IsUnconfigured();

    const StreamStatusCallback status = [this](int value) { ReportStatus(value); };
    const StreamLogCallback log = [](LogLevel level, const std::string& text) {
        LogMessage(level, "%s", text.c_str());
    };
    ParseCameraCodec(reply, m_streamConfig, prefix, m_token, status, log);
    ParseCameraResolution(reply, m_streamConfig, prefix, m_token, status, log);
    ParseCameraFramerate(reply, m_streamConfig, prefix, m_token, status, log);
    ParseCameraQuality(reply, m_streamConfig, prefix, m_token, status, log);
    m_streamConfig.BuildRateControlReset(reply, m_token, false);

    const SEncoderValues camera = m_streamConfig.m_current;
    const int cameraQuality = m_streamConfig.m_settings.GetQuality(camera.standard);
    LogLine(LogRoutine,
            "Video encoder parameters on the camera: Standard = %d, Width = %d, Height = %d, Framerate = %d, "
            "Quality = %d", camera.standard, camera.width, camera.height, camera.framerate, cameraQuality);

    const bool oldAudio = m_streamAudioEnabled;
    // Audio starts as off and turns on only for the exact value "1" on an input that has audio, so
    // a reply without the key means off.
    m_streamAudioEnabled = false;
    auto audio = reply.find(m_token + ".Audio.Enabled");
    if (audio != reply.end() && audio->second == "1" && m_input != nullptr && m_input->HasAudioInput())
        m_streamAudioEnabled = true;

    if (isNew)
    {
        LogLine(LogInfo, "Camera being added for the first time");
        return true;
    }
    if (verify)
    {
        LogLine(LogRoutine, "This Get is the result of Set verify. Nothing more to do.");
        return true;
    }
    LogLine(LogRoutine, "Local values: Standard = %d, Width = %d, Height = %d, Framerate = %d, Quality = %d", local.standard, local.width, local.height, local.framerate, localQuality);
    // With 1920x1080 at 30 locally and 1920x1080 at 25 on the camera, same is false and the method
    // returns true; m_current already holds 25. Each quality was looked up under its own side's
    // codec.
    const bool same = local.standard == camera.standard && local.width == camera.width &&
                      local.height == camera.height && local.framerate == camera.framerate &&
                      localQuality == cameraQuality && oldAudio == m_streamAudioEnabled;
    if (same)
    {
        LogLine(LogRoutine, "Camera values match local values");
        return false;
    }
    LogLine(LogInfo, "Camera values do not match local values. Using camera values.");
    return true;
}

bool ReadInt32Attribute(const TiXmlElement* element, const char* name, int& out)
{
    return ReadIntegerAttribute(element, name, kLeadingInt32, out);
}

// For a token that needs no escaping, say S1, and 1280, 720 and 15, this adds "&S1.Codec=" with
// the codec's name, then "&S1.Resolution=1280x720&S1.FrameRate=15".
void Context::AppendEncoderUpdate(std::string& url, int width, int height, int framerate, int standard) const
{
    const std::string token = UrlEncode(m_token);
    url += "&" + token + ".Codec=" + m_streamConfig.GetCodecName(standard);
    url += "&" + token + ".Resolution=" + std::to_string(width) + "x" + std::to_string(height);
    url += "&" + token + ".FrameRate=" + std::to_string(framerate);
}

// Applies the host's settings for one channel. With fromFile they are only stored; otherwise a
// difference is also sent to the camera. Returns whether anything changed, and false for a null
// element.
bool Context::ApplyChannelXml(const TiXmlElement* channel, bool fromFile)
{
    if (channel == nullptr)
        return false;
    bool changed = false;
    int enabled = 0;
    if (ReadInt32Attribute(channel, "Enabled", enabled))
    {
        // Without an Enabled attribute the flag stays as it is. Switching in either direction
        // counts as a change, but only going from enabled to disabled closes the stream.
        const bool wasEnabled = m_enabled;
        m_enabled = enabled != 0;
        changed = m_enabled != wasEnabled;
        if (wasEnabled && !m_enabled)
            Close(false);
    }

    // Starting from the current values keeps whatever ReadEncoderValuesXml leaves untouched.
    SEncoderValues values = m_streamConfig.m_current;
    ReadEncoderValuesXml(values, channel);
    LogLine(LogInfo, "added flag is %d, old codec %d, new codec %d", m_added ? 1 : 0,
            m_streamConfig.m_current.standard, values.standard);

    // The fallback is the quality held for the new codec, not the current one, since qualities are
    // kept per codec; a readable Quality attribute overrides it.
    int quality = m_streamConfig.m_settings.GetQuality(values.standard);
    int hostQuality = 0;
    if (ReadInt32Attribute(channel, "Quality", hostQuality))
        quality = hostQuality;
    const TiXmlElement* streamSettings = channel->FirstChildElement("StreamSettings");

    if (fromFile)
    {
        m_streamConfig.SetEncoderValues(streamSettings, values.width, values.height, values.framerate,
                                        values.standard);
        return changed;
    }

    std::string update = "Kalo/element.cgi?action=update";
    const std::pair<bool, bool> flags =
        m_streamConfig.BuildEncoderUpdate(streamSettings, UrlEncode(m_token), values.width, values.height,
                                          values.framerate, values.standard, quality, update, changed);
    LogLine(LogInfo, "Processing video encoder change");
    // The second flag stands for a change of codec, size or frame rate to append to the request.
    // The first alone sends the request without those fields, and with neither flag nothing is
    // queued.
    if (flags.second)
    {
        // Stored before the camera has answered. The verifying read queued by
        // SetStreamConfigurationRsp parses the camera's real values into m_current afterwards.
        m_streamConfig.m_current.width = values.width;
        m_streamConfig.m_current.height = values.height;
        m_streamConfig.m_current.standard = values.standard;
        m_streamConfig.m_current.framerate = values.framerate;
        AppendEncoderUpdate(update, values.width, values.height, values.framerate, values.standard);
        changed = true;
    }
    if (flags.first || flags.second)
    {
        Close(true);
        m_device->QueueStreamRequest(
            "SetStreamConfig", update,
            Bind([this](const char* data, unsigned length) { return SetStreamConfigurationRsp(data, length); }), 1);
    }
    return changed;
}

bool Context::SetStreamConfigurationRsp(const char* data, unsigned length)
{
    const std::string prefix = LogPrefix();
    LogLine(LogInfo, "Got response %s", "SetStreamConfiguration");
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, length);
    // A refused update is reported; the verifying read still follows, so the
    // host sees the camera's unchanged values.
    ReportCameraRefusal(
        errors, prefix, "SetStreamConfig", StatusBadCodec(), [this](int value) { ReportStatus(value); },
        [](LogLevel level, const std::string& text) { LogMessage(level, "%s", text.c_str()); });
    // Passing true ends the cycle: ProcessStreamConfiguration then returns before comparing, and
    // the read itself queues no further update.
    GetStreamConfiguration(true);
    return false;
}
