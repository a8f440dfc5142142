// Stream configuration replies: whatever the camera answers to an explain of
// a stream group, the parsers leave a configuration within its bounds, the
// host description they produce reads back the same, and a host change built
// from it adds only well-formed update parameters.
#include "control/streamsettings/StreamConfig.h"
#include "control/streamsettings/StreamConfigReplies.h"
#include "foundation/util/KaloResponse.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Both constants are given to the code under test and then looked for in its output: the token in
// every update parameter, the prefix at the start of every log line.
const std::string kToken = "Stream.1.Video.1";
const std::string kPrefix = "cam: Context 1-0. ";

// Aborting, not returning an error, is what makes the fuzzer keep the input as a finding; the text
// on stderr tells which rule broke.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Stream printing leaves out indentation and line breaks, so two trees can be compared as plain
// strings.
std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

// Walks the levels in order, with next holding the value the coming level must start at. For max
// 10, levels 1-3 and 4-10 move next from 1 to 4 to 11, which passes; a list ending at 9 leaves 10
// and fails, as does a gap or an overlap. An absent list is accepted, an empty one is not.
void CheckLevels(const boost::optional<std::vector<SExplainOption>>& levels, int max)
{
    if (!levels)
        return;
    Check(!levels->empty(), "a level list holds a level");
    int next = 1;
    for (const SExplainOption& level : *levels)
    {
        Check(level.min == next && level.max >= level.min, "levels are contiguous");
        next = level.max + 1;
    }
    Check(next == max + 1, "levels cover the scale");
}

// Update parameters: "&key=value" pieces with nothing that could start a
// new line, fragment or parameter inside a value.
void CheckParameters(const std::string& parameters)
{
    // An empty string passes this and skips the loop, so an update that adds nothing is valid.
    Check(parameters.find_first_of("\r\n #") == std::string::npos, "no line break or fragment in the URL");
    std::size_t at = 0;
    while (at < parameters.size())
    {
        Check(parameters[at] == '&', "parameters start with &");
        std::size_t next = parameters.find('&', at + 1);
        const std::string piece = parameters.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        // The dot is part of the comparison, so a piece starting with Stream.1.Video.12 is refused
        // although it begins with the token.
        Check(piece.compare(0, kToken.size() + 1, kToken + ".") == 0, "parameter names the stream");
        const std::size_t equals = piece.find('=');
        Check(equals != std::string::npos && piece.find('=', equals + 1) == std::string::npos, "one = per parameter");
        // Moves to the next '&' itself, not past it, because each round starts by checking for
        // that character.
        at = next == std::string::npos ? parameters.size() : next;
    }
}

// Applies one reply to the configuration and checks the result. The status and line counts are
// local, so their bounds hold for each reply, while config carries its state from call to call.
void RunParsers(CStreamConfig& config, const KaloResponseMap& reply)
{
    std::vector<int> statuses;
    int lines = 0;
    StreamStatusCallback status = [&statuses](int value) { statuses.push_back(value); };
    StreamLogCallback log = [&lines](LogLevel level, const std::string& text) {
        ++lines;
        Check(level == LogRoutine || level == LogInfo || level == LogWarning, "parser log levels");
        Check(text.compare(0, kPrefix.size(), kPrefix) == 0, "every line carries the prefix");
    };
    try
    {
        // One try covers all four parsers: a throw skips those after it, yet the checks below
        // still run, so a half-applied reply must also leave the configuration within bounds.
        ParseCameraCodec(reply, config, kPrefix, kToken, status, log);
        ParseCameraResolution(reply, config, kPrefix, kToken, status, log);
        ParseCameraFramerate(reply, config, kPrefix, kToken, status, log);
        ParseCameraQuality(reply, config, kPrefix, kToken, status, log);
    }
    catch (const std::invalid_argument&)
    {
        // A level list with more names than its scale has values ends the
        // reply; the device's reply wrapper logs it.
    }
    // Outside the try, so an exception from here ends the run as a finding.
    config.BuildRateControlReset(reply, kToken, false);
    Check(statuses.size() <= 5, "at most one status per value, quality twice");
    for (int value : statuses)
        Check(value >= 7 && value <= 10, "status values 7 to 10");
    Check(lines <= 12, "a bounded number of log lines");

    const int standard = config.m_current.standard;
    Check(standard == -1 || standard == 0 || standard == 5 || standard == 6, "known standard");
    Check(config.m_resolutions.size() <= kMaxValidResolutions, "resolution list bounded");
    // The two limits must be set or unset together; one at -1 beside a real rate fails.
    Check((config.m_minFramerate == -1 && config.m_maxFramerate == -1) ||
              (config.m_minFramerate >= 1 && config.m_maxFramerate >= 1),
          "frame-rate limits unset or at least 1");
    CheckLevels(config.m_mjpegQualityLevels, 10);
    CheckLevels(config.m_qualityLevels, 10);
    CheckLevels(config.m_cvbrQualityLevels, 100);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, reinterpret_cast<const char*>(data), size);

    CStreamConfig config(0, 0, -1, -1);
    RunParsers(config, reply);
    // Lists and limits left from the first pass must not break the bounds when the same reply is
    // applied again.
    RunParsers(config, reply); // a second reply sees the first one's state

    // Quality conversions stay on the camera range.
    if (config.m_qualityMax >= config.m_qualityMin && !config.m_mjpegQualityLevels)
    {
        for (int q = 1; q <= 10; ++q)
        {
            const std::string text = config.QualityToCameraText(q, kStandardMjpeg, config.m_qualityMin,
                                                                config.m_qualityMax);
            const long long n = std::strtoll(text.c_str(), nullptr, 10);
            // The lower bound is one below the minimum: for a range of 10 to 20, 9 to 20 passes.
            // Widening before the subtraction keeps the lowest possible minimum from overflowing.
            Check(n >= static_cast<long long>(config.m_qualityMin) - 1 && n <= config.m_qualityMax,
                  "camera quality within its range");
            const int back = config.QualityFromCameraText(text, kStandardMjpeg, config.m_qualityMin,
                                                          config.m_qualityMax);
            // Zero is accepted on the way back although the loop starts at 1, so this checks the
            // range and not that q itself returns.
            Check(back >= 0 && back <= 10, "host quality within its scale");
        }
    }

    // The host description reads back as written.
    TiXmlElement channel("Channel");
    config.WriteXml(&channel);
    TiXmlElement codec("Codec");
    config.WriteCapabilitiesXml(&codec, false);
    // Points into channel, which must stay alive while written is used below; null when no
    // settings were written.
    const TiXmlElement* written = channel.FirstChildElement("StreamSettings");
    if (written)
    {
        SS::StreamSettings copy("StreamSettings");
        Check(SS::StreamSettings::ReadXml(written, &copy), "written settings read back");
        TiXmlElement again("Channel");
        copy.WriteXml(&again);
        // Compares printed text, so a value lost, altered or reordered by reading shows up.
        Check(Print(*written) == Print(*again.FirstChildElement("StreamSettings")), "settings round trip");

        // A host change made of the description itself.
        std::string url;
        bool changed = false;
        config.BuildEncoderUpdate(written, kToken, config.m_current.width, config.m_current.height,
                                  config.m_current.framerate, config.m_current.standard, 5, url, changed);
        CheckParameters(url);
        std::string forced;
        // The width is one more than the current one, so this call cannot match the configuration
        // in every argument as the call above does.
        config.BuildEncoderUpdate(written, kToken, config.m_current.width + 1, config.m_current.height,
                                  config.m_current.framerate, config.m_current.standard, 5, forced, changed);
        CheckParameters(forced);
    }
    std::string plain;
    bool changed = false;
    // Without a settings element the builder must still cope, and whatever it adds must be well
    // formed.
    config.BuildEncoderUpdate(nullptr, kToken, 1, 1, 1, kStandardMjpeg, 9, plain, changed);
    CheckParameters(plain);
    return 0;
}
