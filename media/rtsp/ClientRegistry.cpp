/*
 * Holds plain pointers and owns neither side, so a session has to be taken out before it is
 * destroyed: EraseFirstWithNumbers reads through the stored pointers. The methods share one map,
 * reached through Entries.
 */
#include "media/rtsp/ClientRegistry.h"

#include "media/rtsp/TessalyRtspCommandHandler.h"

ClientRegistry::Map& ClientRegistry::Entries()
{
    static Map entries;
    return entries;
}

void ClientRegistry::Insert(transport::TransportRTSPClient* client, TessalyRtspCommandHandler* session)
{
    if (client != nullptr)
        Entries().insert(Map::value_type(client, session));
}

void ClientRegistry::Erase(transport::TransportRTSPClient* client)
{
    Entries().erase(client);
}

void ClientRegistry::EraseSession(const TessalyRtspCommandHandler* session)
{
    Map& entries = Entries();
    for (Map::iterator it = entries.begin(); it != entries.end();)
    {
        // The erase call returns the following entry; stepping on from the erased iterator would
        // be invalid.
        if (it->second == session)
            it = entries.erase(it);
        else
            ++it;
    }
}

TessalyRtspCommandHandler* ClientRegistry::Find(transport::TransportRTSPClient* client)
{
    Map& entries = Entries();
    Map::iterator it = entries.find(client);
    return it != entries.end() ? it->second : nullptr;
}

bool ClientRegistry::EraseFirstWithNumbers(uint32_t deviceNumber, uint32_t inputNumber, uint32_t contextNumber)
{
    Map& entries = Entries();
    // Entries are visited in key order, that is by client pointer, so the first match need not be
    // the oldest. Insert lets a null session in, hence the check.
    for (Map::iterator it = entries.begin(); it != entries.end(); ++it)
    {
        const TessalyRtspCommandHandler* s = it->second;
        if (s != nullptr && s->GetDeviceNumber() == deviceNumber && s->GetInputNumber() == inputNumber &&
            s->GetContextNumber() == contextNumber)
        {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t ClientRegistry::Size()
{
    return Entries().size();
}
