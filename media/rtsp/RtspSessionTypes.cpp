/*
 * Gives session states a printable name and builds error records whose text fits a log line.
 * ReportError passes its outside text through CleanPeerText; the pointer form bounds how much is
 * read and hands over to the string form, which replaces control characters and cuts. No state is
 * kept between calls.
 */
#include "media/rtsp/RtspSessionTypes.h"

#include <cstring>

const char* RtspSessionStateName(uint32_t state)
{
    switch (state)
    {
    case static_cast<uint32_t>(ERtspSessionState::Idle):
        return "Idle";
    case static_cast<uint32_t>(ERtspSessionState::TransportWaiting):
        return "TransportWaiting";
    case static_cast<uint32_t>(ERtspSessionState::TransportReady):
        return "TransportReady";
    case static_cast<uint32_t>(ERtspSessionState::OptionsSent):
        return "OptionsSent";
    case static_cast<uint32_t>(ERtspSessionState::DescribeSent):
        return "DescribeSent";
    case static_cast<uint32_t>(ERtspSessionState::SetupSent):
        return "SetupSent";
    case static_cast<uint32_t>(ERtspSessionState::Playing):
        return "Playing";
    case static_cast<uint32_t>(ERtspSessionState::TornDown):
        return "TornDown";
    default:
        return "Unknown";
    }
}

std::string CleanPeerText(const char* text, std::size_t max)
{
    if (text == nullptr)
        return std::string();
    // strnlen looks at max + 1 bytes at most, so an overlong text is not scanned or copied whole;
    // the string form makes the cut.
    return CleanPeerText(std::string(text, strnlen(text, max + 1)), max);
}

std::string CleanPeerText(const std::string& text, std::size_t max)
{
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    for (char ch : text)
    {
        if (out.size() >= max)
            break;
        const unsigned char c = static_cast<unsigned char>(ch);
        // The unsigned value matters: with a signed char, UTF-8 bytes from 0x80 up would compare
        // below 0x20 and turn into blanks.
        out.push_back(c < 0x20 || c == 0x7f ? ' ' : ch);
    }
    // Trailing blanks (a CR LF turned into blanks) carry nothing.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void ReportError(SRtspErrorRecord& record, int code, const char* where, const char* text)
{
    const std::string place = where != nullptr ? where : "";
    const std::string clean = CleanPeerText(text);
    // Null, empty and all-blank text end up here alike: code 454 at "RTSP SETUP" gives "RTSP SETUP
    // error code 454".
    if (clean.empty())
        record.text = place + " error code " + std::to_string(code);
    else
        record.text = place + ": " + clean;
    record.code = code;
}
