#pragma once
// Numbers and small records of the RTSP session: its states, its error
// record, the keep-alive methods and the error sink the stream context
// implements.

#include <cstdint>
#include <string>

#include "media/live/RtspSessionStates.h"

// The state of one RTSP conversation (numbers of the RTSP/RTP layer).
enum class ERtspSessionState : uint32_t
{
    Idle = transport::kSessionIdle,
    TransportWaiting = transport::kSessionTransportWaiting,
    TransportReady = transport::kSessionTransportReady,
    OptionsSent = transport::kSessionOptionsSent,
    DescribeSent = transport::kSessionDescribeSent,
    SetupSent = transport::kSessionSetupSent,
    Playing = transport::kSessionPlaying,
    TornDown = transport::kSessionTornDown,
};

const char* RtspSessionStateName(uint32_t state);

enum class EKeepAliveMethod : uint32_t
{
    Unmatched = 0,
    Auto = 1,
    GetParameter = 2,
    SetParameter = 3,
    Options = 4,
    None = 5,
};

// The last error or notice of a session. The stream context takes it (reads
// and clears it) after each Perform.
struct SRtspErrorRecord
{
    int32_t code = 0;
    std::string text;
};

// Notices, not errors: the stream context does not report them.
enum ERtspNoticeCode : int32_t
{
    RtspNoticeReserved = 2001,
    RtspNoticeVideoBuffer = 2002,
    RtspNoticeBufferIncreased = 2003,
    RtspNoticeEmptyFrame = 2004,
};

// Longest text from the camera (reason phrase, error text) kept in an error
// record; longer texts are cut.
constexpr std::size_t kRtspPeerTextMax = 200;

// Outside text made fit for a log line: control characters become blanks
// and the text is cut to at most max characters.
std::string CleanPeerText(const char* text, std::size_t max = kRtspPeerTextMax);
std::string CleanPeerText(const std::string& text, std::size_t max = kRtspPeerTextMax);

// Writes "where: text" (or "where error code N" without text) into record.
// text is outside text: it is cleaned first.
void ReportError(SRtspErrorRecord& record, int code, const char* where, const char* text);

namespace ipcam
{

// Where a session reports transport errors and its transport choice.
class IErrorStatus
{
public:
    virtual ~IErrorStatus() = default;
    virtual void OnError(int code, const std::string& text) = 0;
    virtual void OnTransportSelected(uint32_t deviceNumber, uint32_t transportType) = 0;
};

}  // namespace ipcam
