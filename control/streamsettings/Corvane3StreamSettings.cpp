/*
 * Keeps the rate control model of one camera stream and translates it in both directions. Camera
 * replies decide which modes exist, which one is selected and what values and limits they hold; a
 * host XML document is compared with that model and turned into URL parameters for what differs.
 * The camera's "VBR" is the model's CQ mode, while CBR and CVBR keep their names. MJPEG quality
 * lives apart in m_mjpegValue, so the quality code takes that path for the MJPEG standard. The
 * owner supplies the translation between quality numbers and camera texts, and without it no
 * quality is translated.
 */
#include "control/streamsettings/Corvane3StreamSettings.h"

#include "control/streamsettings/IntRange.h"
#include "control/streamsettings/StreamConfig.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <limits>

using SS::BitrateXmlClass;
using SS::SRangeUnsigned;

namespace
{

const char* const kQualityName = "Quality";

// The flag tells a missing key from one with an empty value, since both return an empty string.
std::string Lookup(const KaloResponseMap& reply, const std::string& key, bool& found)
{
    KaloResponseMap::const_iterator it = reply.find(key);
    found = it != reply.end();
    return found ? it->second : std::string();
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Creates the variable only when the slot is empty, so existing values and limits survive. The
// slot is not null afterwards.
boost::shared_ptr<SRangeUnsigned>& EnsureVariable(boost::shared_ptr<SRangeUnsigned>& slot, const char* name)
{
    if (!slot)
        slot.reset(new SRangeUnsigned(name));
    return slot;
}

// A camera bitrate: its leading integer, held to the unsigned 32-bit range.
uint32_t CameraUnsigned(const std::string& text)
{
    // The 64-bit value makes the limits testable before the cast: -5 becomes 0 and 5000000000
    // becomes 4294967295.
    const int64_t value = LeadingInteger(text);
    if (value < 0)
        return 0;
    if (value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// Fills a bitrate variable from "<base>.Valid" (Min and Max) and "<base>".
void ReadCameraBitrate(SRangeUnsigned& variable, const KaloResponseMap& reply, const std::string& base)
{
    bool found = false;
    const std::string valid = Lookup(reply, base + ".Valid", found);
    int low = 0;
    int high = 0;
    // Negative bounds become 0 before the cast, as -1 would otherwise turn into 4294967295. If the
    // range is missing or unreadable, the earlier limits and flags stay, and the value below is
    // still read.
    if (found && TryParseIntRange(valid, low, high))
    {
        variable.m_min = static_cast<uint32_t>(std::max(low, 0));
        variable.m_max = static_cast<uint32_t>(std::max(high, 0));
        variable.m_flags |= SS::kHasMin | SS::kHasMax;
    }
    const std::string value = Lookup(reply, base, found);
    if (found)
        variable.m_value = CameraUnsigned(value);
}

// A host number held to a host scale 1..max.
uint32_t ClampHostQuality(uint32_t value, int max)
{
    // With a maximum of 10, 0 becomes 1 and 25 becomes 10.
    if (value < 1)
        return 1;
    return std::min<uint32_t>(value, static_cast<uint32_t>(max));
}

// A host bitrate held to the range the camera gave for it.
uint32_t ClampHostBitrate(uint32_t value, const SRangeUnsigned& limits)
{
    // With limits 500..4000, 100 becomes 500 and 9000 becomes 4000. A limit counts only when its
    // flag is set, and a maximum below the minimum is ignored.
    if ((limits.m_flags & SS::kHasMin) && value < limits.m_min)
        value = limits.m_min;
    if ((limits.m_flags & SS::kHasMax) && value > limits.m_max && limits.m_max >= limits.m_min)
        value = limits.m_max;
    return value;
}

} // namespace

// Only CQ exists from the start, with quality 5, so a quality can be held before the first reply.
// CBR and CVBR appear when a reply offers them.
Corvane3StreamSettings::Corvane3StreamSettings(CStreamConfig* owner, const std::string& name)
    : SS::StreamSettings(name), m_owner(owner)
{
    m_rateControl.reset(new SS::RateControlXMLClass("RateControl"));
    boost::shared_ptr<BitrateXmlClass> cq(new BitrateXmlClass(SS::RateControlModeName(SS::CQ)));
    cq->m_quality.reset(new SRangeUnsigned(kQualityName));
    cq->m_quality->m_value = 5;
    cq->m_quality->m_min = 1;
    cq->m_quality->m_max = kHostQualityMax;
    m_rateControl->m_modes[SS::CQ] = cq;
}

// The pointer stays owned by the model. UpdateRateControlFromReply may drop a mode, so do not keep
// it across that call.
BitrateXmlClass* Corvane3StreamSettings::Mode(int index) const
{
    return m_rateControl ? m_rateControl->Mode(index) : nullptr;
}

// Returns -1 when the selected mode is not CQ or has no quality.
int Corvane3StreamSettings::GetQuality(int standard) const
{
    if (standard == kStandardMjpeg)
        return m_mjpegValue;
    if (!m_rateControl || m_rateControl->GetSelected() != SS::CQ)
        return -1;
    BitrateXmlClass* cq = Mode(SS::CQ);
    return (cq && cq->m_quality) ? static_cast<int>(cq->m_quality->m_value) : -1;
}

// Outside MJPEG the value is dropped unless CQ is selected; a CVBR quality is not changed here.
void Corvane3StreamSettings::SetQuality(int value, int standard)
{
    if (standard == kStandardMjpeg)
    {
        m_mjpegValue = value;
        return;
    }
    if (!m_rateControl || m_rateControl->GetSelected() != SS::CQ)
        return;
    BitrateXmlClass* cq = Mode(SS::CQ);
    if (cq && cq->m_quality)
        cq->m_quality->m_value = static_cast<uint32_t>(value);
}

// Unlike GetQuality, this also answers for CVBR, and it falls back to 8 instead of -1.
int Corvane3StreamSettings::GetSelectedModeQuality(int standard) const
{
    if (standard == kStandardMjpeg)
        return m_mjpegValue;
    const int selected = m_rateControl ? m_rateControl->GetSelected() : -1;
    if (selected != SS::CQ && selected != SS::CVBR)
        return 8;
    BitrateXmlClass* mode = Mode(selected);
    return (mode && mode->m_quality) ? static_cast<int>(mode->m_quality->m_value) : 8;
}

// Returns true only when the stored quality changed. Only the selected mode is updated, and only
// if it already has a quality; nothing is created here.
bool Corvane3StreamSettings::UpdateQualityFromReply(const KaloResponseMap& reply, const std::string& prefix,
                                                    int standard, const std::string& codec)
{
    bool found = false;
    const std::string text = Lookup(reply, prefix + "." + codec + ".Quality", found);
    if (!found || !m_owner)
        return false;
    if (standard == kStandardMjpeg)
    {
        // Comparing in the camera's words first keeps a host number that already stands for this
        // text, even if translating the text back would give another number.
        if (m_owner->QualityToCameraText(m_mjpegValue, standard, m_mjpegMin, m_mjpegMax) == text)
            return false;
        const int value = m_owner->QualityFromCameraText(text, standard, m_mjpegMin, m_mjpegMax);
        // -1: the text cannot be translated; keep what we have rather than
        // show the host a quality of -1.
        if (value < 0 || value == m_mjpegValue)
            return false;
        m_mjpegValue = value;
        return true;
    }
    const int selected = m_rateControl ? m_rateControl->GetSelected() : -1;
    BitrateXmlClass* mode = Mode(selected);
    if (!mode || !mode->m_quality || (selected != SS::CVBR && selected != SS::CQ))
        return false;
    SRangeUnsigned& quality = *mode->m_quality;
    const int current = static_cast<int>(quality.m_value);
    // CVBR has its own quality scale, so both directions must use the CVBR translation or the
    // number would change its meaning.
    const bool cvbr = selected == SS::CVBR;
    const std::string currentText = cvbr ? m_owner->CvbrQualityToCameraText(current, standard, m_mjpegMin, m_mjpegMax)
                                         : m_owner->QualityToCameraText(current, standard, m_mjpegMin, m_mjpegMax);
    if (currentText == text)
        return false;
    const int value = cvbr ? m_owner->CvbrQualityFromCameraText(text, standard, m_mjpegMin, m_mjpegMax)
                           : m_owner->QualityFromCameraText(text, standard, m_mjpegMin, m_mjpegMax);
    // A negative result must not reach the unsigned field, where it would become a huge quality.
    if (value < 0 || value == current)
        return false;
    quality.m_value = static_cast<uint32_t>(value);
    return true;
}

// Brings the offered modes, their values and the selection in line with a reply. Returns true only
// when the reset to CQ with quality "Low" was chosen; that choice is made in the model and nothing
// is sent from here.
bool Corvane3StreamSettings::UpdateRateControlFromReply(const KaloResponseMap& reply, const std::string& prefix,
                                                        int standard, const std::string& codec, bool reset)
{
    const std::string base = prefix + "." + codec;
    bool found = false;
    const std::string offered = Lookup(reply, base + ".RateControl.Valid", found);
    if (!found)
        return false;
    if (!m_rateControl)
        m_rateControl.reset(new SS::RateControlXMLClass("RateControl"));
    boost::shared_ptr<BitrateXmlClass>* modes = m_rateControl->m_modes;

    // Plain substring tests: "CVBR" also offers VBR, so CQ stays.
    if (Contains(offered, "VBR") && !modes[SS::CQ])
        modes[SS::CQ].reset(new BitrateXmlClass(SS::RateControlModeName(SS::CQ)));
    // "CVBR" does not contain "CBR", so this test answers for CBR alone. A mode that is no longer
    // offered is dropped together with its bitrate.
    if (Contains(offered, "CBR"))
    {
        if (!modes[SS::CBR])
            modes[SS::CBR].reset(new BitrateXmlClass(SS::RateControlModeName(SS::CBR)));
    }
    else
    {
        modes[SS::CBR].reset();
    }
    if (Contains(offered, "CVBR"))
    {
        if (!modes[SS::CVBR])
            modes[SS::CVBR].reset(new BitrateXmlClass(SS::RateControlModeName(SS::CVBR)));
    }
    else
    {
        modes[SS::CVBR].reset();
    }

    // Without a running mode the selection stays as it was, although the set of offered modes has
    // already been refreshed.
    const std::string running = Lookup(reply, base + ".RateControl", found);
    if (!found)
        return false;
    const std::string qualityText = Lookup(reply, base + ".Quality", found);

    // Stays -1 when the camera reports a keyword that is none of the three below.
    int select = -1;
    bool resetNeeded = false;
    // A reset applies to H.264 and H.265 and is skipped when the camera already runs VBR with
    // "Low". A camera running CBR is moved to CQ in the model and gives true; one at VBR and "Low"
    // takes the other branch and gives false.
    if (m_owner && reset && modes[SS::CQ] && (standard == kStandardH264 || standard == kStandardH265) &&
        !(running == "VBR" && qualityText == "Low"))
    {
        EnsureVariable(modes[SS::CQ]->m_quality, kQualityName);
        const int value = m_owner->QualityFromCameraText("Low", standard, m_mjpegMin, m_mjpegMax);
        if (value >= 0)
            modes[SS::CQ]->m_quality->m_value = static_cast<uint32_t>(value);
        select = SS::CQ;
        resetNeeded = true;
    }
    else
    {
        if (running == "VBR")
            select = SS::CQ;
        else if (running == "CBR")
            select = SS::CBR;
        else if (running == "CVBR")
            select = SS::CVBR;
        // The CQ quality follows the reply even when another mode runs. A text that cannot be
        // translated leaves the old number.
        if (m_owner && !qualityText.empty() && modes[SS::CQ])
        {
            EnsureVariable(modes[SS::CQ]->m_quality, kQualityName);
            const int value = m_owner->QualityFromCameraText(qualityText, standard, m_mjpegMin, m_mjpegMax);
            if (value >= 0)
                modes[SS::CQ]->m_quality->m_value = static_cast<uint32_t>(value);
        }
    }

    // The modes were settled above, so an existing CBR entry means the camera offers it. Its
    // target bitrate is created here on first use, which ApplyHostStreamSettings needs before it
    // can accept a host bitrate.
    if (modes[SS::CBR])
    {
        EnsureVariable(modes[SS::CBR]->m_targetBitrate, "TargetBitrate");
        ReadCameraBitrate(*modes[SS::CBR]->m_targetBitrate, reply, base + ".CBRBitrate");
    }
    if (modes[SS::CVBR])
    {
        // The limits are set on each reply because the variable may be new. The same quality text
        // is read on the CVBR scale here, separately from the CQ number above.
        SRangeUnsigned& quality = *EnsureVariable(modes[SS::CVBR]->m_quality, kQualityName);
        quality.m_min = 1;
        quality.m_max = kHostCvbrQualityMax;
        if (m_owner && !qualityText.empty())
        {
            const int value = m_owner->CvbrQualityFromCameraText(qualityText, standard, m_mjpegMin, m_mjpegMax);
            if (value >= 0)
                quality.m_value = static_cast<uint32_t>(value);
        }
        EnsureVariable(modes[SS::CVBR]->m_maximumBitrate, "MaximumBitrate");
        ReadCameraBitrate(*modes[SS::CVBR]->m_maximumBitrate, reply, base + ".CVBRMaxBitrate");
    }

    m_rateControl->SetSelected(select);
    return resetNeeded;
}

// Two results leave this method: changed says that parameters were appended, while the return
// value says that the model took a host value. A new quality number with the same camera text
// gives true but leaves changed false. With force, values are sent even when equal.
bool Corvane3StreamSettings::ApplyHostStreamSettings(std::string& parameters, const std::string& prefix,
                                                     int standard, const TiXmlElement* streamSettings,
                                                     bool force, bool& changed)
{
    changed = false;
    if (!m_owner)
        return false;
    const std::string codec = m_owner->GetCodecName(standard);
    // The leading "&" lets each parameter be appended directly to what the caller has already
    // collected.
    const std::string base = "&" + prefix + "." + codec;

    // The document is read into a scratch object, so an unreadable one, or one without rate
    // control, leaves this model as it was.
    SS::StreamSettings scratch("StreamSettings");
    if (!SS::StreamSettings::ReadXml(streamSettings, &scratch) || !scratch.m_rateControl)
        return false;
    if (!m_rateControl)
        m_rateControl.reset(new SS::RateControlXMLClass("RateControl"));
    const SS::RateControlXMLClass& host = *scratch.m_rateControl;

    bool result = false;
    const int wanted = host.GetSelected();
    if (wanted != m_rateControl->GetSelected())
    {
        // Only a mode that this stream offers and that has a camera keyword
        // can be chosen: an empty ".RateControl=" would only make the camera
        // refuse the whole update, and the model would no longer match what
        // the camera runs.
        const std::string& keyword = RateControlName(wanted);
        if (Mode(wanted) && !keyword.empty())
        {
            m_rateControl->SetSelected(wanted);
            parameters += base + ".RateControl=" + keyword;
            changed = true;
            // After a mode switch the values of the new mode are sent as well, even if the model
            // already holds the same numbers.
            force = true;
            result = true;
        }
    }

    // Read again after a possible switch. If the wanted mode was refused, this is still the old
    // one, and only its block below can act.
    const int selected = m_rateControl->GetSelected();
    const BitrateXmlClass* hostCq = host.Mode(SS::CQ);
    BitrateXmlClass* cq = Mode(SS::CQ);
    if (selected == SS::CQ && hostCq && cq && hostCq->m_quality && cq->m_quality)
    {
        const int wantedQuality = static_cast<int>(ClampHostQuality(hostCq->m_quality->m_value, kHostQualityMax));
        // An MJPEG stream keeps its quality in the MJPEG value: compare with
        // that, or the same document would be applied again every time.
        const int current = standard == kStandardMjpeg ? m_mjpegValue : static_cast<int>(cq->m_quality->m_value);
        if (force || wantedQuality != current)
        {
            if (standard == kStandardMjpeg)
                m_mjpegValue = wantedQuality;
            else
                cq->m_quality->m_value = static_cast<uint32_t>(wantedQuality);
            result = true;
            // current is a copy taken before the store above, so this is still the text of the old
            // quality.
            const std::string oldText = m_owner->QualityToCameraText(current, standard, m_mjpegMin, m_mjpegMax);
            const std::string newText =
                m_owner->QualityToCameraText(wantedQuality, standard, m_mjpegMin, m_mjpegMax);
            // A quality without a camera text is kept in the model but not sent. Equal texts are
            // sent only when forced, because the camera would see no difference.
            if (!newText.empty() && (force || oldText != newText))
            {
                parameters += base + ".Quality=" + UrlEncode(newText);
                changed = true;
            }
        }
    }

    const BitrateXmlClass* hostCbr = host.Mode(SS::CBR);
    BitrateXmlClass* cbr = Mode(SS::CBR);
    if (selected == SS::CBR && hostCbr && cbr && hostCbr->m_targetBitrate && cbr->m_targetBitrate)
    {
        // The limit is applied before the comparison. With limits 500..4000 and 4000 stored, a
        // host value of 9000 becomes 4000 and sends nothing unless forced.
        const uint32_t bitrate = ClampHostBitrate(hostCbr->m_targetBitrate->m_value, *cbr->m_targetBitrate);
        if (force || bitrate != cbr->m_targetBitrate->m_value)
        {
            cbr->m_targetBitrate->m_value = bitrate;
            parameters += base + ".CBRBitrate=" + std::to_string(bitrate);
            changed = true;
            result = true;
        }
    }

    const BitrateXmlClass* hostCvbr = host.Mode(SS::CVBR);
    BitrateXmlClass* cvbr = Mode(SS::CVBR);
    // The host may leave out the quality, but the model's own CVBR quality must exist;
    // UpdateRateControlFromReply creates it with the mode.
    if (selected == SS::CVBR && hostCvbr && cvbr && cvbr->m_quality)
    {
        const int current = standard == kStandardMjpeg ? m_mjpegValue : static_cast<int>(cvbr->m_quality->m_value);
        // Without a host quality the current one stands in, so a forced update, such as after a
        // mode switch, still sends a quality.
        const int wantedQuality =
            hostCvbr->m_quality ? static_cast<int>(ClampHostQuality(hostCvbr->m_quality->m_value, kHostCvbrQualityMax))
                                : current;
        if (force || wantedQuality != current)
        {
            if (standard == kStandardMjpeg)
                m_mjpegValue = wantedQuality;
            else
                cvbr->m_quality->m_value = static_cast<uint32_t>(wantedQuality);
            result = true;
            const std::string oldText = m_owner->CvbrQualityToCameraText(current, standard, m_mjpegMin, m_mjpegMax);
            const std::string newText =
                m_owner->CvbrQualityToCameraText(wantedQuality, standard, m_mjpegMin, m_mjpegMax);
            if (!newText.empty() && (force || oldText != newText))
            {
                parameters += base + ".Quality=" + UrlEncode(newText);
                changed = true;
            }
        }
        // Handled apart from the quality, so either value can change alone. Both sides need the
        // variable, since the model's copy supplies the limits for the host number.
        if (hostCvbr->m_maximumBitrate && cvbr->m_maximumBitrate)
        {
            const uint32_t bitrate = ClampHostBitrate(hostCvbr->m_maximumBitrate->m_value, *cvbr->m_maximumBitrate);
            if (force || bitrate != cvbr->m_maximumBitrate->m_value)
            {
                cvbr->m_maximumBitrate->m_value = bitrate;
                parameters += base + ".CVBRMaxBitrate=" + std::to_string(bitrate);
                changed = true;
                result = true;
            }
        }
    }
    return result;
}
