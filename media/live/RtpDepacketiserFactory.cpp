/*
 * Picks the depacketiser for a subsession by its codec name. The names are compared exactly, so
 * codecName must be in upper case; an unmatched one falls through to CSimpleDepacketiser.
 */
#include "media/live/RtpDepacketiser.h"

#include "foundation/util/IntegerText.h"
#include "media/live/H264Depacketiser.h"
#include "media/live/H265Depacketiser.h"
#include "media/live/JpegDepacketiser.h"
#include "media/live/Mpeg4GenericDepacketiser.h"
#include "media/live/Mpeg4VisualDepacketiser.h"
#include "media/live/SimpleDepacketiser.h"

namespace transport
{

namespace
{
// sprop-max-don-diff above 0 (whole digits, six at most) means DONL/DOND
// fields are present.
bool HasDonFields(const std::map<std::string, std::string>& fmtp)
{
    // The lower bound of 1 makes a value of 0 come out as false, the same as a missing key.
    static const SIntegerRules kAboveZero{1, 999999, nullptr, false, false};
    auto it = fmtp.find("sprop-max-don-diff");
    long long diff = 0;
    return it != fmtp.end() && it->second.size() <= 6 && ReadInteger(it->second, kAboveZero, diff);
}
} // namespace

std::unique_ptr<IRtpDepacketiser> CreateRtpDepacketiser(const SRtpDepacketiserConfig& config)
{
    const std::string& codec = config.codecName;
    if (codec == "H264")
        return std::make_unique<CH264Depacketiser>();
    if (codec == "H265")
        return std::make_unique<CH265Depacketiser>(HasDonFields(config.fmtp));
    if (codec == "JPEG")
        return std::make_unique<CJpegDepacketiser>();
    if (codec == "MP4V-ES")
        return std::make_unique<CMpeg4VisualDepacketiser>();
    if (codec == "MPEG4-GENERIC")
    {
        SMpeg4GenericConfig c;
        const bool valid = c.FromFmtp(config.fmtp);
        // Bad parameters still give this type, which then rejects each payload, rather than
        // falling through to the last return as if the codec were unknown.
        return std::make_unique<CMpeg4GenericDepacketiser>(c, valid);
    }
    return std::make_unique<CSimpleDepacketiser>();
}

} // namespace transport
