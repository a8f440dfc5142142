// The primary context's metadata side: the configuration chain of the
// camera's event stream and of its continuous (analytics) metadata stream,
// the long-lived channels of both, the handling of their data, supervision
// (a stale stream after an error, late heartbeats, a stream the camera
// ended) and closing.
//
// Event-stream chain (G the stream group, I the metadata stream id):
//   SetStreamMetadata -> GetMetadataStreamId -> [CheckHeartbeatSupport ->
//   [SetHeartbeatSupport]] -> GetMetadataStreamUrl -> open the stream.
// Continuous chain (group "Stream.Metadata.5"), only for an enabled engine:
//   SetStreamContinuousMetadata -> (transport) -> GetContinuousMetadataUrl
//   -> open the stream.

#include "device/PrimaryContext.h"

#include "device/CDevice.h"
#include "device/DeviceEnvironment.h"
#include "events/analytics/AnalyticEventProcessor.h"
#include "events/metadata/MetadataChannelFactory.h"
#include "events/metadata/MetadataStreamParser.h"
#include "foundation/http/CurlHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/LogText.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"
#include "media/transport/QvContentStreamUri.h"

#include <algorithm>
#include <cstring>

namespace
{

// Configures the camera's two metadata streams through queued requests, where each reply handler
// starts the next step, and keeps the resulting long-lived HTTP streams running. StartMetadata
// begins both chains once m_token is known; each ends by storing a URL and opening a channel whose
// callback parses the data into a state object and hands that on. Steps that give no usable URL or
// transport go to ScheduleMetadataRetry, which holds one pending task per chain. CheckDataTimeout
// restarts streams that are stale or whose heartbeat is late, and CloseMetadata cancels the tasks
// and clears the stored ids and URLs.
const char kEventGroup[] = "Stream.Metadata.1";

// Joins the lines with commas, "a" and "b" giving "a,b". The text comes from the camera, so it
// passes through LogSafeText before it reaches the log.
std::string JoinErrors(const std::vector<std::string>& errors)
{
    std::string text;
    for (const std::string& line : errors)
        text += (text.empty() ? "" : ",") + line;
    return LogSafeText(text);
}

// The result is true only without error lines, but the values are filled in either way; callers
// that ignore the result can still look up their key.
bool Split(const char* data, unsigned length, KaloResponseMap& values, std::vector<std::string>& errors)
{
    ParseKaloResponse(values, errors, data, length);
    return errors.empty();
}

// Null means the key is absent, which differs from an empty value. The pointer refers into the map
// and must not outlive it.
const std::string* Find(const KaloResponseMap& values, const std::string& key)
{
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// A camera id that goes into request URLs: digits only.
bool IsStreamNumber(const std::string& text)
{
    // "12" passes; an empty text, "1&a=2" and anything longer than nine characters do not.
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns a motion-zone rule of the primary context into a camera rule record
// of the processor.
class ProcessorZoneSink : public IMotionZoneRuleSink
{
public:
    explicit ProcessorZoneSink(kalo3::analytics::CAnalyticEventProcessor* processor) : m_processor(processor) {}
    void SetMotionZoneRules(const SAnalyticInputKey& key, const std::vector<SMotionZoneRule>& rules) override
    {
        // The rules are converted into a fresh list and handed over in one call, which is made for
        // an empty list too.
        std::vector<kalo3::analytics::CameraRuleParameters> zones;
        for (const SMotionZoneRule& rule : rules)
        {
            // The numbers are cast straight to the processor's enums, so type and kind must use
            // the same numbering as EngineIds and RuleTypes.
            kalo3::analytics::CameraRuleParameters zone(static_cast<kalo3::analytics::EngineIds>(rule.type),
                                                        static_cast<kalo3::analytics::RuleTypes>(rule.kind),
                                                        rule.name, rule.friendlyName);
            // Two fields change their name on the way: value becomes Count and flags becomes
            // Groups.
            zone.Fields.Count = rule.value;
            zone.Fields.Enabled = rule.enabled;
            zone.Fields.Groups = rule.flags;
            zones.push_back(zone);
        }
        m_processor->SetMotionZoneRules(zones, key);
    }
    void RemoveMotionZoneRules(const SAnalyticInputKey& key, int reserved) override
    {
        m_processor->RemoveMotionZoneRules(key, reserved);
    }

private:
    // Not owned. The sink is built for a single call in ConfigureMotionZoneEvents, and the
    // processor has to live through that call.
    kalo3::analytics::CAnalyticEventProcessor* m_processor;
};

} // namespace

int PrimaryContext::MetadataMode() const
{
    return m_device != nullptr ? m_device->GetMetadataMode() : CDevice::kMetadataModeNone;
}

// ---------------------------------------------------------------------------
// Starting.

void PrimaryContext::StartMetadata(bool useHttps)
{
    // Stored before the check of the token, because CheckDataTimeout uses this value for the
    // delayed start and the continuous retry uses it as well.
    m_metadataHttps = useHttps;
    if (m_token.empty())
    {
        // The keys name the stream's group: the chain waits until the
        // input's discovery has given the context its camera stream.
        if (!m_metadataWaiting)
            LogLine(LogNotice, "The camera stream of the input is not known yet; the event stream is configured "
                               "once it is");
        // The flag keeps the notice from being logged on repeated calls and tells CheckDataTimeout
        // to call again once the token is there.
        m_metadataWaiting = true;
        return;
    }
    m_metadataWaiting = false;
    // Timers of an earlier run go first; a retry left over from it would send its request in the
    // middle of the new chain.
    CancelMetadataTasks();
    // A new run starts with a clean failure record, so its first retry interval is not lengthened
    // by old failures.
    m_retrying[RetryMetadataUrl] = m_retrying[RetryContinuous] = false;
    SetStreamMetadata(useHttps);
    SetCameraContinuousMetadata(useHttps);
    SetStreamMetadataDIO(true);
}

void PrimaryContext::SetStreamMetadata(bool useHttps)
{
    // Each part but the last ends with "&", so the transport has to stay at the end. With health
    // support and HTTPS the token's ".Metadata.Enabled=1" is followed by Motion=1, Health=1 and
    // Transport=HTTPS, all three in group "Stream.Metadata.1".
    std::string text = m_token + ".Metadata.Enabled=1&Stream.Metadata.1.Motion=1&";
    if (m_device != nullptr && m_device->IsHealthSupported())
        text += "Stream.Metadata.1.Health=1&";
    text += useHttps ? "Stream.Metadata.1.Transport=HTTPS" : "Stream.Metadata.1.Transport=HTTP";
    QueueBack("SetStreamMetadata", BuildElementUrl(text, true),
              [this](const char* data, unsigned length) { return SetStreamMetadataRsp(data, length); });
}

bool PrimaryContext::SetStreamMetadataRsp(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    // An error does not stop the chain here: the id and the URL are still asked for, and it is the
    // URL step that schedules a retry if nothing usable comes back.
    if (!Split(data, length, values, errors))
        LogLine(LogNotice, "Configuring metadata stream returned error: %s, proceeding",
                JoinErrors(errors).c_str());
    GetMetadataStreamId();
    return false;
}

void PrimaryContext::GetMetadataStreamId()
{
    // Cleared so that an id from an earlier run cannot survive; the reply handler takes an empty
    // id as the sign to fall back.
    m_metadataStreamId.clear();
    QueueBack("GetMetadataStreamId", BuildElementUrl(m_token + ".Metadata.StreamId", false),
              [this](const char* data, unsigned length) { return GetMetadataStreamIdRsp(data, length); });
}

bool PrimaryContext::GetMetadataStreamIdRsp(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    Split(data, length, values, errors);
    // A reply of "2" gives "Stream.Metadata.2", the prefix of the later Heartbeat and URL keys.
    if (const std::string* id = Find(values, m_token + ".Metadata.StreamId"))
    {
        // The id goes into request URLs: a camera text that is no number
        // could add parameters of its own.
        if (IsStreamNumber(*id))
            m_metadataStreamId = "Stream.Metadata." + *id;
        else
            LogLine(LogNotice, "Metadata stream id '%s' is not a number",
                    LogSafeText(*id).c_str());
    }
    // A missing id and a rejected one both end here, so the chain always goes on with a group
    // name.
    if (m_metadataStreamId.empty())
    {
        m_metadataStreamId = kEventGroup;
        LogLine(LogInfo, "No metadata stream id found. Assuming 1");
    }
    // With health support the heartbeat steps are skipped, as OnMetadataData and IsHeartbeatLate
    // then ignore heartbeats anyway.
    if (m_device != nullptr && m_device->IsHealthSupported())
        GetMetadataStreamUrl();
    else
        CheckHeartbeatSupport();
    return false;
}

void PrimaryContext::CheckHeartbeatSupport()
{
    QueueBack("CheckHeartbeatSupport", BuildElementUrl(m_metadataStreamId + ".Heartbeat", false),
              [this](const char* data, unsigned length) { return CheckHeartbeatSupportRsp(data, length); });
}

bool PrimaryContext::CheckHeartbeatSupportRsp(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    if (!Split(data, length, values, errors))
    {
        // Switching the flag off also switches off the lateness check; a camera that sends no
        // heartbeats would otherwise have its stream restarted again and again.
        m_heartbeatEnabled = false;
        LogLine(LogInfo, "Cannot get Heartbeat settings due to the error:%s.",
                JoinErrors(errors).c_str());
        GetMetadataStreamUrl();
        return false;
    }
    const std::string* value = Find(values, m_metadataStreamId + ".Heartbeat");
    // Only the exact value "1" counts as enabled. Any other value, or a reply without the key,
    // leads to the request that turns heartbeats on.
    if (value != nullptr && *value == "1")
    {
        m_heartbeatEnabled = true;
        LogLine(LogInfo, "Heartbeat is enabled.");
        GetMetadataStreamUrl();
        return false;
    }
    LogLine(LogInfo, "Enabling Heartbeat.");
    SetHeartbeatSupport();
    return false;
}

void PrimaryContext::SetHeartbeatSupport()
{
    QueueBack("SetHeartbeatSupport", BuildElementUrl(m_metadataStreamId + ".Heartbeat=1", true),
              [this](const char* data, unsigned length) { return SetHeartbeatSupportRsp(data, length); });
}

bool PrimaryContext::SetHeartbeatSupportRsp(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    // A reply without errors is taken as success; the setting is not read back.
    if (Split(data, length, values, errors))
    {
        m_heartbeatEnabled = true;
        LogLine(LogInfo, "Heartbeat set enabled.");
    }
    else
    {
        m_heartbeatEnabled = false;
        LogLine(LogInfo, "Cannot enable Heartbeat due to the error:%s.",
                JoinErrors(errors).c_str());
    }
    // The heartbeat is optional, so the chain goes on to the URL after success and failure alike.
    GetMetadataStreamUrl();
    return false;
}

void PrimaryContext::GetMetadataStreamUrl()
{
    // While the URL is empty RestartMetadataAlerts returns at once, so supervision cannot reopen
    // the stream from the old address during the request.
    m_metadataUrl.clear();
    // The retry timer enters the chain at this step, so the default group is ensured here too.
    if (m_metadataStreamId.empty())
        m_metadataStreamId = kEventGroup;
    QueueBack("GetMetadataStreamUrl", BuildElementUrl(m_metadataStreamId + ".URL", false),
              [this](const char* data, unsigned length) { return GetMetadataStreamUrlRsp(data, length); });
}

// Builds the address to open from the camera's URL: path and, if given, port are the camera's,
// while the host is the module's own. The two outputs are written only on success, and true also
// means that m_device is set.
bool PrimaryContext::MakeStreamUrl(const std::string& cameraUrl, bool forceHttps, std::string& out,
                                   uint16_t& urlPort) const
{
    transport::QvContentStreamUri url;
    if (m_device == nullptr || url.ParseStreamAddress(cameraUrl) != 0)
        return false;
    // The scheme is compared in upper case, so "http" and "HTTP" are equal; any scheme besides
    // HTTP and HTTPS is rejected.
    std::string scheme = ToUpperAscii(url.m_scheme);
    if (scheme != "HTTP" && scheme != "HTTPS")
        return false;
    // This is the port as parsed from the camera's URL, before the fallback below;
    // GetMetadataStreamUrlRsp hands it to the device.
    urlPort = url.m_numericPort;
    // The stream is always fetched from the address the module uses.
    const std::string& host = m_device->GetAddress().host;
    uint16_t port = url.m_numericPort;
    // A URL without a port, or with port 0, gets the device's metadata port. If that is 0 too, no
    // port is written and the scheme's default applies.
    if (url.m_port.empty() || port == 0)
        port = m_device->GetMetadataPort();
    std::string text = forceHttps || scheme == "HTTPS" ? "https://" : "http://";
    // A host containing a colon is an IPv6 address and needs brackets, or its colons would run
    // into the one before the port. A host that already starts with a bracket is left alone. Host
    // "cam", port 8080 and path "live" end up as "cam:8080/live" behind the scheme.
    text += host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    if (port != 0)
        text += ":" + std::to_string(port);
    text += "/" + url.m_path;
    out = text;
    return true;
}

bool PrimaryContext::GetMetadataStreamUrlRsp(const char* data, unsigned length)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    // Error lines are ignored; whether the URL key is present decides.
    Split(data, length, values, errors);
    const std::string* value = Find(values, m_metadataStreamId + ".URL");
    if (value == nullptr)
    {
        LogLine(LogNotice, "No url found for metadata stream %s", m_metadataStreamId.c_str());
        ScheduleMetadataRetry(RetryMetadataUrl, "The camera gave no metadata url");
        return false;
    }
    std::string url;
    uint16_t urlPort = 0;
    if (!MakeStreamUrl(*value, MetadataMode() == CDevice::kMetadataModeHttps, url, urlPort))
    {
        LogLine(LogNotice, "Metadata url %s is not usable", LogSafeUrl(*value).c_str());
        ScheduleMetadataRetry(RetryMetadataUrl, "The camera gave no usable metadata url");
        return false;
    }
    // Success ends the failure period, so a later failure starts again with the first interval.
    m_retrying[RetryMetadataUrl] = false;
    // No null check is needed, since MakeStreamUrl fails without a device.
    m_device->SetMetadataUrlPort(urlPort);
    m_metadataUrl = url;
    LogLine(LogInfo, "Got metadata url %s", LogSafeUrl(m_metadataUrl).c_str());
    RestartMetadataAlerts();
    return false;
}

// Stands beside both chains: the reply is only checked, and no other step waits for it.
void PrimaryContext::SetStreamMetadataDIO(bool enable)
{
    if (m_device == nullptr)
        return;
    m_device->QueueRequest("SetStreamMetadataDIO",
                           BuildElementUrl(std::string("Stream.Metadata.1.DIO=") + (enable ? "1" : "0"), true),
                           Bind([this](const char* data, unsigned length) {
                               return m_device->CheckResponse(data, length, "SetMetadataDIO");
                           }),
                           1);
}

// ---------------------------------------------------------------------------
// Continuous chain.

void PrimaryContext::SetContinuousMetadataConfig(const SContinuousMetadataConfig& config)
{
    // Has to be in place before StartMetadata, whose continuous chain takes the group, the engine
    // id and the flags from it.
    m_continuousConfig = config;
}

void PrimaryContext::SetCameraContinuousMetadata(bool useHttps)
{
    SContinuousMetadataConfig& c = m_continuousConfig;
    IDeviceAnalyticsProtocol* protocol = m_device != nullptr ? m_device->GetAnalyticsProtocol() : nullptr;
    // For an engine that is not enabled the chain ends without a retry; a later StartMetadata
    // checks again.
    if (protocol == nullptr || !protocol->IsEngineEnabled(c.engineId))
    {
        LogLine(LogInfo, "Skipping configuring continuous metadata stream since engine {%d} is not enabled", c.engineId);
        return;
    }
    // The camera is already set up as needed, so nothing is written and the URL held in the
    // configuration is used directly.
    if (c.metadataEnabled && c.transportMatches)
    {
        LogLine(LogRoutine, "Calling SGetContinuousMetadataUrl from SetCameraContinuousMetadata");
        GetContinuousMetadataUrl();
        return;
    }
    LogLine(LogRoutine, "Calling SetContinuousMetadataRsp from SetCameraContinuousMetadata");
    // For group "Stream.Metadata.5" and engine 7 over HTTP the parameters are
    // "Stream.Metadata.5.AnalyticsEngine.7.Metadata=1&Stream.Metadata.5.Transport=HTTP".
    QueueBack("SetStreamContinuousMetadata",
              BuildElementUrl(c.group + ".AnalyticsEngine." + std::to_string(c.engineId) + ".Metadata=1&" + c.group +
                                  ".Transport=" + (useHttps ? "HTTPS" : "HTTP"),
                              true),
              [this](const char* data, unsigned length) { return SetContinuousMetadataRsp(data, length); });
}

// Handles the reply to the configuration update and also the one to the request sent by
// GetContinuousMetadataUrl. It therefore takes whichever of the three keys are present and leaves
// the other fields as they were.
bool PrimaryContext::SetContinuousMetadataRsp(const char* data, unsigned length)
{
    SContinuousMetadataConfig& c = m_continuousConfig;
    KaloResponseMap values;
    std::vector<std::string> errors;
    // Unlike the event chain, this one does not proceed after an error but goes to the retry
    // schedule.
    if (!Split(data, length, values, errors))
    {
        LogLine(LogNotice, "Configuring continuous metadata returned error: %s, proceeding",
                JoinErrors(errors).c_str());
        ScheduleMetadataRetry(RetryContinuous, "The continuous metadata stream is not configured");
        return false;
    }
    if (const std::string* value = Find(values, c.group + ".Metadata"))
        c.metadataEnabled = *value == "1";
    if (const std::string* value = Find(values, c.group + ".URL"))
        c.url = *value;
    if (const std::string* value = Find(values, c.group + ".Transport"))
        c.transportMatches = *value == (MetadataMode() == CDevice::kMetadataModeHttps ? "HTTPS" : "HTTP");
    // A reply that names no transport keeps the earlier answer, so a reply carrying just the URL
    // still passes once the transport was accepted.
    if (!c.transportMatches)
    {
        ScheduleMetadataRetry(RetryContinuous, "The camera did not take the continuous metadata transport");
        return false;
    }
    LogLine(LogRoutine, "Calling GetContinuousMetadataUrl from SetContinuousMetadataRsp");
    GetContinuousMetadataUrl();
    return false;
}

void PrimaryContext::GetContinuousMetadataUrl()
{
    SContinuousMetadataConfig& c = m_continuousConfig;
    if (c.url.empty())
    {
        LogLine(LogNotice, "Got empty continuous metadata url for streamid %s",
                c.group.c_str());
        ScheduleMetadataRetry(RetryContinuous, "The camera gave no continuous metadata url");
        return;
    }
    transport::QvContentStreamUri parsed;
    const bool readable = parsed.ParseStreamAddress(c.url) == 0;
    const std::string wanted = MetadataMode() == CDevice::kMetadataModeHttps ? "HTTPS" : "HTTP";
    // An unreadable URL is treated like one with the wrong scheme. The wanted scheme follows the
    // device's metadata mode.
    if (!readable || ToUpperAscii(parsed.m_scheme) != wanted)
    {
        LogLine(LogRoutine, "%s transport for streamid %s. Transport protocol %d, required transport %s", c.transportMatches ? "Not setting" : "Setting", c.group.c_str(),
                static_cast<int>(parsed.m_transportType), wanted.c_str());
        const bool reRead = c.transportMatches;
        // The rejected URL is dropped, so a reply that brings no URL is noticed as empty instead
        // of the old text being checked once more.
        c.url.clear();
        LogLine(LogRoutine, "Calling SetContinuousMetadataRsp from GetContinuousMetadataUrl()");
        // The first wrong scheme leads to an immediate second request. If the reply is wrong
        // again, m_retrying is already set and the timer takes over.
        if (reRead && m_retrying[RetryContinuous])
        {
            // The camera keeps a URL of the other scheme: asked again on the
            // retry schedule, not in a tight loop.
            ScheduleMetadataRetry(RetryContinuous, "The continuous metadata url has the wrong scheme");
            return;
        }
        if (reRead)
        {
            // Marks the failure before the second request goes out, which is what the test above
            // relies on, and starts the time from which the retry interval is worked out.
            m_retrying[RetryContinuous] = true;
            m_firstFailure[RetryContinuous] = NowMonotonic();
        }
        const std::string url = reRead ? BuildElementUrl(c.group + ".URL", false)
                                       : BuildElementUrl(c.group + ".Transport=" + wanted, true);
        // The reply goes to SetContinuousMetadataRsp, which calls this method again with the new
        // URL.
        QueueNext("GetContinuousMetadataUrl", url,
                  [this](const char* data, unsigned length) { return SetContinuousMetadataRsp(data, length); });
        return;
    }
    std::string url;
    uint16_t urlPort = 0;
    if (!MakeStreamUrl(c.url, MetadataMode() == CDevice::kMetadataModeHttps, url, urlPort))
    {
        LogLine(LogNotice, "Continuous metadata url %s is not usable",
                LogSafeUrl(c.url).c_str());
        c.url.clear();
        ScheduleMetadataRetry(RetryContinuous, "The camera gave no usable continuous metadata url");
        return;
    }
    m_retrying[RetryContinuous] = false;
    // From here on the field holds the address built by MakeStreamUrl instead of the camera's
    // text, so RestartContinuousAlerts can reopen the stream without running the chain again.
    c.url = url;
    LogLine(LogInfo, "Got metadata continuous url %s", LogSafeUrl(c.url).c_str());
    RestartContinuousAlerts();
}

// ---------------------------------------------------------------------------
// Retries of failed steps.

void PrimaryContext::ScheduleMetadataRetry(EMetadataRetry which, const char* what)
{
    // A negative task id means that none is pending. While one waits, further failures of the same
    // chain are dropped, so retries do not pile up.
    if (m_device == nullptr || m_retryTask[which] >= 0)
        return;
    const uint32_t now = NowMonotonic();
    // The time of the first failure is kept over all retries until a success clears the flag, so
    // the interval depends on how long the trouble has lasted.
    if (!m_retrying[which])
    {
        m_retrying[which] = true;
        m_firstFailure[which] = now;
    }
    // The unsigned difference stays right when the 32-bit millisecond counter wraps: 0x10 minus
    // 0xFFFFFFF0 is 32 ms. A first failure at 10,000 and a present time of 75,000 give 65 seconds.
    const unsigned interval = RetryIntervalAfter((now - m_firstFailure[which]) / 1000u);
    LogLine(LogWarning, "%s; trying again in %u s", what, interval);
    m_retryTask[which] = GetDeviceExecutor().ScheduleAfterMs(interval * 1000u, m_alive.Guard([this, which]() {
        // Released before the step runs; otherwise a step that fails at once could not schedule
        // its next retry, because the slot would still look taken.
        m_retryTask[which] = -1;
        // The event chain repeats just its URL request, while the continuous chain is entered at
        // its start with the transport choice StartMetadata stored.
        if (which == RetryMetadataUrl)
            GetMetadataStreamUrl();
        else
            SetCameraContinuousMetadata(m_metadataHttps);
    }));
    // The slot then holds a negative value, so it stays free for the next failure.
    if (m_retryTask[which] < 0)
        LogLine(LogWarning, "The retry could not be scheduled");
}

void PrimaryContext::CancelMetadataTasks()
{
    ipcam::IDelayedExecution& executor = GetDeviceExecutor();
    // Iterates by reference, as each slot must be set back to -1; a stale id would block
    // ScheduleMetadataRetry for good.
    for (int& task : m_retryTask)
    {
        if (task >= 0)
            executor.Cancel(task);
        task = -1;
    }
    if (m_reopenTask >= 0)
        executor.Cancel(m_reopenTask);
    m_reopenTask = -1;
}

// ---------------------------------------------------------------------------
// Streams.

ipcam::IHttpChannel* PrimaryContext::CreateStreamChannel() const
{
    // A factory set in the environment takes precedence over the curl channel. The device is used
    // without a check, so callers must have made sure that it exists.
    const HttpChannelFactory& factory = DeviceEnvironment().metadataChannelFactory;
    ipcam::IHttpChannel* channel = factory ? factory(m_device->GetCredentials())
                                           : ipcam::CreateHttpChannel("CurlContinuous", m_device->GetCredentials(), 3,
                                                                      std::string());
    // The camera is verified by the same pinned key as every HTTPS channel
    // of the device.
    if (channel != nullptr)
        channel->SetPinnedPublicKey(m_device->GetTlsPin());
    return channel;
}

void PrimaryContext::ResetMetadataBuffer()
{
    // An existing buffer is emptied and kept; a new one is made on the first start or after
    // CloseMetadata dropped it.
    if (m_metadataBuffer)
        m_metadataBuffer->Reset();
    else
        m_metadataBuffer.reset(new MetadataCarryOverBuffer);
}

void PrimaryContext::RestartMetadataAlerts()
{
    if (m_device == nullptr || m_metadataUrl.empty())
        return;
    // Both clocks start at the opening: the stale check gives the stream time to settle, and the
    // heartbeat gets a full interval before it can count as late.
    m_metadataOpenTime = NowMonotonic();
    m_lastHeartbeat = m_metadataOpenTime;
    m_metadataLogLimiter.Reset();
    // Every form keeps its unfinished last document.
    ResetMetadataBuffer();
    // This restart does the work of a pending reopen, which would otherwise tear down the fresh
    // stream shortly afterwards.
    if (m_reopenTask >= 0)
        GetDeviceExecutor().Cancel(m_reopenTask);
    m_reopenTask = -1;
    // The stream object was given a plain pointer to the channel, so it has to go before the
    // channel is replaced.
    m_metadataStream.reset();
    m_metadataChannel.reset(CreateStreamChannel());
    if (!m_metadataChannel)
        return;
    // Mode 2 is handed to the stream as 2, and every other mode as 1.
    const int mode = MetadataMode();
    // Wiring of the event road: see README, "Roads through the code".
    m_metadataStream = CreateMetadataHttpChannel(
        m_metadataUrl, m_metadataChannel.get(),
        [this](const char* data, unsigned length) { return OnMetadataData(data, length); }, &m_eventStreamObserver,
        m_device->IsHealthSupported(), mode == 2 ? 2 : 1, &GetDeviceExecutor());
    LogMessage(LogRoutine, "Restarted metadata alerts on device %s %s using plugin security mode %d",
            m_device->GetName().c_str(), m_name.c_str(), mode);
}

// Runs when the event stream's request is answered with success. An input that changed while no
// stream was open sent no event, so the triggers are read again.
void PrimaryContext::OnEventStreamOpened()
{
    // A camera that said it has no inputs has nothing to read again.
    if (m_device == nullptr || m_device->GetDio().HasNoInputs())
        return;
    LogLine(LogRoutine, "The event stream is open; the input triggers are read again");
    m_device->GetDio().ExplainInputTriggers();
}

// The observer stands between the channel and the device: it forwards each notice if a device is
// set, and OnResponseHeaders additionally reports the opening.
void CEventStreamObserver::OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code,
                                          const char* body, unsigned len)
{
    if (m_device != nullptr)
        m_device->OnChannelError(scheme, url, willRetry, code, body, len);
}

void CEventStreamObserver::OnResponseHeaders(std::vector<std::string> lines, const std::string& url, int reserved)
{
    // The header of each response the request met (a login challenge or a
    // redirect first): only a success opens the stream.
    const uint16_t status = lines.empty() ? 0 : ipcam::HttpStatusOfLine(lines.front().data(),
                                                                         lines.front().size());
    // The lines are moved into this call and must not be read afterwards, which is why the status
    // was taken out before it.
    if (m_device != nullptr)
        m_device->OnResponseHeaders(std::move(lines), url, reserved);
    // A 401 followed by a 200 calls the handler once, for the 200. An empty header counts as
    // status 0 and does not open anything.
    if (status >= 200 && status <= 299 && m_onOpened)
        m_onOpened();
}

void CEventStreamObserver::OnChannelAlive(int scheme, const std::string& url)
{
    if (m_device != nullptr)
        m_device->OnChannelAlive(scheme, url);
}

void CEventStreamObserver::OnChannelClosed()
{
    if (m_device != nullptr)
        m_device->OnChannelClosed();
}

void CEventStreamObserver::OnChannelLog(const char* text)
{
    if (m_device != nullptr)
        m_device->OnChannelLog(text);
}

void CEventStreamObserver::SetChannelText(const std::string& text)
{
    if (m_device != nullptr)
        m_device->SetChannelText(text);
}

// Works like RestartMetadataAlerts, but with the device itself as the observer, so opening this
// stream does not cause the input triggers to be read again.
void PrimaryContext::RestartContinuousAlerts()
{
    if (m_device == nullptr || m_continuousConfig.url.empty())
        return;
    // Stream first, then channel, for the same reason as with the event stream. The buffer is
    // replaced, so a fragment of the old connection is not joined to data of the new one.
    m_continuousStream.reset();
    m_continuousChannel.reset(CreateStreamChannel());
    m_continuousBuffer.reset(new MetadataCarryOverBuffer);
    m_continuousLogLimiter.Reset();
    if (!m_continuousChannel)
        return;
    const int mode = MetadataMode();
    m_continuousStream = CreateMetadataHttpChannel(
        m_continuousConfig.url, m_continuousChannel.get(),
        [this](const char* data, unsigned length) { return OnContinuousMetadataData(data, length); }, m_device, true,
        mode == 2 ? 2 : 1, &GetDeviceExecutor());
    LogMessage(LogRoutine, "Restarted continuous alerts on device %s %s using plugin security mode %d",
            m_device->GetName().c_str(), m_name.c_str(), mode);
}

// Data arrives continually, so the limiter decides by result code whether a line is written. The
// device must be set; both callers check it.
void PrimaryContext::LogParseResult(MetadataLogLimiter& limiter, const char* stream, int result, int64_t latency)
{
    if (!limiter.ShouldLog(result))
        return;
    const char* device = m_device->GetName().c_str();
    switch (result)
    {
    case MetadataParseOld:
        LogMessage(LogRoutine, "%s: message is old, max latency so far is %lld seconds for device %s %s", stream,
                static_cast<long long>(latency), device, m_name.c_str());
        break;
    case MetadataParseIncomplete:
        LogMessage(LogInfo, "%s: frames fragmented for device %s %s", stream, device, m_name.c_str());
        break;
    case MetadataParseWaitDescription:
        LogMessage(LogInfo, "%s: waiting for MetadataDescription for device %s %s", stream, device, m_name.c_str());
        break;
    case MetadataParseNoDescription:
        LogMessage(LogNotice, "%s: MetadataDescription is missing for device %s %s", stream, device, m_name.c_str());
        break;
    default:
        // The label passed by OnMetadataData picks the wording, so changing "Metadata" there
        // changes this log line too.
        if (std::strcmp(stream, "Metadata") == 0)
            LogMessage(LogNotice, "Metadata deserialization returned code %d for device %s %s", result, device,
                    m_name.c_str());
        else
            LogMessage(LogNotice, "%s: deserialization returned code %d for device %s %s", stream, result, device,
                    m_name.c_str());
        if (limiter.HeldBack(result) > 0)
            LogMessage(LogNotice, "%s: %llu lines of code %d were held back since the previous one for device %s %s",
                    stream, static_cast<unsigned long long>(limiter.HeldBack(result)), result, device,
                    m_name.c_str());
        break;
    }
}

bool PrimaryContext::OnMetadataData(const char* data, unsigned length)
{
    if (m_device == nullptr)
        return false;
    if (m_metadataChannel && m_metadataChannel->IsCompleting())
    {
        // The camera ended the stream: open it again shortly rather than
        // after the channel's 15 s error pause.
        if (m_reopenTask < 0)
        {
            LogLine(LogInfo, "The camera ended the event stream; it is opened again");
            m_reopenTask = GetDeviceExecutor().ScheduleAfterMs(kReopenAfterEndMs, m_alive.Guard([this]() {
                // Cleared before the restart, because RestartMetadataAlerts cancels any pending
                // reopen and would otherwise cancel the task that is running.
                m_reopenTask = -1;
                RestartMetadataAlerts();
            }));
        }
        return false;
    }
    kalo3::analytics::CAnalyticEventProcessor* processor = m_device->GetAnalyticsProcessor();
    // Motion and input states are read with or without an analytics event
    // processor; only the analytics part needs one.
    SMetadataEventState state(m_device->GetDeviceId(), processor);
    // Heartbeats count only when the camera has them switched on and health monitoring does not
    // replace them.
    const bool heartbeat = m_heartbeatEnabled && !m_device->IsHealthSupported();
    if (!m_metadataBuffer)
    {
        LogMessage(LogInfo, "Metadata: metadata buffer is not available, skipping event for device %s %s",
                m_device->GetName().c_str(), m_name.c_str());
        return false;
    }
    // The camera model picks the parser. All three share the buffer, which carries the unfinished
    // end of one call over to the next; the alarm-text parser is not told about heartbeats.
    int result = 0;
    if (m_device->IsAlarmTextModel())
        result = ParseAlarmText(state, data, length, *m_metadataBuffer);
    else if (m_device->IsFrameDocumentModelFlag())
        result = ParseMetadataFrames(state, data, length, *m_metadataBuffer, m_analyticInputKey, heartbeat);
    else
        result = ParseMetadataStream(state, data, length, *m_metadataBuffer, m_analyticInputKey, heartbeat);
    LogParseResult(m_metadataLogLimiter, "Metadata", result, state.m_maxLatencySeconds);
    // Only a parsed heartbeat moves the clock, so a stream that delivers other data without
    // heartbeats still becomes late.
    if (heartbeat && state.m_heartbeat)
        m_lastHeartbeat = NowMonotonic();
    // Called whatever the result code is, so states read before a parse error are still passed on.
    OnMetadataEvent(state);
    return false;
}

bool PrimaryContext::OnContinuousMetadataData(const char* data, unsigned length)
{
    // Unlike the event stream, this one carries nothing of use without an analytics processor.
    if (m_device == nullptr || m_device->GetAnalyticsProcessor() == nullptr || !m_continuousBuffer)
        return false;
    // The end of the response carries no metadata.
    if (m_continuousChannel && m_continuousChannel->IsCompleting())
        return false;
    SContinuousMetadataState state(m_device->GetDeviceId(), m_device->GetAnalyticsProcessor());
    // The descriptions are kept in a member, so what the parser stores there lasts from one call
    // to the next.
    const int result =
        ParseContinuousMetadata(state, data, length, *m_continuousBuffer, m_descriptions, m_analyticInputKey);
    LogParseResult(m_continuousLogLimiter, "ContinuousMetadata", result, state.m_maxLatencySeconds);
    OnContinuousMetadataResult(state);
    return false;
}

// ---------------------------------------------------------------------------
// Supervision.

void PrimaryContext::CheckDataTimeout(int64_t seconds, uint16_t milliseconds)
{
    PruneRecordActions(seconds, milliseconds);
    // This is where a start that had to wait for the token is made up for; StartMetadata clears
    // the flag, so it happens once.
    if (m_metadataWaiting && !m_token.empty())
        StartMetadata(m_metadataHttps);
    // The branches are arranged so that one pass restarts the metadata at most once. In the first
    // one the timed-out video stream is still closed, but its result no longer matters.
    if (IsMetadataStale())
    {
        LogLine(LogRoutine, "RestartingMetadata");
        RestartMetadata();
        CloseTimedOutStream();
    }
    else if (CloseTimedOutStream())
    {
        // The camera's stream went silent: without the camera's health
        // monitoring nothing else watches its event stream, so it is
        // restarted with the video stream.
        if (m_device != nullptr && !m_device->IsHealthSupported())
            RestartMetadata();
        else if (IsHeartbeatLate())
            RestartMetadata();
    }
    else if (IsHeartbeatLate())
    {
        RestartMetadata();
    }
}

// Needs both the input's wish for a restart and an opening that is old enough; the wish alone
// would tear down a stream that has just been opened.
bool PrimaryContext::IsMetadataStale() const
{
    return m_input != nullptr && m_input->IsMetadataRestartWanted() &&
           MonotonicMsElapsedAt(NowMonotonic(), m_metadataOpenTime, kStaleAfterOpenMs);
}

// Not a plain query: a late result also moves the heartbeat clock, so calling it twice in a row
// does not give the same answer.
bool PrimaryContext::IsHeartbeatLate()
{
    if (m_device == nullptr || m_device->IsHealthSupported() || !m_heartbeatEnabled || !m_metadataStream)
        return false;
    const uint32_t now = PassMonotonicSince(m_lastHeartbeat);
    const uint32_t gap = now - m_lastHeartbeat;
    // A gap of exactly the limit is still in time.
    if (gap <= kHeartbeatLateMs)
        return false;
    // The clock moves on to now, so one silence is reported once and the next report needs another
    // full interval. A gap of 45,500 ms is logged as 45 seconds.
    m_lastHeartbeat = now;
    LogMessage(LogRoutine, "Heartbeat latency is %lld seconds for device %s %s", static_cast<long long>(gap / 1000u),
            m_device->GetName().c_str(), m_name.c_str());
    return true;
}

void PrimaryContext::RestartMetadata()
{
    // Cleared before reopening; otherwise the next check would find the wish still standing and
    // restart again.
    if (m_input != nullptr)
        m_input->ClearMetadataRestartWanted();
    // Only a stream that already has a channel is reopened, using its stored URL. A chain still on
    // its way to its first opening is left to finish by itself.
    if (m_metadataChannel)
        RestartMetadataAlerts();
    if (m_continuousChannel)
        RestartContinuousAlerts();
}

void PrimaryContext::CloseMetadata()
{
    m_metadataWaiting = false;
    // The timers go first, since a retry or reopen left pending would bring the metadata back
    // after the close.
    CancelMetadataTasks();
    m_retrying[RetryMetadataUrl] = m_retrying[RetryContinuous] = false;
    // As in the restarts, each stream object goes before the channel it points to.
    m_metadataStream.reset();
    m_metadataChannel.reset();
    m_metadataBuffer.reset();
    m_metadataUrl.clear();
    m_metadataStreamId.clear();
    m_continuousStream.reset();
    m_continuousChannel.reset();
    m_continuousBuffer.reset();
    // The continuous settings are dropped as well, so SetContinuousMetadataConfig has to supply
    // them again before the next start.
    m_continuousConfig.Reset();
    m_metadataLogLimiter.Reset();
    LogMessage(LogRoutine, "Closed metadata on device %s %s", m_device != nullptr ? m_device->GetName().c_str() : "",
            m_name.c_str());
}

// ---------------------------------------------------------------------------
// Analytics key and motion-zone rules.

void PrimaryContext::SetAnalyticInputKey(const SAnalyticInputKey& key)
{
    // Compared before the new key is stored; the same key given again does not rebuild the rules.
    const bool changed = key != m_analyticInputKey;
    m_analyticInputKey = key;
    // Zone rules made before the key existed are made again for it.
    if (changed && m_motionRead)
        ConfigureMotionZoneEvents();
}

void PrimaryContext::ConfigureMotionZoneEvents()
{
    kalo3::analytics::CAnalyticEventProcessor* processor =
        m_device != nullptr ? m_device->GetAnalyticsProcessor() : nullptr;
    // Either target is enough: a sink that was set, or the device's analytics processor.
    if (m_motionZoneSink == nullptr && processor == nullptr)
    {
        LogLine(LogNotice, "Error - Unable to configure events for motion zones.");
        return;
    }
    // The pointer form of boost::get yields null when the variant holds another kind of motion
    // settings; there are no zones to configure then.
    const SMotionMaskSettings* masks = boost::get<SMotionMaskSettings>(&m_motionSettings);
    if (masks == nullptr)
        return;
    // Without the key the rules would land on another input's list; they
    // are made when the device stores the key.
    if (m_analyticInputKey.Packed() == 0)
    {
        LogLine(LogRoutine, "Motion-zone events wait for the analytics key");
        return;
    }
    // A sink that was set takes precedence, and the processor is not told about the rules.
    if (m_motionZoneSink != nullptr)
    {
        ConfigureMotionZoneRules(m_motionZoneSink, m_analyticInputKey, *masks);
        return;
    }
    // Lives only for this call, so ConfigureMotionZoneRules must not keep the pointer.
    ProcessorZoneSink sink(processor);
    ConfigureMotionZoneRules(&sink, m_analyticInputKey, *masks);
}
