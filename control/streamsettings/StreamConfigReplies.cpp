/*
 * Turns the camera's key/value reply for one stream token into the fields of a CStreamConfig. The
 * readers look up keys below the token, convert the text and return what the Parse functions need
 * for their messages; those functions pass log lines and status values to the two callbacks. The
 * codec has to be read first, because the standard and the "Plus" flag it stores select the
 * quality keys and decide whether the MJPEG limits reach the settings. The quality step reads the
 * MJPEG range or names, then makes one pass for H264 and one for H265.
 */
#include "control/streamsettings/StreamConfigReplies.h"

#include "control/streamsettings/StreamConfig.h"
#include "foundation/util/StatusCodes.h"

namespace
{

// Level names are separated by '|' and enclosed in double quotes.
const char* const kLevelDelimiters = "|\"";

// A missing key leaves value as it was; the type lookup in ReadMjpegQualityRange relies on this
// and goes on with an empty type.
bool Find(const KaloResponseMap& reply, const std::string& key, std::string& value)
{
    KaloResponseMap::const_iterator it = reply.find(key);
    if (it == reply.end())
        return false;
    value = it->second;
    return true;
}

// A level list with at least one name. A camera that sends a list without
// any name ("" or "|") is treated as sending none: spreading no names would
// fail and end the handling of the whole configuration reply.
bool HasLevelNames(const std::string& text)
{
    return text.find_first_not_of(kLevelDelimiters) != std::string::npos;
}

// A camera list cut at '|', ',' and '"', empty items dropped.
std::vector<std::string> SplitCameraList(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        // The loop runs one step past the last character so that the end acts as a separator and
        // the final item is stored too. "MJPEG|H264" stores MJPEG at i = 5 and H264 at i = 10.
        // Blanks are not trimmed and stay part of the item.
        if (i == text.size() || text[i] == '|' || text[i] == ',' || text[i] == '"')
        {
            if (!item.empty())
                items.push_back(item);
            item.clear();
        }
        else
        {
            item += text[i];
        }
    }
    return items;
}

// "WxH": exactly two pieces at 'x'. False for any other shape or a number
// beyond 32 bits.
bool SplitResolution(const std::string& text, int& width, int& height)
{
    // "1920x1080" gives 1920 and 1080, while "1920x1080x2" and "1920X1080" fail.
    const std::size_t x = text.find('x');
    if (x == std::string::npos || text.find('x', x + 1) != std::string::npos)
        return false;
    int w = 0;
    int h = 0;
    if (!LeadingInt32(text.substr(0, x), w) || !LeadingInt32(text.substr(x + 1), h))
        return false;
    width = w;
    height = h;
    return true;
}

void Emit(const StreamLogCallback& log, LogLevel level, const std::string& prefix, const std::string& text)
{
    // Calling an empty boost::function throws bad_function_call, so without a callback the text is
    // dropped.
    if (log)
        log(level, prefix + text);
}

void Report(const StreamStatusCallback& status, int value)
{
    if (status)
        status(value);
}

} // namespace

// ---------------------------------------------------------------------------
// Readers

std::pair<bool, std::string> CStreamConfig::ReadCameraCodec(const KaloResponseMap& reply, const std::string& token)
{
    std::string value;
    if (!Find(reply, token + ".Codec", value))
        return std::make_pair(false, std::string());
    // Stored before the value is matched, so an unsupported codec changes it too, whereas a
    // missing key leaves it. Through GetCodecName it makes later quality keys use "H264Plus"
    // instead of "H264".
    m_plus = value.find("Plus") != std::string::npos;
    if (value == "H265" || value == "H265Plus")
        m_current.standard = kStandardH265;
    else if (value == "H264" || value == "H264Plus")
        m_current.standard = kStandardH264;
    else if (value == "MJPEG")
        m_current.standard = kStandardMjpeg;
    else
        return std::make_pair(false, value);
    return std::make_pair(true, value);
}

bool CStreamConfig::ReadValidCodecs(const KaloResponseMap& reply, const std::string& token)
{
    std::string value;
    if (!Find(reply, token + ".Codec.Valid", value))
        return false;
    // The old set goes only once the key is known to exist; an empty list then leaves it empty and
    // keeps the earlier limits.
    m_standards.clear();
    const std::vector<std::string> items = SplitCameraList(value);
    if (items.empty())
        return true;
    bool mjpeg = false;
    bool h264 = false;
    bool h265 = false;
    for (const std::string& item : items)
    {
        // Whole items are compared, so "H264Plus" does not count as H264.
        mjpeg |= item == "MJPEG";
        h264 |= item == "H264";
        h265 |= item == "H265";
    }
    if (mjpeg || h264 || h265)
    {
        // The lowest and highest host numbers among the codecs found: "MJPEG|H264" gives 0 and 5,
        // "H265" alone gives 6 and 6.
        m_minStandard = mjpeg ? kStandardMjpeg : (h264 ? kStandardH264 : kStandardH265);
        m_maxStandard = h265 ? kStandardH265 : (h264 ? kStandardH264 : kStandardMjpeg);
    }
    // Filled only when all three codecs are offered; for any other list m_standards stays empty
    // and the limits alone describe it.
    if (mjpeg && h264 && h265)
        m_standards = {kStandardMjpeg, kStandardH264, kStandardH265};
    return true;
}

std::pair<bool, std::string> CStreamConfig::ReadCameraResolution(const KaloResponseMap& reply,
                                                                 const std::string& token)
{
    std::string value;
    if (!Find(reply, token + ".Resolution", value))
        return std::make_pair(false, std::string());
    int width = 0;
    int height = 0;
    if (!SplitResolution(value, width, height))
        return std::make_pair(false, value);
    m_current.width = width;
    m_current.height = height;
    return std::make_pair(true, value);
}

bool CStreamConfig::ReadValidResolutions(const KaloResponseMap& reply, const std::string& token)
{
    // Cleared before the lookup, so a reply without the key leaves no resolutions from an earlier
    // one.
    m_resolutions.clear();
    std::string value;
    if (!Find(reply, token + ".Resolution.Valid", value))
        return false;
    for (const std::string& item : SplitCameraList(value))
    {
        if (m_resolutions.size() >= kMaxValidResolutions)
            break;
        int width = 0;
        int height = 0;
        if (SplitResolution(item, width, height))
            m_resolutions.push_back(SResolution(width, height));
    }
    return true;
}

std::pair<bool, std::string> CStreamConfig::ReadCameraFramerate(const KaloResponseMap& reply,
                                                                const std::string& token)
{
    std::string value;
    if (!Find(reply, token + ".FrameRate", value))
        return std::make_pair(false, std::string());
    int framerate = 0;
    const bool fits = LeadingInt32(value, framerate);
    // A text without a usable number stores 0, not the rate of an earlier reply. A negative number
    // is stored as read, but the result is false for it as for 0.
    if (!fits)
        framerate = 0;
    m_current.framerate = framerate;
    // A negative rate is as unusable as 0.
    return std::make_pair(fits && framerate > 0, value);
}

bool CStreamConfig::ReadFramerateRange(const KaloResponseMap& reply, const std::string& token)
{
    // With the key missing both limits stay at -1 instead of keeping those of an earlier reply.
    m_minFramerate = -1;
    m_maxFramerate = -1;
    std::string value;
    if (!Find(reply, token + ".FrameRate.Valid", value))
        return false;
    ParseIntRange(value, m_minFramerate, m_maxFramerate);
    // Once the key exists, neither limit stays below 1: one still at -1 after parsing becomes 1.
    if (m_minFramerate < 1)
        m_minFramerate = 1;
    if (m_maxFramerate < 1)
        m_maxFramerate = 1;
    return true;
}

// The second part tells the outcomes apart: the unsupported standard with false, -1 with true when
// the camera sent no MJPEG quality list, otherwise the current standard.
std::pair<bool, int> CStreamConfig::ReadMjpegQualityRange(const KaloResponseMap& reply, const std::string& token)
{
    const int standard = m_current.standard;
    if (standard != kStandardMjpeg && standard != kStandardH264 && standard != kStandardH265)
        return std::make_pair(false, standard);
    const std::string base = token + "." + GetCodecName(kStandardMjpeg) + ".Quality";
    std::string valid;
    if (!Find(reply, base + ".Valid", valid))
        return std::make_pair(true, -1);
    std::string type;
    Find(reply, base + ".Type", type);
    // Named levels are spread over both host scales, up to kHostQualityMax and
    // kHostCvbrQualityMax. Any other type, or a list without names, is read as a numeric range.
    if ((type == "Special" || type == "Enum") && HasLevelNames(valid))
    {
        m_mjpegQualityLevels = ParseExplainOptions(valid, 1, kHostQualityMax, kLevelDelimiters);
        m_cvbrQualityLevels = ParseExplainOptions(valid, 1, kHostCvbrQualityMax, kLevelDelimiters);
        return std::make_pair(true, standard);
    }
    m_mjpegQualityLevels = boost::none;
    ParseIntRange(valid, m_qualityMin, m_qualityMax);
    // m_qualityMin and m_qualityMax are updated whichever codec is in force, the limits in
    // m_settings only for MJPEG.
    if (standard == kStandardMjpeg)
    {
        m_settings.m_mjpegMin = m_qualityMin;
        m_settings.m_mjpegMax = m_qualityMax;
    }
    return std::make_pair(true, standard);
}

bool CStreamConfig::ReadCodecQualityLevels(const KaloResponseMap& reply, const std::string& token, int standard,
                                           std::string& codec)
{
    codec = GetCodecName(standard);
    std::string valid;
    // codec is already filled in when this fails, and the level lists keep their earlier contents.
    if (!Find(reply, token + "." + codec + ".Quality.Valid", valid) || !HasLevelNames(valid))
        return false;
    m_qualityLevels = ParseExplainOptions(valid, 1, kHostQualityMax, kLevelDelimiters);
    m_cvbrQualityLevels = ParseExplainOptions(valid, 1, kHostCvbrQualityMax, kLevelDelimiters);
    return true;
}

std::pair<bool, std::string> CStreamConfig::ReadCameraQuality(const KaloResponseMap& reply, const std::string& token)
{
    const std::string codec = GetCodecName(m_current.standard);
    if (reply.find(token + "." + codec + ".Quality") == reply.end())
        return std::make_pair(false, codec);
    m_settings.UpdateQualityFromReply(reply, token, m_current.standard, codec);
    return std::make_pair(true, codec);
}

// ---------------------------------------------------------------------------
// Parsers

void ParseCameraCodec(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                      const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log)
{
    const std::pair<bool, std::string> codec = config.ReadCameraCodec(reply, token);
    // Empty covers both a missing key and an empty value; an unsupported codec has its text here
    // and goes to the last branch.
    if (codec.second.empty())
    {
        Emit(log, LogWarning, logPrefix, "Codec not configured");
        Report(status, StatusBadCodec());
    }
    else if (codec.first)
    {
        Emit(log, LogRoutine, logPrefix, "Codec is " + codec.second);
    }
    else
    {
        Emit(log, LogWarning, logPrefix, "Codec " + codec.second + "not supported by server");
        Report(status, StatusBadCodec());
    }
    if (!config.ReadValidCodecs(reply, token))
        Emit(log, LogWarning, logPrefix, "Valid Codec list not found");
}

void ParseCameraResolution(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                           const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log)
{
    const std::pair<bool, std::string> resolution = config.ReadCameraResolution(reply, token);
    // An empty resolution text looks like a missing key in the returned pair, so the second branch
    // asks the reply itself.
    if (resolution.first)
    {
        Emit(log, LogRoutine, logPrefix, "Camera send resolution " + resolution.second);
    }
    else if (reply.find(token + ".Resolution") == reply.end())
    {
        Emit(log, LogWarning, logPrefix, "Camera did not send resolution");
        Report(status, StatusBadResolution());
    }
    else
    {
        Emit(log, LogWarning, logPrefix, resolution.second + " is not a valid resolution");
        Report(status, StatusBadResolution());
    }
    // The at() lookup cannot throw here, since a true result means the key was found.
    if (config.ReadValidResolutions(reply, token))
        Emit(log, LogInfo, logPrefix, "Resolutions supported are " + reply.at(token + ".Resolution.Valid"));
    else
        Emit(log, LogWarning, logPrefix, "Valid Resolution list not found");
}

void ParseCameraFramerate(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                          const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log)
{
    const std::pair<bool, std::string> framerate = config.ReadCameraFramerate(reply, token);
    // A value such as "0" is present but unusable: it reaches the last branch, which logs it and
    // reports no status.
    if (framerate.second.empty())
    {
        Emit(log, LogWarning, logPrefix, "Camera did not send framerate");
        Report(status, StatusBadFramerate());
    }
    else if (framerate.first)
    {
        Emit(log, LogRoutine, logPrefix, "Framerate is " + framerate.second + " fps");
    }
    else
    {
        Emit(log, LogInfo, logPrefix, "Cannot extract framerate from the camera value " + framerate.second);
    }
    if (!config.ReadFramerateRange(reply, token))
        Emit(log, LogWarning, logPrefix, "Camera did not send framerate range");
}

void ParseCodecQuality(const KaloResponseMap& reply, int standard, CStreamConfig& config,
                       const std::string& logPrefix, const std::string& token, const StreamStatusCallback& status,
                       const StreamLogCallback& log)
{
    std::string codec;
    // A codec without level names does not stop the pass. The quality read next belongs to
    // m_current.standard, not to the standard passed in.
    config.ReadCodecQualityLevels(reply, token, standard, codec);
    const std::pair<bool, std::string> quality = config.ReadCameraQuality(reply, token);
    if (!quality.first)
    {
        Emit(log, LogWarning, logPrefix, "Camera did not send valid quality for codec " + quality.second);
        Report(status, StatusBadQuality());
        return;
    }
    Emit(log, LogRoutine, logPrefix,
         "Quality is " + std::to_string(config.m_settings.GetQuality(config.m_current.standard)));
}

void ParseCameraQuality(const KaloResponseMap& reply, CStreamConfig& config, const std::string& logPrefix,
                        const std::string& token, const StreamStatusCallback& status, const StreamLogCallback& log)
{
    const std::pair<bool, int> range = config.ReadMjpegQualityRange(reply, token);
    // The quality key contains the codec name, so without a known codec both passes are skipped.
    if (!range.first)
    {
        Emit(log, LogWarning, logPrefix,
             "Unable to parse quality details with invalid tessaly codec setting of " + std::to_string(range.second));
        return;
    }
    if (range.second == -1)
        Emit(log, LogRoutine, logPrefix, "Camera did not return valid quality for codec MPEG");
    // Both passes write the same level lists, so when the camera names levels for both codecs
    // those of H265, read last, remain. A missing current quality is reported by each pass.
    ParseCodecQuality(reply, kStandardH264, config, logPrefix, token, status, log);
    ParseCodecQuality(reply, kStandardH265, config, logPrefix, token, status, log);
}

bool ReportCameraRefusal(const std::vector<std::string>& errorLines, const std::string& logPrefix,
                         const std::string& request, int statusValue, const StreamStatusCallback& status,
                         const StreamLogCallback& log)
{
    // This test also guards front() below, which needs at least one line.
    if (errorLines.empty())
        return false;
    Emit(log, LogWarning, logPrefix, "Camera refused " + request + ": " + errorLines.front());
    Report(status, statusValue);
    return true;
}
