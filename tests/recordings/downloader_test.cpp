// The recording downloader against fakecam's storage card: results and what
// each leaves on disk (only a whole download with the listed size leaves its
// file; nothing else leaves anything, and a file that was there stays), the
// recordings a folder cannot take (refused before any request), and a
// download ended while the loop no longer runs.

#include "foundation/http/FakeCamSuite.h"
#include "foundation/http/HttpTestLoop.h"
#include "recordings/CCurlDownloader.h"
#include "recordings/FolderSpace.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <curl/curl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

using ipcam::CCurlDownloader;

namespace
{

// Two recordings; the names fakecam gives them follow from their times.
const char kScenario[] = R"({
  "auth": {"mode": "digest", "user": "admin", "password": "pw"},
  "storage": {"files": [{"start": 1704112245, "size": 5000}, {"start": 1704112300, "size": 300000}]}
})";
const char kSmall[] = "1-Sensor1-motion_detected-Mon_Jan_01_2024-12_30_45-0.mp4";
const char kLarge[] = "2-Sensor1-motion_detected-Mon_Jan_01_2024-12_31_40-0.mp4";

// fakecam's recording bytes: sha256(name) repeated, cut to the size.
std::string Content(const std::string& name, size_t size)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    std::string out;
    while (out.size() < size)
        out.append(reinterpret_cast<const char*>(digest), sizeof(digest));
    out.resize(size);
    return out;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte but letters, digits and "._-" as %XX.
std::string UrlPath(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-')
            out += ch;
        else
            out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// Descriptors of this process open on a file inside folder.
size_t OpenFilesIn(const boost::filesystem::path& folder)
{
    size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
    {
        char target[4096];
        const ssize_t n = readlink(entry.path().c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(folder.string() + "/", 0) == 0)
            ++count;
    }
    return count;
}

// A folder as the test sets it: free bytes and longest name (the file itself
// still goes to the real folder).
class CFolder : public ipcam::IFolderSpace
{
public:
    CFolder()
    {
        space.m_freeBytes = 1ULL << 40;
        space.m_nameMax = 255;
    }
    bool Query(const std::string& folder, ipcam::SFolderSpace& out) override
    {
        asked.push_back(folder);
        if (fail)
        {
            errno = EACCES;
            return false;
        }
        out = space;
        return true;
    }
    ipcam::SFolderSpace space;
    bool fail = false;
    std::vector<std::string> asked;
};

class DownloaderTest : public httptest::FakeCamSuite<kScenario, false>
{
protected:
    DownloaderTest() : m_dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path())
    {
        boost::filesystem::create_directories(m_dir);
        Control("/storage/download?mode=normal");
    }
    ~DownloaderTest() override { boost::filesystem::remove_all(m_dir); }

    void Control(const std::string& path) { s_cam->Control("POST", path.substr(1), ""); }

    SRecordingDownloadRequest Request(const std::string& name, uint64_t size, int* result)
    {
        SRecordingDownloadRequest request;
        request.m_url = s_cam->HttpBase() + "sd/" + UrlPath(name);
        request.m_credentials = httptest::Credentials("admin", "pw");
        request.m_targetPath = (m_dir / name).string();
        request.m_fileSize = size;
        request.m_completion = [result](int r) { *result = r; };
        return request;
    }

    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(m_dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    bool Wait(const int& result) { return m_loop.RunUntil([&] { return result != 99999; }, 15000); }

    // The camera was asked for a recording since the log was cleared.
    static bool Fetched()
    {
        for (const std::string& line : s_cam->Log())
            if (line.find("/sd/") != std::string::npos)
                return true;
        return false;
    }

    boost::filesystem::path m_dir;
    httptest::HttpTestLoop m_loop;
};

TEST_F(DownloaderTest, ResultsAndWhatTheyLeave)
{
    struct SCase
    {
        const char* label;
        const char* mode;
        const char* name;
        int64_t sizeDelta; // the listed size against the real one
        int result;
    };
    const SCase cases[] = {
        {"whole body", "normal", kLarge, 0, 0},
        {"camera answers 404", "404", kLarge, 0, 404},
        {"unknown recording", "normal", "nothing.mp4", 0, 404},
        {"200 without a byte", "empty", kSmall, 0, CCurlDownloader::kEmptyBody},
        {"body beyond the listed size", "extra", kSmall, 0, CCurlDownloader::kSizeMismatch},
        {"body short of the listed size", "normal", kSmall, 10, CCurlDownloader::kSizeMismatch},
        {"connection cut", "cut", kLarge, 0, CURLE_PARTIAL_FILE},
    };
    for (const SCase& c : cases)
    {
        Control(std::string("/storage/download?mode=") + c.mode);
        const size_t size = std::string(c.name) == kLarge ? 300000 : 5000;
        int result = 99999;
        CCurlDownloader downloader(&m_loop.Clock());
        downloader.Download(Request(c.name, static_cast<uint64_t>(static_cast<int64_t>(size) + c.sizeDelta), &result));
        EXPECT_EQ(result, 99999) << c.label; // never inside Download
        ASSERT_TRUE(Wait(result)) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        if (c.result == 0)
        {
            EXPECT_EQ(Files(), std::set<std::string>{c.name}) << c.label;
            EXPECT_EQ(ReadAll((m_dir / c.name).string()), Content(c.name, size)) << c.label;
            EXPECT_EQ(downloader.GetFileSize(m_dir / c.name), size);
            boost::filesystem::remove(m_dir / c.name);
        }
        EXPECT_TRUE(Files().empty()) << c.label;
    }
    EXPECT_THROW(CCurlDownloader().GetFileSize(m_dir / "none"), boost::filesystem::filesystem_error);
}

TEST_F(DownloaderTest, TargetsThatCannotBeWritten)
{
    // A file of that name is there already: it is neither replaced nor
    // removed, and the recording is refused without a request.
    std::ofstream((m_dir / kSmall).string()) << "keep";
    int result = 99999;
    CCurlDownloader downloader(&m_loop.Clock());
    s_cam->ClearLog();
    downloader.Download(Request(kSmall, 5000, &result));
    EXPECT_EQ(result, 99999); // never inside Download
    ASSERT_TRUE(Wait(result));
    EXPECT_EQ(result, CCurlDownloader::kTargetExists);
    EXPECT_TRUE(CCurlDownloader::RefusesFile(result));
    EXPECT_FALSE(Fetched());
    EXPECT_EQ(Files(), std::set<std::string>{kSmall});
    EXPECT_EQ(ReadAll((m_dir / kSmall).string()), "keep");

    // A directory that does not exist.
    SRecordingDownloadRequest request = Request(kSmall, 5000, &result);
    request.m_targetPath = (m_dir / "missing" / kSmall).string();
    result = 99999;
    downloader.Download(request);
    ASSERT_TRUE(Wait(result));
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    EXPECT_FALSE(CCurlDownloader::RefusesFile(result)); // the folder's fault, not the file's
    EXPECT_EQ(Files(), std::set<std::string>{kSmall});
}

TEST_F(DownloaderTest, ARecordingTheFolderCannotTakeIsRefusedBeforeAnyRequest)
{
    const uint64_t nameLength = std::strlen(kSmall);
    struct SCase
    {
        const char* label;
        uint64_t listed;
        uint64_t freeBytes;
        uint64_t nameMax;
        bool unreadable;
        int result;
    };
    const SCase cases[] = {
        {"listed with 10^15 bytes", 1000000000000000ULL, 1ULL << 30, 255, false, CCurlDownloader::kNoSpace},
        {"listed one byte beyond the free space", 5000, 4999, 255, false, CCurlDownloader::kNoSpace},
        {"listed with just the free space", 5000, 5000, 255, false, 0},
        {"name longer than the folder holds", 5000, 1ULL << 30, nameLength - 1, false, CCurlDownloader::kNameTooLong},
        {"name as long as the folder holds", 5000, 1ULL << 30, nameLength, false, 0},
        {"folder that cannot be looked at", 5000, 1ULL << 30, 255, true, CURLE_WRITE_ERROR},
    };
    for (const SCase& c : cases)
    {
        CFolder folder;
        folder.space.m_freeBytes = c.freeBytes;
        folder.space.m_nameMax = c.nameMax;
        folder.fail = c.unreadable;
        s_cam->ClearLog();
        int result = 99999;
        CCurlDownloader downloader(&m_loop.Clock(), &folder);
        downloader.Download(Request(kSmall, c.listed, &result));
        EXPECT_EQ(result, 99999) << c.label;
        ASSERT_TRUE(Wait(result)) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        EXPECT_EQ(folder.asked, std::vector<std::string>{m_dir.string() + "/"}) << c.label;
        EXPECT_EQ(Fetched(), c.result == 0) << c.label;
        EXPECT_EQ(Files(), c.result == 0 ? std::set<std::string>{kSmall} : std::set<std::string>()) << c.label;
        boost::filesystem::remove(m_dir / kSmall);
    }
}

TEST_F(DownloaderTest, ANameAsLongAsTheFolderHoldsIsFetched)
{
    // Its temporary name is cut short to fit the folder (and never inside a
    // UTF-8 sequence).
    for (size_t length : {247, 248, 250, 255})
    {
        // From 248 bytes on, "." name ".XXXXXX" is longer than 255; at 255
        // the cut would fall inside the "\xc3\xa9".
        const std::string name = length < 252 ? std::string(length - 4, 'n') + ".mp4"
                                              : std::string(246, 'n') + "\xc3\xa9" + std::string(length - 252, 'x') + ".mp4";
        ASSERT_EQ(name.size(), length);
        s_cam->Control("POST", "storage/files",
                       "[{\"start\": 1704112400, \"size\": 3000, \"name\": \"" + std::string(name) + "\"}]");
        int result = 99999;
        CCurlDownloader downloader(&m_loop.Clock());
        downloader.Download(Request(name, 3000, &result));
        ASSERT_TRUE(Wait(result)) << length;
        EXPECT_EQ(result, 0) << length;
        EXPECT_EQ(Files(), std::set<std::string>{name}) << length;
        EXPECT_EQ(ReadAll((m_dir / name).string()), Content(name, 3000)) << length;
        boost::filesystem::remove(m_dir / name);
    }
}

TEST_F(DownloaderTest, CancelDestructionAndANewDownloadEndTheRunningOne)
{
    Control("/storage/download?mode=stall");
    struct SCase
    {
        const char* label;
        int result;
    };
    for (const SCase& c : {SCase{"cancel", CCurlDownloader::kCancelled},
                           SCase{"destroyed downloader", CCurlDownloader::kDownloaderDestroyed},
                           SCase{"next download", CCurlDownloader::kCancelled}})
    {
        int result = 99999;
        int next = 99999;
        std::unique_ptr<CCurlDownloader> downloader(new CCurlDownloader(&m_loop.Clock()));
        downloader->Download(Request(kLarge, 300000, &result));
        // Half the body arrives, then the camera stalls.
        ASSERT_TRUE(m_loop.RunUntil([&] { return Files().size() == 1; })) << c.label;
        m_loop.RunFor(100);
        if (std::string(c.label) == "cancel")
            downloader->Cancel();
        else if (c.result == CCurlDownloader::kDownloaderDestroyed)
            downloader.reset();
        else
        {
            Control("/storage/download?mode=normal");
            downloader->Download(Request(kSmall, 5000, &next));
        }
        EXPECT_EQ(result, 99999) << c.label; // the completion comes later
        ASSERT_TRUE(Wait(result)) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        if (std::string(c.label) == "next download")
        {
            ASSERT_TRUE(Wait(next));
            EXPECT_EQ(next, 0);
            EXPECT_EQ(Files(), std::set<std::string>{kSmall});
            boost::filesystem::remove(m_dir / kSmall);
        }
        EXPECT_TRUE(Files().empty()) << c.label;
        if (downloader)
            downloader->Cancel(); // nothing current: nothing happens
        Control("/storage/download?mode=stall");
    }
}

// The module's Close stops the loop, and Unload destroys the devices with
// their downloaders: a download ended then has no loop pass left to finish
// in. Its transfer, file and temporary file go at once, and whatever is left
// of it goes with the loop's pending tasks.
TEST_F(DownloaderTest, ADownloadEndedAfterTheLastLoopPassLeavesNothing)
{
    Control("/storage/download?mode=stall");
    for (const bool cancel : {true, false})
    {
        std::unique_ptr<httptest::HttpTestLoop> loop(new httptest::HttpTestLoop());
        std::unique_ptr<CCurlDownloader> downloader(new CCurlDownloader(&loop->Clock()));
        int result = 99999;
        std::weak_ptr<int> held;
        {
            const auto token = std::make_shared<int>(0);
            held = token;
            SRecordingDownloadRequest request = Request(kLarge, 300000, &result);
            request.m_completion = [&result, token](int r) { result = r; };
            downloader->Download(request);
        }
        // Half the body is in the temporary file, then the camera stalls.
        ASSERT_TRUE(loop->RunUntil([&] { return Files().size() == 1; })) << cancel;
        loop->RunFor(100);
        ASSERT_EQ(OpenFilesIn(m_dir), 1u) << cancel;
        if (cancel)
            downloader->Cancel();
        else
            downloader.reset();
        // Without another pass of the loop.
        EXPECT_TRUE(Files().empty()) << cancel;
        EXPECT_EQ(OpenFilesIn(m_dir), 0u) << cancel;
        ipcam::SRequestExecutorStats stats;
        loop->Requests().GetStatistics(stats);
        EXPECT_EQ(stats.active, 0u) << cancel;
        EXPECT_EQ(result, 99999) << cancel; // the report waits for a pass
        // The loop goes with the report still pending: the download goes
        // with it, and its completion hears that it went unfinished.
        downloader.reset();
        loop.reset();
        EXPECT_TRUE(held.expired()) << cancel;
        EXPECT_EQ(result, CCurlDownloader::kDownloadDestroyed) << cancel;
    }
}

TEST_F(DownloaderTest, ACompletionTheSchedulerRefusesIsDeliveredAtOnce)
{
    int result = 99999;
    CCurlDownloader downloader(&m_loop.Clock());
    m_loop.Clock().SetLimits(0, 0);
    downloader.Download(Request(kSmall, 5000, &result));
    ASSERT_TRUE(Wait(result));
    m_loop.Clock().SetLimits(0, 1024);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Files(), std::set<std::string>{kSmall});

    // Without a completion the download runs and calls nothing.
    boost::filesystem::remove(m_dir / kSmall);
    SRecordingDownloadRequest silent = Request(kSmall, 5000, &result);
    silent.m_completion = nullptr;
    downloader.Download(silent);
    EXPECT_TRUE(m_loop.RunUntil([&] { return Files().size() == 1 && Files().count(kSmall) == 1; }));
}

} // namespace
