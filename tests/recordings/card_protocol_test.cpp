// The camera-card protocol with a scripted device queue and downloader: the
// start-up and registration, the steps of an attempt with their requests and
// log lines, every failure code, what camera text may and may not become,
// and the conversion completion from another thread.

#include "RetrievalTestKit.h"

#include "foundation/util/TimeUtil.h"
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace rvtest;
using kalo3::CStorageKalo3Protocol;
using State = RimvaultOperationState;
typedef std::shared_ptr<ipcam::SRetrieveOperation> OperationPtr;

namespace
{

// 2024-01-01 12:00:00 UTC.
const int64_t kNoon = 1704110400LL * kSecond;
const char kEndpoint[] = "https://cam.example:8443/";
const char kPin[] = "sha256//pinned";

struct SQueued
{
    std::string name;
    std::string url;
    boost::function<bool(const char*, unsigned)> handler;
    ipcam::RequestErrorHook hook;
};

class CQueue : public ipcam::IHttpCommandQueue
{
public:
    bool QueueNamedCommand(const char* name, const std::string& url,
                           const boost::function<bool(const char*, unsigned)>& handler,
                           const ipcam::RequestErrorHook& error) override
    {
        requests.push_back(SQueued{name, url, handler, error});
        return true;
    }
    bool GetCameraEndpoint(std::string& baseUrl, std::string& tlsPin) const override
    {
        baseUrl = kEndpoint;
        tlsPin = kPin;
        return hasEndpoint;
    }
    std::vector<std::string> Urls() const
    {
        std::vector<std::string> urls;
        for (const SQueued& r : requests)
            urls.push_back(r.url);
        return urls;
    }
    // Answers the oldest unanswered request with text (NUL-terminated, the
    // NUL counted, as the device hands replies over).
    bool Answer(const std::string& text)
    {
        SQueued request = Next();
        std::string body = text;
        body.push_back('\0');
        return request.handler(body.data(), static_cast<unsigned>(body.size()));
    }
    // Fails it; returns whether the hook asked for a retry.
    bool Fail(unsigned short status)
    {
        SQueued request = Next();
        bool retry = true;
        EXPECT_EQ(request.hook(retry, status, "", 0), 0);
        return retry;
    }
    size_t Pending() const { return requests.size() - answered; }
    const SQueued& Last() const { return requests.back(); }

    std::vector<SQueued> requests;
    size_t answered = 0;
    bool hasEndpoint = true;

private:
    SQueued Next()
    {
        EXPECT_LT(answered, requests.size());
        return requests.at(answered++);
    }
};

class CDownloader : public ipcam::IRecordingDownloader
{
public:
    void Download(const SRecordingDownloadRequest& request) override { requests.push_back(request); }
    void Cancel() override { ++cancels; }
    uint64_t GetFileSize(const boost::filesystem::path&) override { return 0; }
    std::vector<SRecordingDownloadRequest> requests;
    int cancels = 0;
};

class CSink : public ipcam::IRimvaultEventSink
{
public:
    bool RegisterDevice(uint32_t type, uint32_t device) override
    {
        calls.push_back("register " + std::to_string(type) + " " + std::to_string(device));
        return registers;
    }
    void OnDiskSpaceReserved(const boost::uuids::uuid&, std::string, std::string) override {}
    void OnDiskSpaceRefused(const boost::uuids::uuid&) override {}
    void OnDeviceDeleted(uint32_t, uint32_t) override {}
    void OnDeviceDisabled(uint32_t device) override { calls.push_back("disabled " + std::to_string(device)); }
    void OnDeviceConnectionChanged(const RimvaultDeviceKey&, int, int64_t) override {}
    void RequestDiskSpace(const boost::uuids::uuid&, uint32_t gigabytes) override
    {
        calls.push_back("disk " + std::to_string(gigabytes));
    }
    void OnRecordingDownloaded(const OperationPtr&, const SRecordingConversionRequest& request) override
    {
        conversions.push_back(request);
        calls.push_back("downloaded " + request.m_filePath);
    }
    void OnOperationCompleted(const OperationPtr& op) override
    {
        calls.push_back("completed");
        op->m_state = State::Removed;
    }
    void OnOperationFailed(const OperationPtr& op, const std::string& action, int error) override
    {
        calls.push_back("failed " + action + " " + std::to_string(error));
        op->m_state = State::RetryWait;
    }
    bool IsDeviceRegistered(uint32_t) override { return false; }

    bool registers = true;
    std::vector<std::string> calls;
    std::vector<SRecordingConversionRequest> conversions;
};

const char kExplain[] = "Commands:\r\nExplain\r\nDevStatus\r\nRead\r\nDownloadUrl\r\n\r\nParams:\r\n"
                        "type.Valid=\"video\"\r\n";
const char kMounted[] = "DISK=sd,FILETYPE=vfat,TOTALSIZE=7G,FREESPACE=3G,STATUS=mounted\r\n";

std::string FileLine(const std::string& name, const std::string& end, uint64_t size)
{
    return "name=" + name + ",type=video,datetime=" + end + ",size=" + std::to_string(size) + "\r\n";
}
std::string Name(int index, int sensor, const char* trigger, const char* clock)
{
    return std::to_string(index) + "-Sensor" + std::to_string(sensor) + "-" + trigger + "-Mon_Jan_01_2024-" + clock +
           "-0.mp4";
}

class CardProtocolTest : public ::testing::Test
{
public:
    CardProtocolTest() { Make(); }

    void Make()
    {
        protocol = std::make_shared<CStorageKalo3Protocol>(
            7, SHttpCredentials("admin", "pw"), &sink, &queue,
            [this](LogLevel level, const char* text) { logs.push_back(std::to_string(level) + " " + text); },
            &downloader, &clock, kPluginType);
    }
    // Start-up of a camera with a mounted card (sensorCount sensors, record
    // flags as given).
    void StartUp(int sensorCount = 1, const std::string& record = "Record.Enabled=1\r\n")
    {
        protocol->Start(sensorCount);
        queue.Answer(record);
        queue.Answer(kExplain);
        while (queue.Pending() > 0)
            queue.Answer(kMounted);
    }
    OperationPtr Operation(int64_t start = kNoon, int64_t end = kNoon + 3600 * kSecond)
    {
        auto op = std::make_shared<ipcam::SRetrieveOperation>();
        op->m_deviceId = 7;
        op->m_id.data[0] = 0x42;
        op->m_gapStartNs = start;
        op->m_gapEndNs = end;
        op->m_state = State::Running;
        op->m_downloadDirectory = "/data/tmp";
        op->m_outputDirectory = "/data/out";
        return op;
    }
    void Run(int64_t ms)
    {
        clock.AdvanceMs(ms);
        clock.RunAllDue();
    }
    // An attempt up to the list request.
    OperationPtr Listed(const std::string& listReply)
    {
        OperationPtr op = Operation();
        protocol->StartRetrieve(op);
        Run(CStorageKalo3Protocol::kListDelayMs);
        queue.Answer(listReply);
        return op;
    }
    bool Logged(const std::string& text) const
    {
        return std::find(logs.begin(), logs.end(), text) != logs.end();
    }
    bool LoggedPart(const std::string& text) const
    {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    ipcam::CManualClockExecutor clock;
    CQueue queue;
    CDownloader downloader;
    CSink sink;
    std::vector<std::string> logs;
    std::shared_ptr<CStorageKalo3Protocol> protocol;
};

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(CardProtocolTest, AMountedCardOfARecordingSensorRegistersTheDevice)
{
    protocol->Start(1);
    EXPECT_EQ(queue.Urls(), (std::vector<std::string>{"Kalo/element.cgi?action=read&group=Record",
                                                      "Kalo/storage.cgi?action=Explain"}));
    EXPECT_FALSE(queue.Answer("Record.Enabled=1\r\nRecord.StreamId=1\r\n"));
    EXPECT_FALSE(queue.Answer(kExplain));
    EXPECT_EQ(queue.Last().url, "Kalo/storage.cgi?action=DevStatus");
    EXPECT_TRUE(queue.Answer(kMounted));
    EXPECT_EQ(sink.calls, std::vector<std::string>{"register 4587520 7"});
    EXPECT_TRUE(protocol->IsSensorStorageMounted(1));
    EXPECT_FALSE(protocol->IsSensorStorageMounted(0));
    EXPECT_FALSE(protocol->IsSensorStorageMounted(2));
    EXPECT_TRUE(logs.empty()); // the first card reply is stored silently

    // The status is read again (a later explain reply asks again).
    queue.requests.push_back(queue.requests[2]);
    queue.Answer(kMounted);
    EXPECT_TRUE(Logged("50 Rimvault - card parameters have been updated for sensor: 1"));
    queue.requests.push_back(queue.requests[2]);
    queue.Answer("SD Card not present\r\n");
    EXPECT_TRUE(protocol->IsSensorStorageMounted(1)); // no card: the earlier state stays
}

TEST_F(CardProtocolTest, CamerasThatAreNeverRegistered)
{
    struct SCase
    {
        const char* label;
        int sensors;
        const char* record;
        const char* explain;
        const char* status;
        size_t statusRequests;
    };
    const SCase cases[] = {
        {"no DownloadUrl command", 1, "Record.Enabled=1\r\n", "Commands:\r\nRead\r\n\r\nParams:\r\n", kMounted, 0},
        {"DownloadUrl in other letters", 1, "Record.Enabled=1\r\n", "Commands:\r\ndownloadurl\r\n\r\nParams:\r\n",
         kMounted, 0},
        {"explain unreadable", 1, "Record.Enabled=1\r\n", "garbage", kMounted, 0},
        {"sensor not recording", 1, "Record.Enabled=0\r\n", kExplain, kMounted, 1},
        {"card not mounted", 1, "Record.Enabled=1\r\n", kExplain,
         "DISK=sd,FILETYPE=vfat,TOTALSIZE=7G,FREESPACE=3G,STATUS=unmounted\r\n", 1},
        {"no card", 1, "Record.Enabled=1\r\n", kExplain, "SD Card not present\r\n", 1},
        {"status unreadable", 1, "Record.Enabled=1\r\n", kExplain, "DISK=sd\r\n", 1},
    };
    for (const SCase& c : cases)
    {
        queue = CQueue();
        sink.calls.clear();
        logs.clear();
        Make();
        protocol->Start(c.sensors);
        queue.Answer(c.record);
        queue.Answer(c.explain);
        EXPECT_EQ(queue.Pending(), c.statusRequests) << c.label;
        while (queue.Pending() > 0)
            EXPECT_FALSE(queue.Answer(c.status)) << c.label;
        EXPECT_TRUE(sink.calls.empty()) << c.label;
    }
    // Only the unreadable replies are logged.
    EXPECT_TRUE(LoggedPart("50 Rimvault - error while processing device status response: "
                           "invalid storage device status response"));
}

TEST_F(CardProtocolTest, SeveralSensorsAskForTheRecordingOnesOnly)
{
    protocol->Start(3);
    queue.Answer("Record.1.Enabled=1\r\nRecord.2.Enabled=0\r\nRecord.3.Enabled=1\r\n");
    queue.Answer(kExplain);
    const std::vector<std::string> urls = queue.Urls();
    EXPECT_EQ(std::vector<std::string>(urls.begin() + 2, urls.end()),
              (std::vector<std::string>{"Kalo/storage.cgi?action=DevStatus&StorageId=1",
                                        "Kalo/storage.cgi?action=DevStatus&StorageId=3"}));
    ASSERT_EQ(protocol->RecordSettings().size(), 3u);

    // An unreadable record group logs and keeps what it read.
    queue = CQueue();
    Make();
    protocol->Start(2);
    queue.Answer("Record.1.Enabled=1\r\nRecord.2.Enabled\r\n");
    EXPECT_EQ(protocol->RecordSettings().size(), 2u);
    EXPECT_EQ(protocol->RecordSettings()[0].m_enabled, 1);
    EXPECT_TRUE(Logged("50 Rimvault - error while processing record group response: invalid record group response"));
}

TEST_F(CardProtocolTest, AFailedStartUpRequestDoesNotHoldTheCameraBack)
{
    protocol->Start(1);
    // An HTTP error: the camera has no card API; given up at once.
    EXPECT_FALSE(queue.Fail(404));
    EXPECT_TRUE(Logged("50 Rimvault - request GetRecordGroup failed with status 404; the camera's card is not used "
                       "for recordings."));
    // Transfer errors are tried again a few times.
    for (int i = 0; i < CStorageKalo3Protocol::kStartupRetries; ++i)
    {
        EXPECT_TRUE(queue.Fail(7));
        --queue.answered;
    }
    EXPECT_FALSE(queue.Fail(7));
}

// ---------------------------------------------------------------------------
// An attempt.

TEST_F(CardProtocolTest, AnAttemptListsDownloadsConvertsAndCompletes)
{
    StartUp();
    sink.calls.clear();
    logs.clear();
    OperationPtr op = Operation();
    protocol->StartRetrieve(op);
    Run(CStorageKalo3Protocol::kListDelayMs - 1);
    const size_t before = queue.requests.size();
    EXPECT_EQ(queue.requests.size(), before);
    Run(1);
    ASSERT_EQ(queue.requests.size(), before + 1);
    EXPECT_EQ(queue.Last().name, "GetRecordingList");
    EXPECT_EQ(queue.Last().url, "Kalo/storage.cgi?action=Read&type=video&startTime=2024-01-01T12:00:00Z"
                                "&endTime=2024-01-01T13:01:00Z");

    // Listed out of order; each file's name tells its start.
    const std::string late = Name(3, 1, "motion_detected", "12_10_00");
    const std::string early = Name(1, 2, "video_backfill", "12_00_00");
    const std::string middle = Name(2, 1, "other", "12_05_00");
    queue.Answer(FileLine(late, "2024-01-01T12:11:00Z", 100000000) +
                 FileLine(early, "2024-01-01T12:05:00.5Z", 200000000) +
                 FileLine(middle, "2024-01-01T12:06:00Z", 700000000));
    EXPECT_TRUE(Logged("25 Rimvault -  : 3 recordings found on camera."));
    EXPECT_TRUE(Logged("0 Rimvault - preparing to download: " + early + ", size 200000000"));
    EXPECT_EQ(sink.calls, std::vector<std::string>{"disk 2"});
    EXPECT_EQ(CStorageKalo3Protocol::QueuedFileCount(*op), 3u);

    protocol->DownloadNext(op);
    EXPECT_TRUE(Logged("25 Rimvault - Downloading..."));
    EXPECT_EQ(queue.Last().name, "GetStorageDownloadUrl");
    EXPECT_EQ(queue.Last().url, "Kalo/storage.cgi?action=DownloadUrl&name=" + early);
    // The camera names an address of its own: the file comes from the
    // device's endpoint, with the camera's path and query.
    queue.Answer("http://user:secret@192.168.7.7:81/sd/" + early + "?t=1#frag\r\nmore\r\n");
    ASSERT_EQ(downloader.requests.size(), 1u);
    const SRecordingDownloadRequest& request = downloader.requests[0];
    EXPECT_EQ(request.m_url, "https://cam.example:8443/sd/" + early + "?t=1");
    EXPECT_EQ(request.m_targetPath, "/data/tmp/" + early);
    EXPECT_EQ(request.m_credentials.username, "admin");
    EXPECT_EQ(request.m_tlsPin, kPin);
    EXPECT_EQ(request.m_fileSize, 200000000u);
    EXPECT_EQ(request.m_fileKind, 2u);
    EXPECT_EQ(request.m_fileStartNs, kNoon);
    EXPECT_EQ(request.m_operationId, op->m_id);
    EXPECT_TRUE(protocol->IsDownloading());

    request.m_completion(0);
    EXPECT_FALSE(protocol->IsDownloading());
    ASSERT_EQ(sink.conversions.size(), 1u);
    const SRecordingConversionRequest& conversion = sink.conversions[0];
    EXPECT_EQ(conversion.m_filePath, "/data/tmp/" + early);
    EXPECT_EQ(conversion.m_outputDirectory, "/data/out");
    EXPECT_EQ(conversion.m_sensorIndex, 1u);
    EXPECT_EQ(conversion.m_fileKind, 2u);
    EXPECT_EQ(conversion.m_pluginType, kPluginType);
    EXPECT_EQ(conversion.m_deviceId, 7u);
    EXPECT_EQ(conversion.m_fileStartNs, kNoon);
    EXPECT_EQ(conversion.m_fileEndNs, kNoon + 300 * kSecond + 500000000LL);

    // No report yet: the poll goes on every second.
    const size_t urlRequests = queue.requests.size();
    Run(1000);
    Run(1000);
    EXPECT_EQ(queue.requests.size(), urlRequests);
    conversion.m_completion(17);
    Run(1000);
    EXPECT_TRUE(Logged("0 Rimvault - " + early + ", size 200000000 successfully converted"));
    EXPECT_EQ(op->m_gapStartNs, kNoon + 301 * kSecond + 500000000LL);
    ASSERT_EQ(queue.requests.size(), urlRequests + 1);
    EXPECT_NE(queue.Last().url.find("12_05_00"), std::string::npos);

    // The camera names an error for the next file: it is skipped.
    queue.Answer("[Error 404] not found\r\n");
    EXPECT_TRUE(Logged("75 Rimvault - download URL return the error '[Error 404] not found'. Moving to next recording."));
    Run(0);
    EXPECT_NE(queue.Last().url.find("12_10_00"), std::string::npos);
    queue.Answer("Error\r\n");
    Run(0);
    EXPECT_EQ(sink.calls.back(), "completed");
    // The gap start never moves back (the later file was skipped).
    EXPECT_EQ(op->m_gapStartNs, kNoon + 301 * kSecond + 500000000LL);
}

TEST_F(CardProtocolTest, DiskSpaceCoversEveryListedFileAndOnceMoreTheLargest)
{
    // Recordings listed without a byte, or larger than a reservation holds
    // (512 GB), can never be written: they are left out, and a list of only
    // such recordings has nothing to fetch.
    const uint64_t kMost = 512ULL << 30;
    struct SCase
    {
        std::vector<uint64_t> sizes;
        const char* call;
        size_t queued;
    };
    const SCase cases[] = {{{100000000, 200000000, 700000000}, "disk 2", 3},
                           {{536870912}, "disk 1", 1},
                           {{536870913}, "disk 2", 1},
                           {{0, 0}, "completed", 0},
                           {{6000000000ULL}, "disk 12", 1},
                           {{kMost}, "disk 1024", 1},
                           {{5000, 1000000000000000ULL, kMost + 1}, "disk 1", 1},
                           {{~0ULL, ~0ULL}, "completed", 0}};
    StartUp();
    for (const SCase& c : cases)
    {
        sink.calls.clear();
        std::string reply;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            reply += FileLine(Name(static_cast<int>(i), 1, "m", "12_00_00"), "2024-01-01T12:01:00Z", c.sizes[i]);
        const OperationPtr op = Listed(reply);
        EXPECT_EQ(sink.calls, std::vector<std::string>{c.call}) << c.sizes[0];
        EXPECT_EQ(CStorageKalo3Protocol::QueuedFileCount(*op), c.queued) << c.sizes[0];
    }
    EXPECT_TRUE(Logged("75 Rimvault - the recording " + Name(0, 1, "m", "12_00_00") +
                       " is listed without a byte; it is skipped."));
    EXPECT_TRUE(Logged("75 Rimvault - the recording " + Name(1, 1, "m", "12_00_00") +
                       " is listed with 1000000000000000 bytes, more than a reservation holds; it is skipped."));
}

TEST_F(CardProtocolTest, ARecordingThatCannotBeWrittenIsSkippedAndTheRestOfTheGapIsFetched)
{
    struct SCase
    {
        const char* label;
        int result;
    };
    const SCase cases[] = {{"name exists in the folder", ipcam::IRecordingDownloader::kTargetExists},
                           {"name too long for the folder", ipcam::IRecordingDownloader::kNameTooLong},
                           {"listed size beyond the free space", ipcam::IRecordingDownloader::kNoSpace}};
    const std::string refused = Name(1, 1, "m", "12_00_00");
    const std::string fetched = Name(2, 1, "m", "12_05_00");
    for (const SCase& c : cases)
    {
        queue = CQueue();
        downloader = CDownloader();
        sink = CSink();
        logs.clear();
        Make();
        StartUp();
        const OperationPtr op = Listed(FileLine(refused, "2024-01-01T12:01:00Z", 1000) +
                                       FileLine(fetched, "2024-01-01T12:06:00Z", 1000));
        protocol->DownloadNext(op);
        queue.Answer("http://cam/sd/a\r\n");
        ASSERT_EQ(downloader.requests.size(), 1u) << c.label;
        downloader.requests.back().m_completion(c.result);
        EXPECT_TRUE(Logged("75 Rimvault - the recording " + refused + " cannot be written (error " +
                           std::to_string(c.result) + "); it is skipped."))
            << c.label;
        // The next recording of the gap comes, and the attempt completes.
        Run(0);
        EXPECT_EQ(queue.Last().url, "Kalo/storage.cgi?action=DownloadUrl&name=" + fetched) << c.label;
        queue.Answer("http://cam/sd/b\r\n");
        ASSERT_EQ(downloader.requests.size(), 2u) << c.label;
        EXPECT_EQ(downloader.requests.back().m_targetPath, "/data/tmp/" + fetched) << c.label;
        downloader.requests.back().m_completion(0);
        ASSERT_EQ(sink.conversions.size(), 1u) << c.label;
        sink.conversions[0].m_completion(0);
        Run(1000);
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"register 4587520 7", "disk 1", "downloaded /data/tmp/" + fetched,
                                                        "completed"}))
            << c.label;
        EXPECT_EQ(op->m_gapStartNs, kNoon + 361 * kSecond) << c.label;
    }
}

TEST_F(CardProtocolTest, SeveralSensorsListEachRecordingSensorAndAskForSpaceOnce)
{
    StartUp(3, "Record.1.Enabled=1\r\nRecord.2.Enabled=0\r\nRecord.3.Enabled=1\r\n");
    sink.calls.clear();
    OperationPtr op = Operation();
    protocol->StartRetrieve(op);
    Run(CStorageKalo3Protocol::kListDelayMs);
    ASSERT_EQ(queue.Pending(), 2u);
    EXPECT_NE(queue.requests[queue.answered].url.find("&StorageId=1&startTime="), std::string::npos);
    EXPECT_NE(queue.requests[queue.answered + 1].url.find("&StorageId=3&startTime="), std::string::npos);
    EXPECT_EQ(CStorageKalo3Protocol::PendingListReplies(*op), 2u);
    queue.Answer(FileLine(Name(1, 1, "m", "12_20_00"), "2024-01-01T12:21:00Z", 1000));
    EXPECT_TRUE(sink.calls.empty()); // the other list is still out
    queue.Answer(FileLine(Name(2, 7, "m", "12_10_00").replace(2, 7, "Sensor07"), "2024-01-01T12:11:00Z", 1000));
    EXPECT_TRUE(Logged("25 Rimvault - Sensor-1 : 1 recordings found on camera."));
    EXPECT_TRUE(Logged("25 Rimvault - Sensor-3 : 1 recordings found on camera."));
    EXPECT_EQ(sink.calls, std::vector<std::string>{"disk 1"});
    protocol->DownloadNext(op);
    // The earlier file first, with the sensor part's digits as they stand.
    EXPECT_NE(queue.Last().url.find("&StorageId=07"), std::string::npos) << queue.Last().url;
}

TEST_F(CardProtocolTest, EveryTerminalPathFailsTheAttemptWithItsCode)
{
    const std::string file = FileLine(Name(1, 1, "m", "12_00_00"), "2024-01-01T12:01:00Z", 1000);
    struct SCase
    {
        const char* label;
        std::function<void(CardProtocolTest&, const OperationPtr&)> steps;
        const char* failure;
    };
    const SCase cases[] = {
        {"lost while waiting to start",
         [](CardProtocolTest& t, const OperationPtr& op) {
             t.protocol->StartRetrieve(op);
             t.protocol->OnConnectionLost();
             t.Run(CStorageKalo3Protocol::kListDelayMs);
         },
         "failed disconnect while waiting to start -2"},
        {"lost before the list reply",
         [](CardProtocolTest& t, const OperationPtr& op) {
             t.protocol->StartRetrieve(op);
             t.Run(CStorageKalo3Protocol::kListDelayMs);
             t.protocol->OnConnectionLost();
             t.queue.Answer("No files available.\r\n");
         },
         "failed disconnect after file list response -6"},
        {"list request fails",
         [](CardProtocolTest& t, const OperationPtr& op) {
             t.protocol->StartRetrieve(op);
             t.Run(CStorageKalo3Protocol::kListDelayMs);
             EXPECT_FALSE(t.queue.Fail(500));
         },
         "failed GetRecordingList 500"},
        {"url request fails",
         [file](CardProtocolTest& t, const OperationPtr&) {
             const OperationPtr op = t.Listed(file);
             t.protocol->DownloadNext(op);
             EXPECT_FALSE(t.queue.Fail(28));
         },
         "failed RequestDownloadUrl 28"},
        {"lost before the url reply",
         [file](CardProtocolTest& t, const OperationPtr&) {
             const OperationPtr op = t.Listed(file);
             t.protocol->DownloadNext(op);
             t.protocol->OnConnectionLost();
             t.queue.Answer("http://cam/sd/x\r\n");
         },
         "failed disconnect after download url response -7"},
        {"url reply without a line end",
         [file](CardProtocolTest& t, const OperationPtr&) {
             const OperationPtr op = t.Listed(file);
             t.protocol->DownloadNext(op);
             t.queue.Answer("http://cam/sd/x");
         },
         "failed read the download url response -10"},
        {"device without endpoint",
         [file](CardProtocolTest& t, const OperationPtr&) {
             const OperationPtr op = t.Listed(file);
             t.protocol->DownloadNext(op);
             t.queue.hasEndpoint = false;
             t.queue.Answer("http://cam/sd/x\r\n");
         },
         "failed find the camera's endpoint -12"},
        {"download cancelled",
         [file](CardProtocolTest& t, const OperationPtr&) {
             const OperationPtr op = t.Listed(file);
             t.protocol->DownloadNext(op);
             t.queue.Answer("http://cam/sd/x\r\n");
             t.downloader.requests.back().m_completion(-2);
         },
         "failed download recording 1-Sensor1-m-Mon_Jan_01_2024-12_00_00-0.mp4 -2"},
        {"refused task",
         [](CardProtocolTest& t, const OperationPtr& op) {
             t.clock.SetLimits(0, 0);
             t.protocol->StartRetrieve(op);
             t.clock.SetLimits(0, 1024);
         },
         "failed schedule the next step -11"},
        {"protocol stopped",
         [](CardProtocolTest& t, const OperationPtr& op) {
             t.protocol->StartRetrieve(op);
             t.protocol->Stop();
         },
         "failed stop the camera-card protocol -13"},
    };
    for (const SCase& c : cases)
    {
        queue = CQueue();
        downloader = CDownloader();
        Make();
        StartUp();
        sink.calls.clear();
        OperationPtr op = Operation();
        c.steps(*this, op);
        const auto failed = std::find_if(sink.calls.begin(), sink.calls.end(),
                                         [](const std::string& s) { return s.rfind("failed", 0) == 0; });
        ASSERT_NE(failed, sink.calls.end()) << c.label;
        EXPECT_EQ(*failed, c.failure) << c.label;
        EXPECT_EQ(std::count_if(sink.calls.begin(), sink.calls.end(),
                                [](const std::string& s) { return s.rfind("failed", 0) == 0; }),
                  1)
            << c.label;
    }

    // Without record settings there is nothing to list.
    queue = CQueue();
    Make();
    sink.calls.clear();
    protocol->StartRetrieve(Operation());
    Run(CStorageKalo3Protocol::kListDelayMs);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"failed list recordings without the camera's record settings -8"});
}

TEST_F(CardProtocolTest, EmptyListsCompleteAndStaleStepsDoNothing)
{
    StartUp();
    sink.calls.clear();
    Listed("No files available.\r\n");
    EXPECT_EQ(sink.calls, std::vector<std::string>{"completed"});

    // A step of an earlier attempt finds the operation running again: it
    // belongs to another attempt and does nothing.
    sink.calls.clear();
    const std::string file = FileLine(Name(1, 1, "m", "12_00_00"), "2024-01-01T12:01:00Z", 1000);
    OperationPtr op = Listed(file);
    protocol->DownloadNext(op);
    const SQueued stale = queue.Last();
    protocol->StartRetrieve(op);
    std::string body = "http://cam/sd/x\r\n";
    body.push_back('\0');
    stale.handler(body.data(), static_cast<unsigned>(body.size()));
    EXPECT_TRUE(downloader.requests.empty());

    // An operation that carries no state counts as one with nothing queued.
    auto loaded = Operation();
    protocol->DownloadNext(loaded);
    EXPECT_EQ(sink.calls.back(), "completed");
}

// ---------------------------------------------------------------------------
// Camera text.

TEST_F(CardProtocolTest, CameraNamesAndUrlsNeverLeaveTheirPlace)
{
    StartUp();
    sink.calls.clear();
    const char* const refused[] = {"../escape.mp4", "/etc/passwd", "a/b.mp4", "..", ".", "x\x01y.mp4", "back\\slash"};
    std::string reply;
    for (const char* name : refused)
        reply += FileLine(name, "2024-01-01T12:01:00Z", 10);
    reply += FileLine("%n%s.mp4", "2024-01-01T12:01:00Z", 10);
    OperationPtr op = Listed(reply);
    EXPECT_EQ(CStorageKalo3Protocol::QueuedFileCount(*op), 1u);
    EXPECT_TRUE(Logged("75 Rimvault - the recording name \"../escape.mp4\" is no plain file name; it is skipped."));
    EXPECT_TRUE(Logged("75 Rimvault - the recording name \"x\\u0001y.mp4\" is no plain file name; it is skipped."));
    // Camera text is text: "%n%s" stays what it is, and is encoded in the URL.
    EXPECT_TRUE(Logged("0 Rimvault - preparing to download: %n%s.mp4, size 10"));
    protocol->DownloadNext(op);
    EXPECT_EQ(queue.Last().url, "Kalo/storage.cgi?action=DownloadUrl&name=%25n%25s.mp4");

    // Only http and https URLs are fetched; any other is skipped.
    for (const char* url : {"ftp://cam/sd/x", "file:///etc/passwd", "http:///nohost", "javascript:x", "/sd/x"})
    {
        downloader.requests.clear();
        queue.Answer(std::string(url) + "\r\n");
        EXPECT_TRUE(downloader.requests.empty()) << url;
        EXPECT_TRUE(LoggedPart("is refused (only http and https are fetched)")) << url;
        Run(0); // asks for the next file: none left, the attempt completes
        op = Listed(FileLine("%n%s.mp4", "2024-01-01T12:01:00Z", 10));
        protocol->DownloadNext(op);
    }
    // Credentials the camera put into its URL are not logged.
    queue.Answer("gopher://user:secret@cam/x\r\n");
    EXPECT_FALSE(LoggedPart("secret"));
}

// ---------------------------------------------------------------------------
// Stop and the conversion completion.

TEST_F(CardProtocolTest, StopCancelsTheDownloadOnceAndReportsTheDevice)
{
    StartUp();
    sink.calls.clear();
    OperationPtr op = Listed(FileLine(Name(1, 1, "m", "12_00_00"), "2024-01-01T12:01:00Z", 1000));
    protocol->DownloadNext(op);
    queue.Answer("http://cam/sd/x\r\n");
    protocol->Stop();
    EXPECT_EQ(downloader.cancels, 1);
    protocol->Stop();
    EXPECT_EQ(downloader.cancels, 1);
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "disabled 7"), 2);
    // The cancelled download's completion finds nothing to do.
    const size_t calls = sink.calls.size();
    downloader.requests.back().m_completion(-2);
    EXPECT_EQ(sink.calls.size(), calls);
}

TEST_F(CardProtocolTest, AConversionReportFromAnotherThreadAfterTheProtocolIsGone)
{
    StartUp();
    OperationPtr op = Listed(FileLine(Name(1, 1, "m", "12_00_00"), "2024-01-01T12:01:00Z", 1000) +
                             FileLine(Name(2, 1, "m", "12_02_00"), "2024-01-01T12:03:00Z", 1000));
    protocol->DownloadNext(op);
    queue.Answer("http://cam/sd/a\r\n");
    downloader.requests.back().m_completion(0);
    ASSERT_EQ(sink.conversions.size(), 1u);
    std::function<void(ipcam::PsConvertResult)> first = sink.conversions[0].m_completion;

    // A report of a file handed over earlier does not count for the next.
    first(1);
    Run(1000);
    queue.Answer("http://cam/sd/b\r\n");
    downloader.requests.back().m_completion(0);
    first(1);
    const size_t urls = queue.requests.size();
    Run(1000);
    EXPECT_EQ(queue.requests.size(), urls);

    // The protocol goes: stopped, dropped by everything that held it.
    std::function<void(ipcam::PsConvertResult)> second = sink.conversions[1].m_completion;
    protocol->Stop();
    protocol.reset();
    queue.requests.clear();
    downloader.requests.clear();
    sink.conversions.clear();
    Run(5000);
    std::thread late([&] { second(0); first(0); });
    late.join();
    SUCCEED();
}

} // namespace
