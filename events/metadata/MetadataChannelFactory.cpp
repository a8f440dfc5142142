/*
 * Creates the metadata GET channel, choosing the process-wide executor when the caller gives none
 * and turning the inactivity flag into a number of seconds.
 */
#include "events/metadata/MetadataChannelFactory.h"

#include "foundation/sched/DelayedExecutor.h"

namespace
{
const int kInactivitySeconds = 120;
}

std::unique_ptr<ipcam::CMetadataHttpChannel> CreateMetadataHttpChannel(
    const std::string& url, ipcam::IHttpChannel* channel, const ipcam::HttpDataHandler& onData,
    ipcam::IChannelObserver* observer, bool inactivityCheck, int channelId, ipcam::IDelayedExecution* executor)
{
    // With the check off, the channel receives -1 in place of the limit.
    return std::unique_ptr<ipcam::CMetadataHttpChannel>(new ipcam::CMetadataHttpChannel(
        url, onData, ipcam::HttpSetupFunction(), channel, executor != nullptr ? executor : &ipcam::GetDelayedExecutor(),
        observer, inactivityCheck ? kInactivitySeconds : -1, channelId));
}
