#pragma once
// Encoder configuration of one camera stream: the codec, resolution and frame
// rate in force, the camera's limits for them, the quality scales and level
// names, and the stream's rate-control model. Filled from the camera's
// "GetStreamConfiguration" reply (StreamConfigReplies.h), described to the
// host, and turned into "SetStreamConfig" update parameters.

#include "control/streamsettings/Corvane3StreamSettings.h"
#include "control/streamsettings/IntRange.h"
#include "foundation/util/ExplainOptions.h"
#include "foundation/util/KaloResponse.h"

#include <boost/optional.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;

// The host's codec numbers ("Standard").
enum VideoStandard
{
    kStandardUnset = -1,
    kStandardMjpeg = 0,
    kStandardH264 = 5,
    kStandardH265 = 6
};

struct SEncoderValues
{
    int width;
    int height;
    int framerate;
    int standard;
};

// Width and height in pixels.
typedef std::pair<int, int> SResolution;

// Longest valid-resolution list kept from one reply.
const std::size_t kMaxValidResolutions = 256;

// "Width", "Height", "Framerate" and "Standard" of a host element into values.
// An attribute that is missing or does not begin with a 32-bit decimal
// integer leaves its field; so do a negative width, height or frame rate and
// a standard other than 0, 5 and 6, which the host is never offered.
void ReadEncoderValuesXml(SEncoderValues& values, const TiXmlElement* element);

class CStreamConfig
{
public:
    // The stream context builds it with (0, 0, -1, -1): unconfigured.
    CStreamConfig(int width, int height, int standard, int framerate);
    CStreamConfig(const CStreamConfig&) = delete;
    CStreamConfig& operator=(const CStreamConfig&) = delete;

    // "MJPEG", "H264", "H265" (5 and 6 with "Plus" while m_plus is set);
    // empty for any other standard.
    std::string GetCodecName(int standard) const;
    bool IsUnconfigured() const;
    // The valid resolution of the largest area (the first of equal ones).
    boost::optional<SResolution> GetMaxResolution() const;

    // Takes a stored configuration: the host's rate control (when the element
    // is given) and the four values, without any camera request.
    void SetEncoderValues(const TiXmlElement* streamSettings, int width, int height, int framerate,
                          int standard);

    // "Standard", "Width", "Height", "Quality", "Framerate" and the
    // "StreamSettings" child on the host's channel element.
    void WriteXml(TiXmlElement* channel) const;
    // "MinStandard", "MaxStandard", "Steps", the "Framerate" range and the
    // "Resolution" children (the current one first) on the codec element.
    // Unset frame-rate limits take the current frame rate and keep it. The
    // flag is not used; the stream context passes false.
    void WriteCapabilitiesXml(TiXmlElement* codec, bool flag = false);

    // Appends the quality or rate-control parameters of a host change to url.
    // Returns (parameters added, encoder values differ); m_current is left
    // for the caller to update.
    std::pair<bool, bool> BuildEncoderUpdate(const TiXmlElement* streamSettings, const std::string& token,
                                             int width, int height, int framerate, int standard, int quality,
                                             std::string& url, bool& changed);
    // Refreshes the rate-control model from a configuration reply; with a
    // reset asked and needed, returns the update URL that puts the camera back
    // to VBR with quality "Low", otherwise the empty text.
    std::string BuildRateControlReset(const KaloResponseMap& reply, const std::string& token, bool reset);

    // Quality conversions between the host's scales (1..10; 1..100 for CVBR)
    // and the camera's texts, on the camera range min..max. Host qualities are
    // clamped to their scale and camera numbers to min..max; arithmetic is
    // 64-bit. An empty or reversed camera range gives the empty text and -1.
    std::string QualityToCameraText(int quality, int standard, int min, int max) const;
    std::string CvbrQualityToCameraText(int quality, int standard, int min, int max) const;
    // -1 when the text cannot be translated.
    int QualityFromCameraText(const std::string& text, int standard, int min, int max) const;
    int CvbrQualityFromCameraText(const std::string& text, int standard, int min, int max) const;

    // Readers of the configuration reply keys (see StreamConfigReplies.h).
    std::pair<bool, std::string> ReadCameraCodec(const KaloResponseMap& reply, const std::string& token);
    bool ReadValidCodecs(const KaloResponseMap& reply, const std::string& token);
    std::pair<bool, std::string> ReadCameraResolution(const KaloResponseMap& reply, const std::string& token);
    bool ReadValidResolutions(const KaloResponseMap& reply, const std::string& token);
    std::pair<bool, std::string> ReadCameraFramerate(const KaloResponseMap& reply, const std::string& token);
    bool ReadFramerateRange(const KaloResponseMap& reply, const std::string& token);
    std::pair<bool, int> ReadMjpegQualityRange(const KaloResponseMap& reply, const std::string& token);
    bool ReadCodecQualityLevels(const KaloResponseMap& reply, const std::string& token, int standard,
                                std::string& codec);
    std::pair<bool, std::string> ReadCameraQuality(const KaloResponseMap& reply, const std::string& token);

    Corvane3StreamSettings m_settings;
    SEncoderValues m_current;
    int m_minStandard;
    int m_maxStandard;
    int m_minFramerate;
    int m_maxFramerate;
    int m_qualityMin = 1;
    int m_qualityMax = 10;
    boost::optional<std::vector<SExplainOption>> m_mjpegQualityLevels;
    boost::optional<std::vector<SExplainOption>> m_qualityLevels;
    boost::optional<std::vector<SExplainOption>> m_cvbrQualityLevels;
    std::set<int> m_standards;
    bool m_plus = false;
    std::vector<SResolution> m_resolutions;
};
