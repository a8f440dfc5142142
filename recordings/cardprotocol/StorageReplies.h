#pragma once
// The camera-card replies of the storage protocol: plain text lines ending in
// CR LF, cut into tokens at separator characters. The record group (the
// recording settings per sensor), the storage explain (commands and
// parameter formats), the card status (DevStatus) and the recording list
// (Read).
//
// Free functions without state. A malformed reply throws
// std::invalid_argument with a fixed text (std::out_of_range where a number
// conversion fails); nothing here logs. A reply body may carry a terminating
// NUL: everything from the first NUL on is not part of the reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcam
{
enum class DiskMountStatus : uint32_t
{
    NotMounted = 0,
    Mounted = 1
};
} // namespace ipcam

namespace kalo3
{

// The recording settings of one sensor ("Record.*").
struct SStorageRecordSettings
{
    SStorageRecordSettings() {}
    SStorageRecordSettings(uint8_t enabled, uint8_t streamId, uint16_t preDuration, uint16_t postDuration)
        : m_enabled(enabled), m_streamId(streamId), m_preDuration(preDuration), m_postDuration(postDuration)
    {
    }
    uint8_t m_enabled = 0;
    uint8_t m_streamId = 0;
    uint16_t m_preDuration = 0;
    uint16_t m_postDuration = 0;
};

// The parameter formats the storage explain announces.
struct SStorageSupportParams
{
    std::string m_name;
    std::string m_startTime;
    std::string m_endTime;
    std::vector<std::string> m_type;
    std::vector<std::string> m_transport;
    std::vector<std::string> m_protocol;
};

struct SStorageSupport
{
    SStorageSupport() {}
    SStorageSupport(const std::vector<std::string>& commands, const SStorageSupportParams& params)
        : m_commands(commands), m_params(params)
    {
    }
    std::vector<std::string> m_commands;
    SStorageSupportParams m_params;
};

struct SStorageCardParams
{
    SStorageCardParams() {}
    SStorageCardParams(const std::string& disk, const std::string& fileType, uint64_t totalSize,
                       uint64_t freeSpace, ipcam::DiskMountStatus status)
        : m_disk(disk), m_fileType(fileType), m_totalSize(totalSize), m_freeSpace(freeSpace), m_status(status)
    {
    }
    std::string m_disk;
    std::string m_fileType;
    uint64_t m_totalSize = 0;
    uint64_t m_freeSpace = 0;
    ipcam::DiskMountStatus m_status = ipcam::DiskMountStatus::NotMounted;
};

// The card state of one storage id: no card, or its parameters.
class CStorageCardStatus
{
public:
    CStorageCardStatus() {}
    CStorageCardStatus(CStorageCardStatus&&) = default;
    CStorageCardStatus& operator=(CStorageCardStatus&&) = default;
    CStorageCardStatus(const CStorageCardStatus&) = delete;
    CStorageCardStatus& operator=(const CStorageCardStatus&) = delete;

    bool HasCard() const { return m_card != nullptr; }
    // Only when HasCard().
    const SStorageCardParams& GetCard() const { return *m_card; }
    void SetCard(const SStorageCardParams& card) { m_card.reset(new SStorageCardParams(card)); }

private:
    std::unique_ptr<SStorageCardParams> m_card;
};

// One recording on the card.
struct SStorageFileMetadata
{
    SStorageFileMetadata() {}
    SStorageFileMetadata(const std::string& name, const std::string& type, const std::string& trigger,
                         int64_t startTime, int64_t endTime, uint64_t size, int32_t sensor)
        : m_name(name), m_type(type), m_trigger(trigger), m_startTime(startTime), m_endTime(endTime),
          m_size(size), m_sensor(sensor)
    {
    }
    std::string m_name;
    std::string m_type;
    std::string m_trigger;  // what made the camera record ("motion_detected", "video_backfill")
    int64_t m_startTime = 0; // from the file name, ns since 1970 UTC
    int64_t m_endTime = 0;   // the "datetime" pair, ns since 1970 UTC
    uint64_t m_size = 0;     // bytes
    int32_t m_sensor = 1;
};

// Most recordings one list reply yields; further lines are not read.
constexpr size_t kMaxListedFiles = 65536;

// Lines.
// The CR of the first CR LF in [begin, end); end when there is none.
const char* FindLineEnd(const char* begin, const char* end);
// The first byte after the CR LF at lineEnd.
const char* SkipLineEnd(const char* lineEnd);
// Tokens of the line [begin, end) at every separator character (adjacent
// separators give empty tokens, an empty line one empty token), handed to
// handler once; returns end + 2.
const char* SplitKeyValueLine(const std::function<void(std::vector<std::string>&)>& handler,
                              const char* separators, const char* begin, const char* end);

// Record group. settings holds one element per sensor (element i for
// sensor i + 1) and at least one; values go in line by line, so a failing
// line leaves those before it applied.
void ParseRecordGroupResponse(std::vector<SStorageRecordSettings>& settings, const char* data, unsigned length,
                              int sensorCount);
void ParseRecordGroupLine(std::vector<SStorageRecordSettings>& settings, std::vector<std::string>& tokens,
                          int sensorCount);
// "Record.Duration.Post" and "2" give "Record.2.Duration.Post".
std::string InsertKeyIndex(const std::string& keyTemplate, const std::string& indexText);

// Storage explain.
SStorageSupport ParseStorageExplain(const char* data, unsigned length);
// A quoted list of items separated by '|'.
std::vector<std::string> ParseDelimitedValueList(const char* begin, const char* end);

// Card status.
CStorageCardStatus ParseStorageDeviceStatus(const char* data, unsigned length);
void ParseStorageCardTokens(CStorageCardStatus& status, std::vector<std::string>& tokens);
void SetCardText(std::string& field, std::string& value);
// Decimal units G, M, K rounded to a tenth of the unit; plain digits are
// bytes; anything unreadable is 0.
void ParseStorageSize(uint64_t& size, std::string& value);
void ParseDiskMountStatus(ipcam::DiskMountStatus& status, std::string& value);

// Recording list, in reply order. A line that cannot be read skips that
// recording only: its reason goes to skipped (when given) and the rest of
// the list is read. Empty lines at the end of the reply are ignored.
std::vector<SStorageFileMetadata> ParseStorageFileList(const char* data, unsigned length,
                                                       std::vector<std::string>* skipped = nullptr);
void ParseStorageFileEntry(SStorageFileMetadata& file, std::vector<std::string>& tokens);
// The number after "Sensor" in the text, or 0. Never throws.
int GetSensorNumberFromFileName(const std::string& text);

} // namespace kalo3
