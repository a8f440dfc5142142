// The primary context: construction, the start-up requests of stream 0, the
// composition of the host XML, the request helpers, the metadata log limiter
// and the audio address words.

#include "device/PrimaryContext.h"
#include "foundation/util/DescriptorSet.h"

#include "device/CDevice.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/TimeUtil.h"
#include "plugin/host/HostBoundary.h"

#include <tinyxml.h>

#include <chrono>

// ---------------------------------------------------------------------------
// Metadata log limiter.

int64_t MetadataLogLimiter::Now() const
{
    // The readings are compared with stored ones, so changing the clock between two calls makes
    // the stored times meaningless until Reset.
    if (m_monotonicMs)
        return m_monotonicMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Codes 1 to 4 and 6 only pick their record in the switch and share the test at the end; the
// others decide at once. A call moves the stored times and counts, so it must be made once per
// parse result, not repeated as a query.
bool MetadataLogLimiter::ShouldLog(int code)
{
    SQuiet* quiet = nullptr;
    switch (code)
    {
    case 1: quiet = &m_code1; break;
    case 2: quiet = &m_code2; break;
    case 3: quiet = &m_code3; break;
    case 4: quiet = &m_code4; break;
    case 6: quiet = &m_code6; break;
    case 5: return true;
    case 7:
    {
        const int64_t now = Now();
        // With a line let through at 0 ms, one at 299999 ms is held and one at 300000 ms passes.
        // Held occurrences leave the stored time alone, so a steady flood still gives a line every
        // 5 minutes.
        if (m_overflowLoggedMs && now - *m_overflowLoggedMs < int64_t{kOverflowMinutes} * 60000)
        {
            ++m_overflowHeld;
            return false;
        }
        m_overflowLoggedMs = now;
        // The count is handed over before it is zeroed, so that HeldBack can report it for the
        // line being let through now.
        m_overflowHeldBefore = m_overflowHeld;
        m_overflowHeld = 0;
        return true;
    }
    case 8:
    {
        const bool once = m_once;
        m_once = false;
        return once;
    }
    default: return false;
    }
    const int64_t now = Now();
    // The first occurrence since the reset is always logged; the time is
    // taken on every call, so a code that keeps coming stays quiet.
    const bool first = !quiet->lastMs;
    // Whole minutes are compared with a strict "greater than": for a quiet period of 30, a pause
    // of 30 min 59 s still counts as 30 and stays silent, and the code is logged again from 31
    // minutes on.
    const int64_t elapsedMinutes = first ? 0 : (now - *quiet->lastMs) / 60000;
    quiet->lastMs = now;
    return first || elapsedMinutes > quiet->minutes;
}

uint64_t MetadataLogLimiter::HeldBack(int code) const
{
    // The value stays the same until the next code 7 line is let through, so it can be read at any
    // time between the two.
    return code == 7 ? m_overflowHeldBefore : 0;
}

void MetadataLogLimiter::Reset()
{
    // Code 8 is armed again too: its single line is one per reset, not one per object.
    m_once = true;
    m_overflowLoggedMs = boost::none;
    m_code1.lastMs = m_code2.lastMs = m_code3.lastMs = m_code4.lastMs = m_code6.lastMs = boost::none;
}

// ---------------------------------------------------------------------------
// Construction.

PrimaryContext::PrimaryContext(CDevice* device, IContextInput* input, int inputNumber, int contextNumber,
                               MetadataEventHandler* parent)
    : Context(device, input, inputNumber, contextNumber, parent), m_audioSchedule(MakeWholeWeekSchedule()),
      m_audioOut(device), m_rotation(device), m_wdr(device), m_metadataOpenTime(MonotonicMs()),
      m_eventStreamObserver(device, m_alive.Guard([this]() { OnEventStreamOpened(); }))
{
    m_added = true;
}

PrimaryContext::~PrimaryContext()
{
    // Handlers still queued on the device must not reach the members while
    // they are being destroyed.
    m_alive.End();
    CancelMetadataTasks();
    // The streams hold data handlers bound to this context: they go before
    // their channels and before the context.
    m_metadataStream.reset();
    m_continuousStream.reset();
}

std::string PrimaryContext::BuildElementUrl(const std::string& text, bool update)
{
    std::string url;
    url.reserve(256);
    // BuildElementUrl("Image", false) gives "Kalo/element.cgi?action=read&group=Image". For an
    // update the text must bring its own name=value pairs. It is appended as it stands, so values
    // in it must already be escaped for a URL.
    url = "Kalo/element.cgi?action=";
    url += update ? "update&" : "read&group=";
    url += text;
    return url;
}

void PrimaryContext::QueueBack(const char* name, const std::string& url,
                               std::function<bool(const char*, unsigned)> handler)
{
    // Without a device the request is dropped and the handler is never called, so no caller may
    // count on a reply.
    if (m_device != nullptr)
        m_device->QueueRequest(name, url, Bind(std::move(handler)), 1);
}

void PrimaryContext::QueueNext(const char* name, const std::string& url,
                               std::function<bool(const char*, unsigned)> handler)
{
    if (m_device != nullptr)
        m_device->QueueStreamRequest(name, url, Bind(std::move(handler)), 1);
}

bool PrimaryContext::LogRefusal(const char* data, unsigned length, const char* refusal)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, data, length);
    // Only error lines make a refusal: a reply that yields none returns false and logs nothing,
    // whatever values it holds.
    if (errors.empty())
        return false;
    LogLine(LogWarning, "%s: %s", refusal, errors.front().c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Stream.

void PrimaryContext::StartStream()
{
    Context::StartStream();
    GetImageSettings(false);
    GetAudioSettings(false);
    GetAudioOutSettings();
    GetPrivacyMasks(false);
    m_rotation.GetRotationSettings(false, std::string());
    GetMotionConfig(false);
    m_wdr.GetWDRSettings(false, std::string());
    GetROISettings();
}

int PrimaryContext::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    // The base runs first, so a frame length that changes during its work is reported in the same
    // pass. The flag is cleared as it is reported, and the 1 then replaces the base's result for
    // this one pass.
    const int result = Context::Perform(read, write, except);
    if (m_audioFrameLengthChanged)
    {
        m_audioFrameLengthChanged = false;
        return 1;
    }
    return result;
}

void PrimaryContext::Close(bool full)
{
    Context::Close(full);
    // While the device is enabled the metadata streams outlive the closing of the video stream;
    // they are closed here only once the device is disabled.
    if (m_device != nullptr && !m_device->IsEnabled())
        CloseMetadata();
    m_audioOut.Reset(false);
}

bool PrimaryContext::IsRotated() const { return m_rotation.IsRotated(); }

// ---------------------------------------------------------------------------
// Host XML.

void PrimaryContext::BuildChannelXml(TiXmlElement* channel)
{
    Context::BuildChannelXml(channel);
    WriteMotionSettingsXml(m_motionSettings, channel);
    BuildROIXml(channel);
}

void PrimaryContext::BuildInputXml(TiXmlElement* input)
{
    Context::BuildInputXml(input);
    BuildImageXml(input);
    BuildPrivacyXml(input);
    m_rotation.ToXML(input);
    m_wdr.ToXML(input);
    m_wdr.AddExposureProfileOptions(input);
}

bool PrimaryContext::ApplyInputXml(const TiXmlElement* input, bool fromFile, bool firstTime)
{
    if (input == nullptr)
        return false;
    // The image step gets changed by reference and can alter it. Rotation, WDR and privacy edits
    // are applied as well but do not show in the return value.
    bool changed = Context::ApplyInputXml(input, fromFile, firstTime);
    ApplyImageXml(input, fromFile, changed);
    // Rotation is handed a way to close this stream. The guard ties it to m_alive, which the
    // destructor ends first, so a late call cannot reach a context being destroyed.
    m_rotation.FromXML(input, fromFile, m_alive.Guard([this](bool full) { Close(full); }), std::string());
    m_wdr.FromXML(input, fromFile, std::string());
    m_wdr.SetExposureMode(input, fromFile, std::string());
    ApplyPrivacyXml(input, fromFile);
    return changed;
}

bool PrimaryContext::ApplyChannelXml(const TiXmlElement* channel, bool fromFile)
{
    if (channel == nullptr)
        return false;
    bool changed = Context::ApplyChannelXml(channel, fromFile);
    // Kept apart from the base call so that the motion edits are applied even when changed is
    // already true; joining the two with || would skip them.
    if (ApplyMotionXml(channel, fromFile))
        changed = true;
    // Only an integer "MaxSmartRegions" (any value) carries the ROI: the
    // update switches off every region the element leaves out.
    long long maxSmartRegions = 0;
    // The number itself is not used, only whether it can be read. Settings from a file leave the
    // regions alone, and an ROI edit does not count as a change in the return value.
    if (!fromFile && ReadIntegerAttribute(channel, "MaxSmartRegions", kLeadingInt64, maxSmartRegions))
        ApplyROIXml(channel);
    return changed;
}

// ---------------------------------------------------------------------------
// Audio address words.

uint32_t PrimaryContext::GetAudioInAddress() const
{
    // Input 0 gives sub-address 16 here and 17 in GetAudioOutAddress. The qualified call takes the
    // input number from TessalyRtspCommandHandler itself, without virtual dispatch.
    return MakeStreamHostAddress(GetContextNumber(), m_source.device,
                                 TessalyRtspCommandHandler::GetInputNumber() + 16u);
}

uint32_t PrimaryContext::GetAudioOutAddress() const
{
    return MakeStreamHostAddress(GetContextNumber(), m_source.device,
                                 TessalyRtspCommandHandler::GetInputNumber() + 17u);
}

void PrimaryContext::SetAudioFrameLength(uint32_t length)
{
    // Repeating the current length, which starts at 80, raises no flag. Several changes between
    // two passes of Perform are reported once, and a change that is undone before the pass is
    // still reported.
    if (length != m_audioFrameLength)
    {
        m_audioFrameLength = length;
        m_audioFrameLengthChanged = true;
    }
}
