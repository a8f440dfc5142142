/*
 * Turns the module's output into host records and passes them synchronously to one process-wide
 * callback, and turns host requests into messages for the loop. Senders start from a zeroed
 * record, fill in the fields their command uses and finish in CallHost. Records only point at
 * their data, so those bytes must stay valid until the callback returns. The admission functions
 * check a request, post a message that refers to the host's buffer, and check the queue length for
 * the one-time stall warning.
 */
#include "plugin/host/HostBoundary.h"
#include "plugin/host/XmlWriter.h"

#include <tinyxml.h>

#include <cstring>
#include <string>

namespace
{
std::atomic<HostCallback> g_hostCallback{nullptr};
// One warning per process; shared by Write and IOCTL.
std::atomic<bool> g_stallWarningAllowed{true};
CHostLogSink g_hostLogSink;

void NoteQueueLength(std::size_t waiting)
{
    // The length is tested first, so a short queue does not use up the warning: 4000 waiting
    // messages stay silent and 4001 trigger it. The exchange lets just one of several concurrent
    // callers log.
    if (waiting > kStallWarningThreshold && g_stallWarningAllowed.exchange(false))
        LogMessage(LogSevere, "The plug-in appears to have stalled.");
}
} // namespace

// Does not wait for calls in progress: a sender that has already loaded the old pointer still
// calls it.
void SetHostCallback(HostCallback callback)
{
    g_hostCallback.store(callback);
}

HostCallback GetHostCallback()
{
    return g_hostCallback.load();
}

void CallHost(SHostRecord& record)
{
    // Loaded once, so the null test and the call use the same pointer even if SetHostCallback runs
    // in between.
    HostCallback callback = g_hostCallback.load();
    if (callback != nullptr)
        callback(&record, 0);
}

SHostRecord MakeHostRecord(uint32_t command, uint32_t format, uint32_t source)
{
    SHostRecord record;
    // Clears the payload too, so fields a sender leaves alone reach the host as zero.
    std::memset(&record, 0, sizeof(record));
    record.m_size = kHostRecordSize;
    record.m_version = kHostRecordVersion;
    record.m_source = source;
    record.m_command = command;
    record.m_format = format;
    return record;
}

void CHostLogSink::WriteLog(int level, const char* text, std::size_t length)
{
    char buffer[kLogTextMax + 1];
    if (text == nullptr)
        length = 0;
    // Longer lines are cut so that the text and its NUL fit the buffer; this must come before the
    // copy.
    if (length > kLogTextMax)
        length = kLogTextMax;
    if (length > 0)
        std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    SHostRecord record = MakeHostRecord(HostCommandLogText, kHostFormatLogText, kHostPluginId);
    record.m_data = buffer;
    // The length counts the NUL, unlike that of XML records: a 5-character line is sent as 6, and
    // a null text as 1. The buffer is on the stack and ends with this call.
    record.m_length = static_cast<uint32_t>(length + 1);
    record.m_payload.m_log.m_level = level;
    CallHost(record);
}

void InstallHostLogSink()
{
    SetLogSink(&g_hostLogSink);
}

void SendMediaFrame(uint32_t command, const void* data, uint32_t length, uint32_t source,
                    int64_t seconds, uint16_t milliseconds, uint32_t hostCodecBits,
                    uint8_t frameType, uint8_t flags, uint32_t extraLength, const void* extraData)
{
    // The codec bits are merged into the format word, so they must not overlap the bits of
    // kHostFormatMedia.
    SHostRecord record = MakeHostRecord(command, kHostFormatMedia | hostCodecBits, source);
    record.m_data = data;
    record.m_length = length;
    SHostMediaPayload& media = record.m_payload.m_media;
    media.m_payloadSize = kHostPayloadSize;
    media.m_payloadVersion = kHostPayloadVersion;
    media.m_seconds = static_cast<uint32_t>(static_cast<uint64_t>(seconds) & 0xFFFFFFFFu);
    media.m_milliseconds = milliseconds;
    // For other commands the frame type, flags and extra data keep the zeros from MakeHostRecord,
    // whatever was passed in.
    if (command == HostCommandVideoFrame)
    {
        media.m_frameType = frameType;
        media.m_frameFlags = flags;
        // The stored length always equals the bytes copied: 200 bytes are cut to 128, and a null
        // pointer gives 0 whatever its length says.
        uint32_t extra = extraLength > kHostExtraDataMax ? kHostExtraDataMax : extraLength;
        if (extraData == nullptr)
            extra = 0;
        media.m_extraLength = extra;
        if (extra > 0)
            std::memcpy(media.m_extraData, extraData, extra);
    }
    CallHost(record);
}

void SendVideoFrame(const void* data, uint32_t length, uint32_t source, int64_t seconds,
                    uint16_t milliseconds, uint32_t hostCodecBits, uint8_t frameType,
                    uint8_t flags, uint32_t extraLength, const void* extraData)
{
    SendMediaFrame(HostCommandVideoFrame, data, length, source, seconds, milliseconds,
                   hostCodecBits, frameType, flags, extraLength, extraData);
}

void SendAudioFrame(const void* data, uint32_t length, uint32_t source, int64_t seconds,
                    uint16_t milliseconds, uint32_t hostCodecBits)
{
    SendMediaFrame(HostCommandAudioFrame, data, length, source, seconds, milliseconds,
                   hostCodecBits, 0, 0, 0, nullptr);
}

void SendXmlDocument(const TiXmlDocument& document, uint32_t command)
{
    // The printed text is a temporary that lives until this statement ends, which covers the
    // synchronous send.
    SendXmlText(PrintXml(document), command); // stream form: no indentation, no line breaks
}

void SendXmlText(const std::string& text, uint32_t command)
{
    SHostRecord record = MakeHostRecord(command, kHostFormatXml, kHostPluginId);
    record.m_data = text.c_str();
    record.m_length = static_cast<uint32_t>(text.size());
    CallHost(record);
}

void SendBufferConsumed(const void* data)
{
    SHostRecord record = MakeHostRecord(HostCommandBufferConsumed, kHostFormatNone, kHostPluginId);
    // The pointer tells the host which buffer is meant; with length 0 there is no content to read.
    record.m_data = data;
    record.m_length = 0;
    CallHost(record);
}

// The return value is 0 on every path, so acceptance shows only in m_accepted. A refusal leaves
// that field untouched, so the caller must clear it beforehand.
int AdmitWrite(pt::msgqueue* queue, const SWriteRequest* request, SWriteResult* result)
{
    if (request == nullptr || result == nullptr)
        return 0;
    const uint32_t address = request->m_address;
    if (address == kHostPluginId)
        return 0;
    if (HostAddressDevice(address) != 0 && (address & kHostAddressPluginMask) != kHostPluginId)
        return 0; // another plug-in's device
    if (request->m_length == 0 || request->m_data == nullptr || queue == nullptr)
        return 0;
    // The message refers to the host's buffer without copying it, so an accepted buffer must stay
    // valid until SendBufferConsumed gives it back.
    std::unique_ptr<Msg> msg(new Msg(MsgWriteData, request->m_data, request->m_length, address));
    NoteQueueLength(queue->Post(std::move(msg)));
    result->m_accepted = 1;
    return 0;
}

int AdmitIoctl(pt::msgqueue* queue, const SIoctlRequest* request, SIoctlResult* result)
{
    if (request == nullptr || result == nullptr || queue == nullptr)
        return 0;
    // Other request codes and empty requests are refused without posting, and m_accepted stays as
    // the caller set it.
    if (request->m_length == 0 || request->m_data == nullptr ||
        request->m_code != kIoctlConfigurationDocument)
        return 0;
    // A configuration document is not meant for one device, so the address is 0.
    std::unique_ptr<Msg> msg(new Msg(MsgConfiguration, request->m_data, request->m_length, 0));
    NoteQueueLength(queue->Post(std::move(msg)));
    result->m_accepted = 1;
    return 0;
}

bool IsStallWarningAllowed()
{
    // Only reads the flag, so asking does not use up the warning.
    return g_stallWarningAllowed.load();
}

void ResetStallWarningForTest()
{
    g_stallWarningAllowed.store(true);
}
