#pragma once
// Makes the long-lived metadata GET of a primary stream context.

#include "foundation/http/IHttpChannel.h"
#include "foundation/http/MetadataChannel.h"

#include <memory>
#include <string>

namespace ipcam
{
class IChannelObserver;
class IDelayedExecution;
} // namespace ipcam

// The stream on channel (not owned), opened on the executor's next run;
// with the inactivity check a stream silent for 120 s is closed and
// reopened. channelId (1 HTTP, 2 HTTPS) is what the observer receives as the
// scheme. A null executor means the process-wide one. Never throws for a
// refused open task (the stream reports it to the observer).
std::unique_ptr<ipcam::CMetadataHttpChannel> CreateMetadataHttpChannel(
    const std::string& url, ipcam::IHttpChannel* channel, const ipcam::HttpDataHandler& onData,
    ipcam::IChannelObserver* observer, bool inactivityCheck, int channelId,
    ipcam::IDelayedExecution* executor = nullptr);
