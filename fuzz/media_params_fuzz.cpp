// The SDP's media parameters: Base64 text, the parameter-set attributes
// (sprop-parameter-sets, sprop-vps/sps/pps), the MPEG4-GENERIC format
// parameters and the depacketiser the factory makes from a codec name and
// its format parameters, fed the payloads that follow.
//
// Input: line 1 is a codec selector character and "key=value;..." format
// parameters; line 2 is Base64 / parameter-set text; the rest are payload
// records as the depacketiser targets take them (depacketiser_fuzz_harness.h).
//
// Invariants: decoded Base64 is at most three quarters of the text and
// encodes back to text that decodes to the same bytes; the trimmed result is
// the untrimmed one without its trailing zeros; the parameter-set splitter
// gives one record per comma-separated piece (each the piece decoded) within
// its bounds, or nothing for an over-long text; MPEG4-GENERIC field sizes
// are at most 32 bits when the parameters are accepted; every depacketiser
// the factory makes keeps the depacketiser invariants.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "depacketiser_fuzz_harness.h"
#include "foundation/util/StringUtil.h"
#include "media/live/Base64.h"
#include "media/live/JpegDepacketiser.h"
#include "media/live/Mpeg4GenericDepacketiser.h"
#include "media/live/RtpDepacketiser.h"
#include "media/live/SPropParameterSets.h"

namespace
{

using fuzzsupport::Check;

std::string Encode(const std::vector<uint8_t>& in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3)
    {
        const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (i + 1 < in.size() ? in[i + 1] << 8 : 0) |
                           (i + 2 < in.size() ? in[i + 2] : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

// "key=value;key=value" as the SDP reader splits an fmtp line.
std::map<std::string, std::string> ParseParams(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::size_t from = 0;
    while (from <= text.size())
    {
        std::size_t end = text.find(';', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(from, end - from);
        const std::size_t eq = item.find('=');
        const std::string key = ToLowerAscii(item.substr(0, eq));
        if (!key.empty())
            out[key] = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        from = end + 1;
    }
    return out;
}

void CheckBase64(const std::string& text)
{
    std::vector<uint8_t> raw;
    const bool ok = base64Decode(text.data(), text.size(), raw, false);
    std::vector<uint8_t> trimmed;
    Check(base64Decode(text.data(), text.size(), trimmed, true) == ok, "trimming changes acceptance");
    if (!ok)
    {
        Check(raw.empty() && trimmed.empty(), "refused text with a result");
        return;
    }
    Check(raw.size() <= text.size() / 4 * 3 + 2, "more bytes than the text holds");
    std::vector<uint8_t> expected = raw;
    while (!expected.empty() && expected.back() == 0)
        expected.pop_back();
    Check(trimmed == expected, "trimmed result is not the result without trailing zeros");
    std::vector<uint8_t> again;
    Check(base64Decode(Encode(raw).c_str(), Encode(raw).size(), again, false) && again == raw,
          "decoded bytes do not encode back");
}

void CheckSProp(const std::string& text)
{
    std::vector<SPropRecord> records;
    const bool ok = parseSPropParameterSets(text.data(), text.size(), records);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from <= text.size())
    {
        std::size_t end = text.find(',', from);
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    if (text.size() > kSPropTextMax || pieces.size() > kSPropRecordsMax)
    {
        Check(!ok && records.empty(), "over-long parameter sets accepted");
        return;
    }
    Check(ok && records.size() == pieces.size(), "one record per piece");
    for (std::size_t i = 0; i < pieces.size(); ++i)
        Check(records[i].bytes == base64Decode(pieces[i], true), "record is not its piece decoded");
}

const char* const kCodecs[] = {"H264", "H265", "JPEG", "MP4V-ES", "MPEG4-GENERIC", "PCMU", "L16", "G726-32", "X"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t first = text.find('\n');
    const std::string line1 = text.substr(0, first);
    const std::size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    const std::string line2 =
        first == std::string::npos ? std::string() : text.substr(first + 1, second == std::string::npos
                                                                                  ? std::string::npos
                                                                                  : second - first - 1);
    CheckBase64(line2);
    CheckSProp(line2);

    transport::SRtpDepacketiserConfig config;
    config.codecName = kCodecs[(line1.empty() ? 0 : static_cast<unsigned char>(line1[0])) %
                               (sizeof kCodecs / sizeof kCodecs[0])];
    config.fmtp = ParseParams(line1.size() > 1 ? line1.substr(1) : std::string());
    transport::SMpeg4GenericConfig generic;
    if (generic.FromFmtp(config.fmtp))
        Check(generic.sizeLength <= 32 && generic.indexLength <= 32 && generic.indexDeltaLength <= 32 &&
                  generic.ctsDeltaLength <= 32 && generic.dtsDeltaLength <= 32 &&
                  generic.streamStateIndication <= 32 && generic.auxiliaryDataSizeLength <= 32 &&
                  generic.constantSize <= transport::kMpeg4GenericMaxAuBytes,
              "MPEG4-GENERIC field sizes");

    std::unique_ptr<transport::IRtpDepacketiser> depacketiser = transport::CreateRtpDepacketiser(config);
    Check(depacketiser != nullptr, "no depacketiser");
    if (second != std::string::npos)
    {
        // JPEG rebuilds its headers for every image.
        const uint64_t extra = config.codecName == std::string("JPEG") ? transport::kJpegHeaderMaxBytes : 0;
        fuzzsupport::RunDepacketiser(*depacketiser, data + second + 1, size - second - 1, extra);
    }
    return 0;
}
