#pragma once
// The rate-control model of one camera stream as this module fills it: the
// stream-settings model plus the MJPEG quality, converted to and from the
// camera's stream keys (<token>.<codec>.RateControl, .Quality, .CBRBitrate,
// .CVBRMaxBitrate and their ".Valid" ranges).

#include "control/streamsettings/StreamSettings.h"
#include "foundation/util/KaloResponse.h"

#include <cstdint>
#include <string>

class CStreamConfig;
class TiXmlElement;

// Host quality scales: CQ and MJPEG 1..10, the CVBR mode 1..100.
const int kHostQualityMax = 10;
const int kHostCvbrQualityMax = 100;

class Corvane3StreamSettings : public SS::StreamSettings
{
public:
    // Holds one CQ mode with a numeric Quality of 5; MJPEG quality 5 on 1..100.
    Corvane3StreamSettings(CStreamConfig* owner, const std::string& name);
    Corvane3StreamSettings(const Corvane3StreamSettings&) = delete;
    Corvane3StreamSettings& operator=(const Corvane3StreamSettings&) = delete;

    // MJPEG: the MJPEG value. Otherwise the CQ Quality while CQ is selected;
    // -1 in every other case.
    int GetQuality(int standard) const;
    void SetQuality(int value, int standard);
    // MJPEG: the MJPEG value; otherwise the Quality of the selected mode when
    // it is CQ or CVBR; 8 in every other case.
    int GetSelectedModeQuality(int standard) const;

    // Takes <prefix>.<codec>.Quality into the model; true when a value changed.
    bool UpdateQualityFromReply(const KaloResponseMap& reply, const std::string& prefix, int standard,
                                const std::string& codec);
    // Takes the offered modes, the running mode, the quality and the bitrates
    // into the model. True only when reset was asked and the camera must be
    // put back to VBR with quality "Low".
    bool UpdateRateControlFromReply(const KaloResponseMap& reply, const std::string& prefix, int standard,
                                    const std::string& codec, bool reset);
    // Applies the host's StreamSettings element and appends the camera update
    // parameters of what changed; changed tells whether something was
    // appended, the result whether the model took a new value. Throws
    // std::invalid_argument for a "Min" or "Max" that is no number, before
    // anything is applied.
    bool ApplyHostStreamSettings(std::string& parameters, const std::string& prefix, int standard,
                                 const TiXmlElement* streamSettings, bool force, bool& changed);

    SS::BitrateXmlClass* Mode(int index) const;

    CStreamConfig* m_owner;
    int32_t m_mjpegMin = 1;
    int32_t m_mjpegMax = 100;
    int32_t m_mjpegValue = 5;
};
