#pragma once
// The records exchanged with the host across the module boundary, and the
// address word. This one header is shared by the module and by every host
// program (the test host included); it depends on nothing else.
//
// Every multi-byte field is a little-endian word. On the 32-bit target the
// layout is fixed byte for byte (asserted below). On a 64-bit build the same
// records carry native 64-bit pointers, so fields after a pointer move; the
// offsets that still hold there are asserted too. Hosts must always check
// m_size against kHostRecordSize and m_version against kHostRecordVersion.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Identity of this module on the host and the address word.

// Plug-in identifier; bits 16-23 are the plug-in byte of every address word.
constexpr uint32_t kHostPluginId = 0x460000u;
constexpr uint32_t kHostPluginByte = (kHostPluginId >> 16) & 0xFFu; // 0x46

// Address word (source of media records, destination of Write):
//   bits 28-31 stream (context) number, media records only
//   bits 16-23 plug-in byte
//   bits  8-15 device number (1..255)
//   bits  0-7  sub-address: input number for video, input + 16 for audio
//              from the camera, input + 17 for data written to the camera
constexpr uint32_t kHostAddressPluginMask = 0x00FF0000u;
constexpr uint32_t kHostAddressDeviceMask = 0x0000FF00u;
constexpr uint32_t kHostAddressSubMask = 0x000000FFu;
constexpr uint32_t kHostAddressStreamMask = 0xF0000000u;
constexpr uint32_t kHostAudioInOffset = 16;  // sub-address of camera audio
constexpr uint32_t kHostAudioOutOffset = 17; // sub-address of host audio
constexpr uint32_t kHostMaxDeviceNumber = 255;

constexpr uint32_t MakeHostAddress(uint32_t device, uint32_t subAddress, uint32_t stream = 0)
{
    return ((stream & 0xFu) << 28) | (kHostPluginByte << 16) | ((device & 0xFFu) << 8) |
           (subAddress & 0xFFu);
}
constexpr uint32_t HostAddressStream(uint32_t address) { return (address >> 28) & 0xFu; }
constexpr uint32_t HostAddressPluginByte(uint32_t address) { return (address >> 16) & 0xFFu; }
constexpr uint32_t HostAddressDevice(uint32_t address) { return (address >> 8) & 0xFFu; }
constexpr uint32_t HostAddressSubAddress(uint32_t address) { return address & 0xFFu; }

// ---------------------------------------------------------------------------
// Commands and format words of SHostRecord.

enum EHostCommand : uint32_t
{
    HostCommandVideoFrame = 1,
    HostCommandAudioFrame = 2,
    HostCommandEventDocument = 4,
    HostCommandLogText = 64,
    HostCommandDescriptionDocument = 256,
    HostCommandBufferConsumed = 512
};

constexpr uint32_t kHostFormatMedia = 0x1000000u; // OR host codec bits
constexpr uint32_t kHostFormatXml = 0x1000010u;
constexpr uint32_t kHostFormatLogText = 0x1000002u;
constexpr uint32_t kHostFormatNone = 0;

constexpr uint32_t kHostRecordVersion = 1;
constexpr uint32_t kHostPayloadSize = 152;
constexpr uint32_t kHostPayloadVersion = 1;
constexpr uint32_t kHostExtraDataMax = 128;

// ---------------------------------------------------------------------------
// SHostRecord: the record handed to the host callback. Built on the caller's
// stack; everything it points to is valid only during the callback.

// Payload of commands 1 (video) and 2 (audio). Frame type, flags and extra
// data are used by video only and stay zero for audio.
struct SHostMediaPayload
{
    uint32_t m_payloadSize;    // 152
    uint32_t m_payloadVersion; // 1
    uint32_t m_reserved;       // 0
    uint32_t m_seconds;        // low 32 bits of the seconds since 1970
    uint16_t m_milliseconds;   // 0..999
    uint8_t m_frameType;       // EFrameType
    uint8_t m_frameFlags;
    uint32_t m_extraLength;    // at most kHostExtraDataMax
    uint8_t m_extraData[kHostExtraDataMax];
};

// Payload of command 64 (log text).
struct SHostLogPayload
{
    uint32_t m_reserved0;
    uint32_t m_reserved1;
    int32_t m_level; // LogLevel
    uint8_t m_reserved[kHostPayloadSize - 12];
};

union UHostPayload
{
    SHostMediaPayload m_media;
    SHostLogPayload m_log;
    uint8_t m_raw[kHostPayloadSize];
};

struct SHostRecord
{
    uint32_t m_size;    // sizeof(SHostRecord): 184 on the 32-bit target
    uint32_t m_version; // 1
    uint32_t m_length;  // data length in bytes
    const void* m_data;
    uint32_t m_source;  // address word
    uint32_t m_zero;    // always 0
    uint32_t m_command; // EHostCommand
    uint32_t m_format;  // format word
    UHostPayload m_payload;
};

constexpr uint32_t kHostRecordSize = static_cast<uint32_t>(sizeof(SHostRecord));

// The host's callback; the module always passes 0 as the second argument.
extern "C" typedef void (*HostCallback)(SHostRecord* record, int reserved);

// ---------------------------------------------------------------------------
// Records handed in by the host.

// Handed to Load; only the callback is read.
struct SHostInfo
{
    uint32_t m_reserved[3];
    HostCallback m_callback;
};

// Handed to Load; the module fills the listed fields and leaves the rest.
struct SPluginInfo
{
    uint32_t m_reserved0[2];
    uint32_t m_pluginId;   // 0x460000
    uint32_t m_loadWord3;
    uint32_t m_loadWord4;
    uint32_t m_loadWord5;  // always 0x2000010
    uint32_t m_loadWord6;
    uint8_t m_reserved28[26];
    uint16_t m_word54;     // always 257
};

constexpr uint32_t kPluginInfoWord5 = 0x2000010u;
constexpr uint16_t kPluginInfoWord54 = 257;

// Write: data for a device, or a write document.
struct SWriteRequest
{
    uint32_t m_reserved[4];
    uint32_t m_length;
    const void* m_data;
    uint32_t m_address; // destination address word
};

struct SWriteResult
{
    uint32_t m_reserved[5];
    uint32_t m_accepted; // set to 1 when the request was queued
};

// IOCTL: a configuration document (request code 2).
constexpr uint32_t kIoctlConfigurationDocument = 2;

struct SIoctlRequest
{
    uint32_t m_reserved0[2];
    uint32_t m_code;
    uint32_t m_reserved12[2];
    uint32_t m_length;
    const void* m_data;
};

struct SIoctlResult
{
    uint32_t m_reserved[4];
    uint32_t m_accepted; // set to 1 when the request was queued
};

// ---------------------------------------------------------------------------
// The seven entry points, as a host resolves them with dlsym.
extern "C"
{
    typedef int (*HostLoadFunction)(SHostInfo* info, SPluginInfo* plugin);
    typedef int (*HostUnloadFunction)();
    typedef int (*HostOpenFunction)();
    typedef int (*HostCloseFunction)();
    typedef int (*HostReadFunction)();
    typedef int (*HostWriteFunction)(SWriteRequest* request, SWriteResult* result);
    typedef int (*HostIoctlFunction)(SIoctlRequest* request, SIoctlResult* result);
}

// ---------------------------------------------------------------------------
// Layout checks. Offsets without a pointer before them hold everywhere.

static_assert(offsetof(SHostRecord, m_size) == 0, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_version) == 4, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_length) == 8, "SHostRecord layout");
static_assert(sizeof(UHostPayload) == kHostPayloadSize, "payload size");
static_assert(sizeof(SHostMediaPayload) == kHostPayloadSize, "media payload size");
static_assert(sizeof(SHostLogPayload) == kHostPayloadSize, "log payload size");
static_assert(offsetof(SHostMediaPayload, m_payloadSize) == 0, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_payloadVersion) == 4, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_reserved) == 8, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_seconds) == 12, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_milliseconds) == 16, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_frameType) == 18, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_frameFlags) == 19, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_extraLength) == 20, "media payload layout");
static_assert(offsetof(SHostMediaPayload, m_extraData) == 24, "media payload layout");
static_assert(offsetof(SHostLogPayload, m_level) == 8, "log payload layout");
static_assert(offsetof(SHostRecord, m_payload) + sizeof(UHostPayload) == sizeof(SHostRecord),
              "payload ends the record");
static_assert(offsetof(SHostRecord, m_source) == offsetof(SHostRecord, m_data) + sizeof(void*),
              "SHostRecord layout");

static_assert(offsetof(SPluginInfo, m_pluginId) == 8, "SPluginInfo layout");
static_assert(offsetof(SPluginInfo, m_loadWord3) == 12, "SPluginInfo layout");
static_assert(offsetof(SPluginInfo, m_loadWord4) == 16, "SPluginInfo layout");
static_assert(offsetof(SPluginInfo, m_loadWord5) == 20, "SPluginInfo layout");
static_assert(offsetof(SPluginInfo, m_loadWord6) == 24, "SPluginInfo layout");
static_assert(offsetof(SPluginInfo, m_word54) == 54, "SPluginInfo layout");
static_assert(sizeof(SPluginInfo) == 56, "SPluginInfo layout");

static_assert(offsetof(SWriteRequest, m_length) == 16, "SWriteRequest layout");
static_assert(offsetof(SWriteResult, m_accepted) == 20, "SWriteResult layout");
static_assert(offsetof(SIoctlRequest, m_code) == 8, "SIoctlRequest layout");
static_assert(offsetof(SIoctlRequest, m_length) == 20, "SIoctlRequest layout");
static_assert(offsetof(SIoctlRequest, m_data) == 24, "SIoctlRequest layout");
static_assert(offsetof(SIoctlResult, m_accepted) == 16, "SIoctlResult layout");

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target: byte for byte as the host expects.
static_assert(sizeof(SHostRecord) == 184, "SHostRecord is 184 bytes");
static_assert(offsetof(SHostRecord, m_data) == 12, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_source) == 16, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_zero) == 20, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_command) == 24, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_format) == 28, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_payload) == 32, "SHostRecord layout");
static_assert(offsetof(SHostInfo, m_callback) == 12, "SHostInfo layout");
static_assert(offsetof(SWriteRequest, m_data) == 20, "SWriteRequest layout");
static_assert(offsetof(SWriteRequest, m_address) == 24, "SWriteRequest layout");
static_assert(sizeof(SWriteRequest) == 28, "SWriteRequest layout");
static_assert(sizeof(SWriteResult) == 24, "SWriteResult layout");
static_assert(sizeof(SIoctlRequest) == 28, "SIoctlRequest layout");
static_assert(sizeof(SIoctlResult) == 20, "SIoctlResult layout");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// 64-bit builds: native pointers, aligned to 8.
static_assert(sizeof(SHostRecord) == 192, "SHostRecord with 64-bit pointer");
static_assert(offsetof(SHostRecord, m_data) == 16, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_source) == 24, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_zero) == 28, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_command) == 32, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_format) == 36, "SHostRecord layout");
static_assert(offsetof(SHostRecord, m_payload) == 40, "SHostRecord layout");
static_assert(offsetof(SHostInfo, m_callback) == 16, "SHostInfo layout");
static_assert(offsetof(SWriteRequest, m_data) == 24, "SWriteRequest layout");
static_assert(offsetof(SWriteRequest, m_address) == 32, "SWriteRequest layout");
static_assert(sizeof(SIoctlRequest) == 32, "SIoctlRequest layout");
#else
#error "unsupported pointer width"
#endif
