#pragma once
// The process-wide map from RTSP client to the session that owns it. The
// RTSP client's reply handlers receive only the client; they find their
// session here. Used by the processing-loop thread only, so it has no lock.

#include <cstdint>
#include <map>

namespace transport
{
class TransportRTSPClient;
}
class TessalyRtspCommandHandler;

class ClientRegistry
{
public:
    typedef std::map<transport::TransportRTSPClient*, TessalyRtspCommandHandler*> Map;

    // Adds the pair unless the client is already there.
    static void Insert(transport::TransportRTSPClient* client, TessalyRtspCommandHandler* session);
    static void Erase(transport::TransportRTSPClient* client);
    // Erases every entry that names session (a session being destroyed).
    static void EraseSession(const TessalyRtspCommandHandler* session);
    // The session of client, or null.
    static TessalyRtspCommandHandler* Find(transport::TransportRTSPClient* client);
    // Erases the first entry whose session has these numbers; true when one was erased.
    static bool EraseFirstWithNumbers(uint32_t deviceNumber, uint32_t inputNumber, uint32_t contextNumber);
    static std::size_t Size();

private:
    static Map& Entries();
};
