// The camera device's analytics hand-off: the host's rule list becomes the
// device's rule set and analytics event processor; the analytics protocol's
// engine rules and classifications go to the processor, and once every
// engine has answered each input's primary context gets its analytics key
// and the input's host rules are rebuilt; the processor's events become the
// host's rule events; the manager's rule queries and edits.

#include "device/CDevice.h"

#include "events/analytics/AnalyticEventProcessor.h"
#include "foundation/util/EventTypes.h"
#include "foundation/util/LogText.h"
#include "plugin/host/EventDocuments.h"
#include "plugin/host/HostRecords.h"

namespace
{

// The host rules of inputs 0 to 3 are taken from the host's list.
const uint8_t kRuleInputs = 4;

void LogRule(CDevice& device, const SAnalyticRule& rule, const std::string& tag, int input)
{
    device.LogFormat(LogRoutine,
                     "Got rules %s for input %d - videoStreamId: %d-%d-%d, analyticStreamId: %d-%d-%d, name: %s",
                     tag.c_str(), input, rule.key.Device(), rule.key.Input(), rule.key.Sub(), rule.source.Device(),
                     rule.source.Input(), rule.source.Sub(), LogSafeText(rule.name).c_str());
}

} // namespace

void LogDeviceRules(CDevice& device, const std::vector<SAnalyticInputRules>& inputs, const std::string& tag)
{
    for (const SAnalyticInputRules& input : inputs)
        for (const SAnalyticRule& rule : input.rules)
            LogRule(device, rule, tag, input.input);
}

SAnalyticInputKey CDevice::MakeAnalyticsKey(int inputNumber) const
{
    return SAnalyticInputKey(static_cast<uint32_t>(inputNumber), m_deviceNumber, AnalyticPluginKey(kHostPluginId), 0);
}

void CDevice::SetDeviceRuleList(const std::vector<SAnalyticRule>& rules, const CAnalyticsConfiguration* configuration)
{
    std::vector<SAnalyticInputRules> perInput = BuildInputRuleLists(m_deviceNumber, kRuleInputs, rules, 0);
    LogDeviceRules(*this, perInput, "before fixing");
    kalo3::analytics::FixDeviceRuleList(perInput);
    LogDeviceRules(*this, perInput, "after fixing");
    if (m_analyticRules)
    {
        LogFormat(LogNotice, "Called SetDeviceRuleList when analyticRules are already created");
        return;
    }
    m_analyticRules.reset(new CAnalyticRuleSet(configuration, std::move(perInput)));
    m_analytics.reset(new kalo3::analytics::CAnalyticEventProcessor(this, m_analyticRules.get()));
    LogFormat(LogRoutine, "Created m_analytics in SetDeviceRuleList");
}

bool CDevice::OnAnalyticRules(int engineId, std::vector<kalo3::analytics::CameraRuleParameters> rules)
{
    if (!m_analytics)
    {
        LogFormat(LogWarning, "Have not received configuration update yet, analytic rules will be disabled");
        return true;
    }
    if (rules.size() > kalo3::analytics::CAnalyticEventProcessor::kMaxRulesPerEngine)
        LogFormat(LogNotice, "Engine {%d} reported %u rules; only the first %u are kept.",
                  engineId, static_cast<unsigned>(rules.size()),
                  static_cast<unsigned>(kalo3::analytics::CAnalyticEventProcessor::kMaxRulesPerEngine));
    m_analytics->AddEngineRules(engineId, std::move(rules));
    if (!m_analyticsProtocol)
        return true;
    m_analyticsProtocol->SetEngineRulesReceived(engineId, true);
    if (!m_analyticsProtocol->AllEngineRulesReceived())
        return true;
    m_analytics->ResetImageSourceMapping();
    const std::vector<int> engines = m_analyticsProtocol->GetEngineIds();
    for (size_t n = 0; n < m_inputs.size(); ++n)
    {
        IDeviceInput* input = m_inputs[n].get();
        if (!input || !input->HasPrimaryContext())
            continue;
        const SAnalyticInputKey key = MakeAnalyticsKey(static_cast<int>(n));
        // The key first: motion-zone rules read before it take effect now.
        input->SetPrimaryAnalyticsKey(key);
        for (const SAnalyticRule& rule : m_analyticRules->GetInputRules(static_cast<uint8_t>(n), 0))
            LogRule(*this, rule, "in analytic callback", static_cast<int>(n));
        m_analytics->BuildInputRules(engines, key);
        m_analytics->ReportBlurAlarm(m_analyticsProtocol->GetBlurAlarmState(), key, 0);
        m_analytics->ReportTamperAlarm(m_analyticsProtocol->GetTamperAlarmState(), key, 0);
    }
    // The inputs' rules changed: the description goes out again, also when
    // the rules came through a failed read rather than a reply.
    MarkChanged();
    MarkDescriptionChanged();
    return true;
}

bool CDevice::OnClassification(int engineId, int ruleId, kalo3::analytics::ClassificationElement element)
{
    if (m_analytics)
        m_analytics->AddClassification(engineId, ruleId, std::move(element));
    return true;
}

void CDevice::OnAnalyticEvent(const SAnalyticEvent& event)
{
    const EventTimeStamp time = ToEventTimeStamp(event.time);
    const int alarm = event.state == 1 ? 1 : 0;
    const int64_t seconds = static_cast<int64_t>(time.seconds);
    const uint16_t milliseconds = static_cast<uint16_t>(time.milliseconds);
    if (event.lists.empty())
    {
        SendRuleAlarmEvent(event.device, event.input, event.ruleId, alarm, seconds, milliseconds);
        return;
    }
    // Every object's attributes as the event's metadata pairs.
    std::vector<SEventAttribute> fields;
    for (const EventAttributeList& list : event.lists)
        fields.insert(fields.end(), list.begin(), list.end());
    SendRuleMetadataEvent(event.device, event.input, event.ruleId, alarm, fields, seconds, milliseconds);
}

void CDevice::AppendAnalyticRules(SAnalyticsDocument& document)
{
    if (m_analytics && m_analyticRules)
        m_analyticRules->AppendRules(document);
}

bool CDevice::SetRuleOsd(uint32_t ruleKey, const std::vector<SAnalyticOsd>& osd)
{
    if (!m_analytics || !m_analyticRules)
        return false;
    const SAnalyticRuleLookup found = m_analyticRules->FindRule(ruleKey);
    if (!found.found || found.rule->osd == osd)
        return false;
    found.rule->osd = osd;
    return true;
}

bool CDevice::SetRuleEventMeta(uint32_t ruleKey, bool enable)
{
    if (!m_analytics || !m_analyticRules)
        return false;
    const SAnalyticRuleLookup found = m_analyticRules->FindRule(ruleKey);
    if (!found.found || found.rule->enableEventMeta == enable)
        return false;
    found.rule->enableEventMeta = enable;
    return true;
}
