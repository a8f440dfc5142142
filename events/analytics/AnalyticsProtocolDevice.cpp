/*
 * Turns a camera's configuration reply into rule lists per engine and switches on the matching
 * alert streams. ReadAlarmsAndAnalytics sends the configuration read; its reply goes through
 * GetAnalyticsConfig, which replaces m_response, delivers engine 0 and then walks the engines.
 * Face detection engines are answered at once from fixed rules, while object tracking engines need
 * a second read that ends in OnEngineRulesReply. A shared SRead travels through the handlers, and
 * its number is compared with m_generation before a reply or error is acted on. SetStreamSelection
 * has to come first, because URLs, filter and update keys are built from what it stores.
 */
#include "events/analytics/AnalyticsProtocolDevice.h"

#include "events/analytics/EngineRuleDocuments.h"
#include "foundation/util/KaloResponse.h"

#include <tinyxml2.h>

#include <cstring>

namespace kalo3
{
namespace analytics
{

// The callbacks of one ReadAlarmsAndAnalytics and its number.
struct CAnalyticsProtocolDevice::SRead
{
    // Compared with m_generation by IsCurrent; the read is stale as soon as the two differ.
    uint32_t generation;
    RulesCallback rules;
    ClassificationCallback classifications;
};

namespace
{

const char kReadAlarmsAndAnalytics[] = "ReadAlarmsAndAnalytics";
const char kEnableMetadataAlarms[] = "EnableMetadataAlarms";
const char kEnableEngineAlerts[] = "EnableMetadataStreamForAnalyticsEngine";
const char kReadEngineRules[] = "ReadRulesForAnalyticsEngine";

// The reply text without the NUL the device's bodies end with.
unsigned TextLength(const char* data, unsigned length)
{
    // std::memchr must not be given a null pointer, so a missing body counts as length 0 here.
    if (data == nullptr)
        return 0;
    const void* nul = std::memchr(data, '\0', length);
    // A 6-byte body "A=1\r\n" plus NUL gives 5; a body without a NUL keeps its full length.
    return nul != nullptr ? static_cast<unsigned>(static_cast<const char*>(nul) - data) : length;
}

// Engine 7 becomes "{7}". This form is for log texts; URLs and reply keys use the bare number.
std::string EngineText(int engineId)
{
    return "{" + std::to_string(engineId) + "}";
}

} // namespace

CAnalyticsProtocolDevice::CAnalyticsProtocolDevice(kalo3::BasicDevice* device, ipcam::IHttpCommandQueue* commands)
    : m_device(device), m_commands(commands), m_streamConfig(0, std::string())
{
}

// A handler can still be queued when this object is destroyed, so lambdas that capture this for a
// reply go through the guard of m_alive.
template <typename F> ipcam::ReplyHandler CAnalyticsProtocolDevice::Bind(F f)
{
    return m_alive.Guard(std::move(f));
}

void CAnalyticsProtocolDevice::Log(LogLevel level, const std::string& text)
{
    // Without a device the text is dropped, so callers need no check of their own.
    if (m_device != nullptr)
        m_device->Log(level, text.c_str());
}

void CAnalyticsProtocolDevice::SetStreamSelection(const SEngineSourceFilter& filter,
                                                  const SMetadataStreamConfig& config)
{
    // Neither the filter nor the stream group is stored in SRead: a reply is handled with the
    // values in force when it arrives. Setting them does not start a read or make a pending one
    // stale.
    m_filter = filter;
    m_streamConfig = config;
    m_selectedImageSource = filter.imageSourceId;
}

void CAnalyticsProtocolDevice::ReadAlarmsAndAnalytics(const RulesCallback& rules,
                                                      const ClassificationCallback& classifications)
{
    if (m_device == nullptr)
        return;
    // Raising the number here makes every earlier read stale before the new request is even sent.
    // The handlers share the record, which keeps both callbacks alive until the last handler is
    // gone.
    auto read = std::make_shared<const SRead>(SRead{++m_generation, rules, classifications});
    std::string url = "Kalo/element.cgi?action=read&group=Analytics&group=Alarm";
    // Source 2 asks for group=Alarm.2; a source of 0 or below leaves group=Alarm without a suffix.
    if (m_selectedImageSource > 0)
        url += "." + std::to_string(m_selectedImageSource);
    QueueRead(
        kReadAlarmsAndAnalytics, url,
        Bind([this, read](const char* data, unsigned length) { return GetAnalyticsConfig(data, length, read); }), read,
        "analytics configuration read", "the camera is taken to have no analytics", [this, read]() {
            // As a camera without analytics: no alarms, no engines.
            GetAnalyticsConfig("", 0, read);
        });
}

void CAnalyticsProtocolDevice::QueueRead(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                         const ReadPtr& read, const std::string& what, const std::string& outcome,
                                         const std::function<void()>& giveUp)
{
    // Without a command queue the request carries no error hook, so the retry count and giveUp
    // below do not apply to it.
    if (m_commands == nullptr)
    {
        m_device->SendRequest(name, url, handler);
        return;
    }
    // The hook captures a raw this and is not wrapped by Bind, so it needs its own watch to learn
    // that the object is gone.
    const CLivenessWatch alive = m_alive.Watch();
    // Held by pointer so that copies of the hook count together. Each QueueRead has its own
    // counter, so one engine's failures do not use up another's attempts.
    auto failures = std::make_shared<int>(0);
    const ipcam::RequestErrorHook hook = [this, alive, read, failures, what, outcome, giveUp](
                                             bool& retry, unsigned short code, const char*, unsigned) {
        // Must stay ahead of any use of this; once the object is gone, the hook just ends the
        // retries.
        if (alive.IsGone())
        {
            retry = false;
            return 0;
        }
        return OnReadError(retry, code, read, *failures, what, outcome, giveUp);
    };
    m_commands->QueueNamedCommand(name, url, handler, hook);
}

ipcam::OverrideResult CAnalyticsProtocolDevice::OnReadError(bool& retry, unsigned short code, const ReadPtr& read,
                                                            int& failures, const std::string& what,
                                                            const std::string& outcome,
                                                            const std::function<void()>& giveUp)
{
    // No retry unless decided below. A stale read stops here without giveUp, since an empty result
    // from it would be mixed into the newer read.
    retry = false;
    if (!IsCurrent(*read))
        return 0;
    // A status such as 404 is an answer, so it gives up on the first failure. Another code, say 0,
    // is retried after failures 1 and 2 and given up at the third, as 3 < kReadAttempts no longer
    // holds.
    const bool refused = code >= 400 && code <= 599;
    ++failures;
    if (!refused && failures < kReadAttempts)
    {
        retry = true;
        return 0;
    }
    if (refused)
        Log(LogWarning, "The camera refused the " + what + " with status " + std::to_string(code) + "; " + outcome + ".");
    else
        Log(LogWarning, "The " + what + " failed " + std::to_string(failures) + " times (last error " +
                            std::to_string(code) + "); " + outcome + ".");
    giveUp();
    return 0;
}

bool CAnalyticsProtocolDevice::IsCurrent(const SRead& read) const
{
    return read.generation == m_generation;
}

bool CAnalyticsProtocolDevice::Deliver(const SRead& read, int engineId, std::vector<CameraRuleParameters> rules)
{
    // Calling an empty std::function throws, so a read started without a rules callback yields
    // false instead.
    return read.rules ? read.rules(engineId, std::move(rules)) : false;
}

void CAnalyticsProtocolDevice::CheckReplyForError(const char* data, unsigned length, const char* requestName)
{
    // An empty body is not reported, which also keeps the give-up path, with its text of length 0,
    // from logging a bad query.
    if (data == nullptr || length == 0)
        return;
    if (HoldsKaloErrorLine(data, length))
        Log(LogNotice, std::string("Bad query: ") + requestName);
}

bool CAnalyticsProtocolDevice::GetAnalyticsConfig(const char* data, unsigned length, const ReadPtr& read)
{
    // Checked before anything is changed: a late reply must not overwrite the m_response of the
    // newer read.
    if (!IsCurrent(*read))
    {
        Log(LogRoutine, "The reply of an earlier analytics read is ignored.");
        return false;
    }
    const std::string beyond = AnalyticsReplyBeyondBounds(data, length);
    if (!beyond.empty())
    {
        // As a read that failed: a camera without analytics.
        Log(LogWarning, "The analytics configuration reply holds " + beyond +
                            ", beyond its bound; the camera is taken to have no analytics.");
        // The empty text still goes through the parser, so m_response is replaced and the engines
        // of the previous read do not stay listed.
        data = "";
        length = 0;
    }
    CheckReplyForError(data, length, "GetAnalyticsConfig");
    std::error_code error;
    m_response = ParseAnalyticsResponse(data, TextLength(data, length), error, m_filter,
                                        [this](LogLevel level, const std::string& text) { Log(level, text); });
    // An error does not discard the response: an engine number too large for an int ends the scan,
    // but engines found before it are kept and read below.
    if (error)
        Log(LogNotice, "Parsing AnalyticsResponse returned error code {" + std::to_string(error.value()) + "}.");
    // Has to precede the deliveries, because a callback may mark its engine as received at once
    // and a later reset would undo that.
    ResetEngineRulesReceived(false);
    EnableMetadataAlarms(*read);
    return ReadAllEngineRules(read);
}

CameraRuleParameters CAnalyticsProtocolDevice::ImageAlarmRule(RuleTypes type) const
{
    // Source 2 gives "2BlurDetection"; a source below 1 gives the bare name.
    const std::string prefix = m_selectedImageSource >= 1 ? std::to_string(m_selectedImageSource) : std::string();
    if (type == RuleBlur)
        return CameraRuleParameters(EngineImageAlarms, RuleBlur, prefix + "BlurDetection", "outoffocus");
    return CameraRuleParameters(EngineImageAlarms, RuleTamper, prefix + "TamperDetection", "Tamper");
}

void CAnalyticsProtocolDevice::EnableMetadataAlarms(const SRead& read)
{
    // Engine 0 gets its list here if an image alarm is enabled or analytics is on; with neither,
    // ReadAllEngineRules delivers the empty one. State 0 means enabled, the reverse of the 1 in
    // the camera's reply.
    if (HasImageAlarms())
    {
        std::vector<CameraRuleParameters> rules;
        if (m_response.outOfFocus.State == 0)
            rules.push_back(ImageAlarmRule(RuleBlur));
        if (m_response.tamper.State == 0)
            rules.push_back(ImageAlarmRule(RuleTamper));
        // One update covers both alarms, so it is sent once even when blur and tamper are both
        // enabled.
        m_device->SendRequest(kEnableMetadataAlarms,
                              "Kalo/element.cgi?action=update&" + m_streamConfig.group + ".Alarms=1",
                              Bind([this](const char* data, unsigned length) {
                                  return OnEnableMetadataAlarmsReply(data, length, kEnableMetadataAlarms);
                              }));
        Deliver(read, 0, std::move(rules));
    }
    else if (m_response.analyticsEnabled)
    {
        Deliver(read, 0, {});
    }
}

bool CAnalyticsProtocolDevice::ReadAllEngineRules(const ReadPtr& read)
{
    // A copy: the callbacks reach back into this object.
    const std::vector<SAnalyticsEngineInfo> engines = m_response.engines;
    bool handled = false;
    for (const SAnalyticsEngineInfo& engine : engines)
    {
        // Action 0, which is also what the parser stores when the reply lacks the key, means no
        // delivery and no rule read for this engine.
        if (!engine.action)
            continue;
        handled = true;
        ReadEngineRules(engine, read);
        // The rules callback may have started a new read; going on would deliver engines of the
        // old one and send requests for them.
        if (!IsCurrent(*read))
            return true;
    }
    if (!handled && !m_response.analyticsEnabled && !HasImageAlarms())
        Deliver(*read, 0, {});
    return true;
}

// Returns true when the engine's list was delivered on the spot and false when it follows with the
// rule document.
bool CAnalyticsProtocolDevice::ReadEngineRules(const SAnalyticsEngineInfo& engine, const ReadPtr& read)
{
    // Only a starting value; EngineKindFromName sets the kind before the switch uses it.
    EngineIds kind = EngineImageAlarms;
    if (!EngineKindFromName(engine.name, kind))
    {
        Deliver(*read, engine.id, {});
        return true;
    }
    switch (kind)
    {
    case EngineFaceDetectionV1:
        EnableMetadataStreamForAnalyticsEngine(engine.id);
        Deliver(*read, engine.id, {CameraRuleParameters(EngineFaceDetectionV1, RuleFaceDetection, "facedetection", "")});
        return true;
    case EngineFaceDetectionV3:
    {
        const CameraRuleParameters all[] = {
            CameraRuleParameters(EngineFaceDetectionV3, RuleFaceDetection, "facedetection", ""),
            CameraRuleParameters(EngineFaceDetectionV3, RuleFaceTemperature, "facetemp", ""),
            CameraRuleParameters(EngineFaceDetectionV3, RuleFaceMaskOff, "facemaskoff", "")};
        std::vector<CameraRuleParameters> rules;
        // The number of enabled rules decides how many entries are taken, in the order of the
        // array: two rules give face detection and face temperature. The limit of 3 keeps the
        // index inside the array.
        for (size_t i = 0; i < engine.rules.size() && i < 3; ++i)
            rules.push_back(all[i]);
        // An engine without rules has nothing to report, so its alerts are not requested.
        if (!rules.empty())
            EnableMetadataStreamForAnalyticsEngine(engine.id);
        Deliver(*read, engine.id, std::move(rules));
        return true;
    }
    case EngineObjectTrackingV1:
    case EngineObjectTrackingV2:
        ReadRulesForAnalyticsEngine(engine.id, kind == EngineObjectTrackingV1 ? EngineObjectTrackingV1
                                                                              : EngineObjectTrackingV2,
                                    read);
        return false;
    default:
        Deliver(*read, engine.id, {});
        return true;
    }
}

void CAnalyticsProtocolDevice::ReadRulesForAnalyticsEngine(int engineId, EngineIds kind, const ReadPtr& read)
{
    const std::string url = "Kalo/analytics.cgi?action=Read&EngineID=" + std::to_string(engineId) + "&RuleID=*";
    // The reply handler and the give-up function below both end in Deliver for this engine, so a
    // failed read still yields a list, though an empty one.
    const ipcam::ReplyHandler handler = Bind([this, engineId, kind, read](const char* data, unsigned length) {
        return OnEngineRulesReply(data, length, engineId, kind, read);
    });
    QueueRead(kReadEngineRules, url, handler, read, "rule document of analytics engine " + EngineText(engineId),
              "the engine is taken to have no rules", [this, engineId, read]() { Deliver(*read, engineId, {}); });
}

bool CAnalyticsProtocolDevice::OnEngineRulesReply(const char* data, unsigned length, int engineId, EngineIds kind,
                                                  const ReadPtr& read)
{
    // Comes before parsing, because the rules are matched against m_response, which by now may
    // describe a newer read.
    if (!IsCurrent(*read))
    {
        Log(LogRoutine, "The rules of analytics engine " + EngineText(engineId) +
                            " from an earlier analytics read are ignored.");
        return false;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    std::vector<CameraRuleParameters> rules;
    const unsigned size = TextLength(data, length);
    // An empty body fails here too, since tinyxml2 reports an empty document as an error.
    if (data == nullptr || document.Parse(data, size) != tinyxml2::XML_SUCCESS)
    {
        Log(LogWarning, "The rule document of analytics engine " + EngineText(engineId) +
                            " is not XML; the engine is taken to have no rules.");
    }
    else
    {
        rules = ParseEngineRules(document, engineId, kind, m_response, read->classifications,
                                 [this](LogLevel level, const std::string& text) { Log(level, text); });
        if (!rules.empty())
            EnableMetadataStreamForAnalyticsEngine(engineId);
    }
    // Reached after a parse failure as well, with an empty list, so the receiver is not left
    // waiting for this engine.
    return Deliver(*read, engineId, std::move(rules));
}

void CAnalyticsProtocolDevice::EnableMetadataStreamForAnalyticsEngine(int engineId)
{
    m_device->SendRequest(kEnableEngineAlerts,
                          "Kalo/element.cgi?action=update&" + m_streamConfig.group + ".AnalyticsEngine." +
                              std::to_string(engineId) + ".Alerts=1",
                          Bind([this, engineId](const char* data, unsigned length) {
                              return OnEnableMetadataStreamReply(data, length, engineId);
                          }));
}

bool CAnalyticsProtocolDevice::OnEnableMetadataStreamReply(const char* data, unsigned length, int engineId)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    const auto found =
        values.find(m_streamConfig.group + ".AnalyticsEngine." + std::to_string(engineId) + ".Alerts");
    // A reply without the key counts as a failure just like a value other than "1". It is only
    // logged; rules already delivered stay in place.
    if (found == values.end() || found->second != "1")
        Log(LogNotice, "Failed to enable the metadata stream for analytic engine " + std::to_string(engineId) + ".");
    return false;
}

bool CAnalyticsProtocolDevice::OnEnableMetadataAlarmsReply(const char* data, unsigned length,
                                                           const char* requestName)
{
    CheckReplyForError(data, length, requestName);
    return false;
}

void CAnalyticsProtocolDevice::SetEngineRulesReceived(int engineId, bool value)
{
    // The first match is enough because the parser leaves out repeated ids. An unknown id, or 0
    // for the image alarms, changes nothing.
    for (SAnalyticsEngineInfo& engine : m_response.engines)
    {
        if (engine.id == engineId)
        {
            engine.rulesReceived = value;
            return;
        }
    }
}

bool CAnalyticsProtocolDevice::AllEngineRulesReceived() const
{
    // Also true when no engine is listed. Engine 0 has no entry here, so the image alarms do not
    // count towards completeness.
    for (const SAnalyticsEngineInfo& engine : m_response.engines)
        if (!engine.rulesReceived)
            return false;
    return true;
}

void CAnalyticsProtocolDevice::ResetEngineRulesReceived(bool value)
{
    for (SAnalyticsEngineInfo& engine : m_response.engines)
        engine.rulesReceived = value;
}

bool CAnalyticsProtocolDevice::HasImageAlarms() const
{
    return m_response.outOfFocus.State == 0 || m_response.tamper.State == 0;
}

int CAnalyticsProtocolDevice::GetBlurAlarmState() const
{
    return m_response.outOfFocus.State != 0 ? -1 : m_response.outOfFocus.Status;
}

int CAnalyticsProtocolDevice::GetTamperAlarmState() const
{
    return m_response.tamper.State != 0 ? -1 : m_response.tamper.Status;
}

std::vector<int> CAnalyticsProtocolDevice::GetEngineIds() const
{
    std::vector<int> ids;
    if (HasImageAlarms())
        ids.push_back(0);
    // Lists engines with action 0 too, although ReadAllEngineRules skips them.
    for (const SAnalyticsEngineInfo& engine : m_response.engines)
        ids.push_back(engine.id);
    return ids;
}

bool CAnalyticsProtocolDevice::IsEngineEnabled(int engineId) const
{
    if (engineId < 1)
        return false;
    // Being listed is enough, since the parser collects just the engines reported with Enabled=1.
    // One dropped for its name or image source therefore gives false.
    for (const SAnalyticsEngineInfo& engine : m_response.engines)
        if (engine.id == engineId)
            return true;
    return false;
}

} // namespace analytics
} // namespace kalo3
