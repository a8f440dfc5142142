// The device's identity: the start-up explain reply (model, product code,
// firmware, MAC address, product-line interceptor), the metadata connection
// it settles, the Stream.Metadata group asked for again while that is open,
// and the start of the inputs' metadata streams.

#include "device/CDevice.h"

#include "device/DeviceEnvironment.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/StringUtil.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <string>
#include <vector>

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace
{

// The frame-document product family: its name and three platform codes.
const char* const kFrameDocumentFamily[] = {"merid", "mr8x", "mr9x", "mq4x"};
// The one product code whose models are fixed (no PTZ head).
const char* const kFixedModelCode = "FX2000";
// Product codes whose PTZ takes relative moves.
const char* const kRelativePtzPrefixes[] = {"PTR", "PZR", "QDR"};

} // namespace

// ---------------------------------------------------------------------------
// Free helpers.

std::list<std::string> GetValidTransports(const KaloResponseMap& reply, const std::string& group)
{
    std::list<std::string> transports;
    auto it = reply.find(group + ".Transport.Valid");
    // A reply without the key gives an empty list, which SetupMetadataConnection takes as no
    // HTTPS.
    if (it == reply.end())
        return transports;
    const std::string& value = it->second;
    std::string piece;
    // The loop runs one step past the end and feeds a closing '|', so the last piece is flushed as
    // well. "HTTP|HTTPS" yields HTTP at the bar and HTTPS at the added one; "[HTTPS]" yields an
    // empty piece, HTTPS and another empty piece.
    for (size_t i = 0; i <= value.size(); ++i)
    {
        const char c = i < value.size() ? value[i] : '|';
        if (c == '|' || c == ',' || c == '[' || c == ']' || c == '.' || c == '"')
        {
            // Whole pieces are compared, case included: "https" or a piece with a blank in it is
            // dropped.
            if (piece == "HTTPS" || piece == "HTTP")
                transports.push_back(piece);
            piece.clear();
        }
        else
            piece += c;
    }
    return transports;
}

// The family names are lower case and may stand anywhere in the model name, so "Merid 20" matches
// through "merid".
bool IsFrameDocumentModel(const std::string& model)
{
    const std::string lower = ToLowerAscii(model);
    for (const char* entry : kFrameDocumentFamily)
        if (lower.find(entry) != std::string::npos)
            return true;
    return false;
}

// The whole code must be equal, letter case aside; a longer code that merely begins with the fixed
// one does not match.
bool MatchesFixedModel(const std::string& productCode)
{
    return !productCode.empty() && ToUpperAscii(productCode) == kFixedModelCode;
}

bool MatchesRelativePtzPrefix(const std::string& productCode)
{
    if (productCode.empty())
        return false;
    const std::string upper = ToUpperAscii(productCode);
    // Comparing from position 0 ties the match to the start: "ptr-12" becomes "PTR-12" and
    // matches, "X-PTR" does not, and a code shorter than the prefix compares unequal.
    for (const char* prefix : kRelativePtzPrefixes)
        if (upper.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Identity.

bool CDevice::DevInfoResponse(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
        LogFormat(LogNotice, "DevInfoResponse - response error: %s", line.c_str());

    // The metadata connection is settled before anything else is queued: on false, none of the
    // follow-up requests below is made and the model, firmware and MAC address are not taken over.
    if (!SetupMetadataConnection(reply))
        return false;
    // An error line in place of the metadata keys says nothing about the
    // camera's metadata: start-up goes on without it (video is not held
    // back), and the group is asked for again until a reply holds it.
    CancelMetadataAsk();
    // Both conditions count. Errors beside a present count still leave a usable answer, and a
    // missing count without any error is taken as zero, that is, no metadata support, and is not
    // asked for again.
    if (!errors.empty() && reply.find("Stream.Metadata.Count") == reply.end())
    {
        // Set after CancelMetadataAsk, which would clear all of this. The kept keys are merged
        // with the later group reply, and the time of the first miss is the base for the retry
        // intervals.
        m_metadataUnsettled = true;
        m_identityKeys = reply;
        m_metadataFirstMissNs = GetDeviceExecutor().Now();
        AskMetadataGroupLater();
    }

    QueueRequest("ExplainHealthGroup", "Kalo/element.cgi?action=explain&group=Health",
                 boost::bind(&CDevice::EnableHealth, this, _1, _2), 1);
    MakeStorageProtocol();
    m_dio.ReadInputTriggers(reply);
    if (m_analyticsProtocol)
    {
        SAnalyticsStreamSource source; // no image source selected
        source.second = 1;
        m_analyticsProtocol->SetStreamSource(source, SMetadataStreamSourceConfig(0, std::string()));
        m_analyticsProtocol->ReadAlarmsAndAnalytics(
            m_alive.Guard([this](int engine, std::vector<kalo3::analytics::CameraRuleParameters> rules) {
                return OnAnalyticRules(engine, std::move(rules));
            }),
            m_alive.Guard([this](int engine, int rule, kalo3::analytics::ClassificationElement element) {
                return OnClassification(engine, rule, std::move(element));
            }));
    }
    ReadTime();
    for (auto& input : m_inputs)
        if (input)
        {
            input->GetAllStreams();
            input->GetAudioInfo();
        }

    auto model = reply.find("System.ModelName");
    if (model != reply.end())
    {
        // Model, interceptor and output triggers are touched only when the reply names a model;
        // otherwise the values of an earlier reply stay.
        m_model = model->second;
        if (m_model.empty())
        {
            m_alarmTextModel = false;
            m_frameDocumentModel = false;
        }
        else
        {
            m_alarmTextModel = IsBrixoModel(m_model);
            m_frameDocumentModel = IsFrameDocumentModel(m_model);
        }
        if (m_alarmTextModel)
        {
            // The Brixo interceptor is chosen first, and the test for an existing interceptor
            // below keeps the Zenit one from replacing it. For these models the output triggers
            // are cleared instead of read from the reply.
            m_interceptor.reset(new BrixoInterceptor(this));
            m_dio.ClearOutputTriggers();
        }
        else
            m_dio.ReadOutputTriggers(reply);
        if (!m_interceptor && IsZenitInterceptorModel(m_model))
            m_interceptor.reset(new ZenitInterceptor(this));
    }
    auto code = reply.find("System.ProductCode");
    if (code != reply.end())
    {
        m_fixedModel = MatchesFixedModel(code->second);
        // The address option ptz=relative turns relative moves on for whatever product code the
        // reply carries; without the option the code's prefix decides.
        m_relativePtz = GetOptionValue(m_address.options.values, "ptz") == "relative" ||
                        MatchesRelativePtzPrefix(code->second);
    }
    auto firmware = reply.find("System.Version.Firmware");
    if (firmware != reply.end())
        m_firmware = firmware->second;
    auto mac = reply.find("Network.MacAddress");
    // The MAC address serves as the device's serial.
    if (mac != reply.end())
        m_serial = mac->second;
    LogFormat(::LogInfo, "Camera sent back model %s, firmware %s, mac address %s",
              m_model.c_str(), m_firmware.c_str(), m_serial.c_str());
    return true;
}

// Derives m_metadataMode from the requested connection, the camera's metadata count and its HTTPS
// support. False is returned in one case: the camera has metadata, HTTPS is requested without a
// fallback, and the camera does not offer it.
bool CDevice::SetupMetadataConnection(const KaloResponseMap& reply)
{
    const int previous = m_metadataMode;
    const char* name = GetName().c_str();
    const int port = m_address.port;
    const int count = GetResponseInt(reply, "Stream.Metadata.Count", 0);
    // Starts again from the host's choice at each call, so a redirect seen earlier counts only if
    // the channel still reports it.
    m_effectiveConnection = m_requestedConnection;
    if (m_requestedConnection == kConnectionHttp)
    {
        if (m_httpChannel && m_httpChannel->WasRedirected())
        {
            // The camera moved us to HTTPS; the host's choice stays as it is.
            m_effectiveConnection = kConnectionHttpsFirst;
            LogMessage(LogRoutine, "%s:%d DevInfoResponse - redirected", name, port);
        }
        if (count < 1)
        {
            m_metadataMode = kMetadataModeNone;
            LogFormat(LogRoutine,
                      "%d. The requested connection %d, camera does not support metadata, plugin security mode Unknown", port, kConnectionHttp);
        }
        else
        {
            m_metadataMode = kMetadataModeHttp;
            LogFormat(LogRoutine, "%d. The requested connection %d, plugin security mode Standard", port,
                      kConnectionHttp);
        }
    }
    else if (count < 1)
    {
        // No metadata at all is not a failure, even when HTTPS is requested: the mode becomes
        // none, the method returns true and start-up goes on.
        m_metadataMode = kMetadataModeNone;
        LogFormat(LogRoutine,
                  "%d. The requested connection %d, camera does not support metadata, plugin security mode Unknown", port, m_requestedConnection);
    }
    else
    {
        // Security.VideoOverHTTPS decides when it is there: 0 means no HTTPS, even if the
        // transport list names it. At -1, the default for a missing key, the list of the first
        // metadata stream decides, so "HTTP|HTTPS" there gives the HTTPS mode.
        const int h = GetResponseInt(reply, "Security.VideoOverHTTPS", -1);
        bool available = false;
        if (h >= 0)
            available = h != 0;
        else
        {
            const std::list<std::string> transports = GetValidTransports(reply, "Stream.Metadata.1");
            available = std::find(transports.begin(), transports.end(), "HTTPS") != transports.end();
        }
        if (available)
        {
            m_metadataMode = kMetadataModeHttps;
            LogFormat(LogRoutine, "%d. The requested connection %d, plugin security mode Enhanced", port,
                      m_requestedConnection);
        }
        else if (m_requestedConnection == kConnectionHttpsFirst)
        {
            // The fallback concerns metadata alone; the requested and the effective connection are
            // left as they are.
            m_metadataMode = kMetadataModeHttp;
            LogMessage(::LogInfo,
                      "%s:%d. The requested protocol %s is not supported by the camera metadata transport, will use %s for metadata",
                      name, port, "HTTPS", "HTTP");
        }
        else
        {
            m_metadataMode = kMetadataModeNone;
            LogMessage(LogWarning,
                      "%s:%d. The requested protocol %s is not supported by the camera metadata transport, please try HTTPS if Available",
                      name, port, "HTTPS");
            FailRequestStream();
            return false;
        }
    }
    // A stream opened under the old mode would go on with the old scheme, so a change, say from
    // HTTP to HTTPS, closes the primary metadata streams. They are not reopened here;
    // StartMetadata does that later.
    if (m_metadataMode != previous)
    {
        LogFormat(LogRoutine, "%d. Plugin security mode has changed from %d to %d, closing metadata", port,
                  previous, m_metadataMode);
        for (auto& input : m_inputs)
            if (input && input->HasPrimaryContext())
                input->ClosePrimaryMetadata();
    }
    return true;
}

// Schedules at most one ask at a time: a task id of 0 or more means one is pending, and a second
// call then does nothing.
void CDevice::AskMetadataGroupLater()
{
    if (!m_metadataUnsettled || m_metadataAskTask >= 0)
        return;
    ipcam::IDelayedExecution& executor = GetDeviceExecutor();
    // Whole seconds since the first miss, not since the last ask, so the interval follows the
    // total wait: 90.5 s in nanoseconds gives 90. A negative difference is passed on as 0.
    const int64_t waited = (executor.Now() - m_metadataFirstMissNs) / 1000000000;
    const unsigned interval = RetryIntervalAfter(waited > 0 ? static_cast<uint32_t>(waited) : 0u);
    LogFormat(LogNotice,
              "The camera answered with an error line in place of its metadata keys; the Stream.Metadata group "
              "is asked for again in %u s.", interval);
    const uint32_t generation = m_generation;
    m_metadataAskTask = executor.ScheduleAfterMs(interval * 1000u, m_alive.Guard([this, generation]() {
        // A task of an earlier generation must leave before touching m_metadataAskTask, which may
        // by then hold the id of a newer task.
        if (generation != m_generation)
            return;
        // Cleared before asking, because AskMetadataGroupLater would otherwise take this finished
        // task for a pending one and the retries would end.
        m_metadataAskTask = -1;
        AskMetadataGroup();
    }));
    if (m_metadataAskTask < 0)
        LogFormat(LogWarning, "The metadata group could not be scheduled; the camera's events stay off until the "
                              "device restarts.");
}

void CDevice::AskMetadataGroup()
{
    if (!m_metadataUnsettled)
        return;
    // Both are copied into the error hook, which runs later, when the device may be gone or in
    // another generation.
    const CLivenessWatch alive = m_alive.Watch();
    const uint32_t generation = m_generation;
    // A failed request is not repeated by the queue (it would hold up every
    // later request): it is asked for again on the same schedule.
    EnqueueRequest("ExplainMetadataGroup", "Kalo/element.cgi?action=explain&group=Stream.Metadata",
                   boost::bind(&CDevice::MetadataGroupResponse, this, _1, _2), 1, 1,
                   [this, alive, generation](bool& retry, unsigned short, const char*, unsigned) {
                       retry = false;
                       // Liveness is tested first, since m_generation is itself a member and may
                       // be read only while the device exists.
                       if (alive.IsAlive() && generation == m_generation)
                           AskMetadataGroupLater();
                       return 0;
                   });
}

// Ends the wait for the metadata group. It also empties m_identityKeys, so a caller that still
// needs them has to take them out first.
void CDevice::CancelMetadataAsk()
{
    if (m_metadataAskTask >= 0)
        GetDeviceExecutor().Cancel(m_metadataAskTask);
    m_metadataAskTask = -1;
    m_metadataUnsettled = false;
    m_identityKeys.clear();
}

bool CDevice::MetadataGroupResponse(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
        LogFormat(LogNotice, "ExplainMetadataGroup - response error: %s", line.c_str());
    // A reply that comes in after the question was settled or cancelled must not change the mode
    // again.
    if (!m_metadataUnsettled)
        return false;
    if (!errors.empty() && reply.find("Stream.Metadata.Count") == reply.end())
    {
        // The identity keys stay in place here, ready for the next group reply.
        AskMetadataGroupLater();
        return false;
    }
    // The identity reply's keys (Security.VideoOverHTTPS) with the group's.
    KaloResponseMap keys;
    // Swapped out before CancelMetadataAsk clears the member. With Security.VideoOverHTTPS=1 from
    // the identity reply and Stream.Metadata.Count=1 from the group, the merged map leads to the
    // HTTPS mode; where both hold a key, the newer group reply wins.
    keys.swap(m_identityKeys);
    for (const auto& pair : reply)
        keys[pair.first] = pair.second;
    CancelMetadataAsk();
    const int previous = m_metadataMode;
    if (!SetupMetadataConnection(keys))
        return true;
    LogFormat(::LogInfo, "The camera's Stream.Metadata group was read; metadata mode %d.",
              m_metadataMode);
    // During start-up the end of the start-up list starts the streams.
    if (!m_startupMode)
        for (auto& input : m_inputs)
            if (input)
                StartMetadata(input.get());
    return m_metadataMode != previous;
}

// Called for each input when the start-up list ends, and again when a late group reply settles the
// mode. An empty input or one without a primary context is passed over.
void CDevice::StartMetadata(IDeviceInput* input)
{
    if (m_metadataMode == kMetadataModeNone)
    {
        LogMessage(LogNotice,
                  "%s:%d - Camera does not support metadata for the requested connection ptorocol, not starting metadata stream",
                  GetName().c_str(), m_address.port);
        return;
    }
    if (!input || !input->HasPrimaryContext())
        return;
    // Thermal models skip both the HTTPS branch and the port change below: their stream is started
    // with the https argument true in either mode, and their override port stays untouched.
    const bool thermal = m_model.find("Thermal") != std::string::npos;
    if (!thermal && m_metadataMode == kMetadataModeHttps)
    {
        LogFormat(LogRoutine, "Initializing metadata using scheme %s, metadata override port=%d", "HTTPS", m_metadataPort);
        input->StartPrimaryMetadata(true);
        return;
    }
    // A non-thermal model gets here in HTTP mode only, where port 443 does not fit and becomes 80;
    // another override, such as 8080, is kept. The member itself changes, so the inputs started
    // afterwards see 80 too.
    if (!thermal && m_metadataPort == 443)
        m_metadataPort = 80;
    LogFormat(LogRoutine, "Initializing metadata using scheme %s, metadata override port=%d",
              m_metadataMode == kMetadataModeHttp ? "HTTP" : "HTTPS", m_metadataPort);
    input->StartPrimaryMetadata(thermal);
}
