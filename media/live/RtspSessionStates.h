#pragma once
// The numbers of the RTSP session states (the session object above this
// layer names them; the numbers are ours). Values 2 and 8 are not used.
//
//   0 Idle              construction, after a teardown has been finished
//   1 TransportWaiting  the transport reported status 0 (kConnectionWaiting)
//   3 TransportReady    the transport reported status 2 (kConnectionEstablished)
//   4 OptionsSent       OPTIONS sent, or the client's pending requests sent
//   5 DescribeSent      DESCRIBE sent
//   6 SetupSent         a SETUP sent
//   7 Playing           PLAY sent
//   9 TornDown          a TEARDOWN answered or forced

#include <cstdint>

namespace transport
{

enum ERtspSessionStateNumber : uint32_t
{
    kSessionIdle = 0,
    kSessionTransportWaiting = 1,
    kSessionTransportReady = 3,
    kSessionOptionsSent = 4,
    kSessionDescribeSent = 5,
    kSessionSetupSent = 6,
    kSessionPlaying = 7,
    kSessionTornDown = 9,
};

}  // namespace transport
