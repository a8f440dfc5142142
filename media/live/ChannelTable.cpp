/*
 * Maps interleaved channel numbers to shared subsession records and sets the receive buffers of
 * their UDP sockets.
 */
#include "media/live/ChannelTable.h"

#include <sys/socket.h>

namespace transport
{

void ApplyReceiveBufferSize(ChannelRecord& record, uint32_t bytes)
{
    record.m_receiveBufferSize = bytes;
    // Zero is recorded but leaves the sockets' current size alone.
    if (bytes == 0)
        return;
    int size = static_cast<int>(bytes > 0x4000000 ? 0x4000000 : bytes);
    if (record.m_rtpSocket >= 0)
        setsockopt(record.m_rtpSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (record.m_rtcpSocket >= 0)
        setsockopt(record.m_rtcpSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool ChannelTable::Register(const std::shared_ptr<ChannelRecord>& record)
{
    if (!record)
        return false;
    // Both numbers share ownership of one record, which stays alive until both entries are gone.
    m_channels[record->m_rtpChannel] = record;
    m_channels[record->m_rtcpChannel] = record;
    return true;
}

void ChannelTable::Unregister(const ChannelRecord& record)
{
    for (auto it = m_channels.begin(); it != m_channels.end();)
    {
        // Matches by address, not by channel number, so an entry since taken over by another
        // record survives.
        if (it->second.get() == &record)
            it = m_channels.erase(it);
        else
            ++it;
    }
}

const ChannelRecord* ChannelTable::Find(uint8_t channel, bool rtcp) const
{
    auto it = m_channels.find(channel);
    if (it == m_channels.end())
        return nullptr;
    const ChannelRecord* record = it->second.get();
    // A record lacking the receiver for this kind of frame counts as not found.
    if (rtcp ? record->m_rtcpInstance == nullptr : record->m_rtpSource == nullptr)
        return nullptr;
    return record;
}

}  // namespace transport
