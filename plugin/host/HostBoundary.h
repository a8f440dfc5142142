#pragma once
// The module's side of the host boundary: the kept host callback, the log
// sink that turns LogMessage lines into host records, the media, document
// and buffer-consumed senders, and the admission of Write and IOCTL requests
// into the manager's message queue.

#include "foundation/pt/MsgQueue.h"
#include "foundation/util/Log.h"
#include "plugin/host/HostRecords.h"

#include <atomic>
#include <cstdint>
#include <string>

class TiXmlDocument;

// ---------------------------------------------------------------------------
// Host callback.

// Keeps the callback (null forgets it). Safe against concurrent senders.
void SetHostCallback(HostCallback callback);
HostCallback GetHostCallback();

// Hands the record to the host callback, with 0 as the second argument;
// does nothing without a callback.
void CallHost(SHostRecord& record);

// A record with size, version, command, format and source filled in and
// everything else zero.
SHostRecord MakeHostRecord(uint32_t command, uint32_t format, uint32_t source);

// The log sink that sends every LogMessage line to the host as command 64
// (text plus NUL, level at payload offset 40, source the plug-in identifier).
class CHostLogSink : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t length) override;
};

// Installs the one CHostLogSink as the process's log sink.
void InstallHostLogSink();

// ---------------------------------------------------------------------------
// Senders.

// Builds and sends a media record (command 1 or 2). Frame type, flags and
// extra data are written for command 1 only; extra data is capped at 128
// bytes.
void SendMediaFrame(uint32_t command, const void* data, uint32_t length, uint32_t source,
                    int64_t seconds, uint16_t milliseconds, uint32_t hostCodecBits,
                    uint8_t frameType, uint8_t flags, uint32_t extraLength, const void* extraData);
void SendVideoFrame(const void* data, uint32_t length, uint32_t source, int64_t seconds,
                    uint16_t milliseconds, uint32_t hostCodecBits, uint8_t frameType,
                    uint8_t flags, uint32_t extraLength, const void* extraData);
void SendAudioFrame(const void* data, uint32_t length, uint32_t source, int64_t seconds,
                    uint16_t milliseconds, uint32_t hostCodecBits);

// Prints the document without indentation or line breaks and sends it with
// command (4 event document, 256 description document), format 0x1000010,
// length without a terminating NUL.
void SendXmlDocument(const TiXmlDocument& document, uint32_t command);
// The same for a document already printed that way.
void SendXmlText(const std::string& text, uint32_t command);

// Gives a host buffer back: command 512, format 0, length 0.
void SendBufferConsumed(const void* data);

// ---------------------------------------------------------------------------
// Queued host requests.

enum EMsgId
{
    MsgConfiguration = 1, // IOCTL configuration document
    MsgWriteData = 2,     // Write: a write document or data for a device
    MsgWriteData3 = 3,    // handled like 2; nothing posts it
    MsgSendDevices = 4    // send the description; nothing posts it
};

// A host request carried from a host thread to the loop. The data is the
// host's buffer: neither copied nor owned, given back only through the
// buffer-consumed record.
class Msg : public pt::message
{
public:
    Msg(int id, const void* data, uint32_t length, uint32_t address)
        : pt::message(id, 0), m_data(data), m_length(length), m_address(address)
    {
    }
    const void* m_data;
    uint32_t m_length;
    uint32_t m_address;
};

// More waiting messages than this after a post log the one-time stall
// warning.
constexpr std::size_t kStallWarningThreshold = 4000;

// Write admission: queues write data on queue (null: no manager) and sets
// the result word when accepted. Returns 0.
int AdmitWrite(pt::msgqueue* queue, const SWriteRequest* request, SWriteResult* result);
// IOCTL admission: queues a configuration document (request code 2).
int AdmitIoctl(pt::msgqueue* queue, const SIoctlRequest* request, SIoctlResult* result);

// Whether the one-time stall warning may still be logged (process-wide).
bool IsStallWarningAllowed();
// Test seam: allows the warning again.
void ResetStallWarningForTest();
