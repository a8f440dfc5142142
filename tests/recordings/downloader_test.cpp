// The recording downloader against fakecam's storage card: results and what
// each leaves on disk (only a whole download with the listed size leaves its
// file; nothing else leaves anything, and a file that was there stays).

#include "foundation/http/FakeCamSuite.h"
#include "foundation/http/HttpTestLoop.h"
#include "recordings/CCurlDownloader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <curl/curl.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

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
        request.m_url = s_cam->HttpBase() + "sd/" + name;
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
    // A file of that name is there already: it is neither replaced nor removed.
    std::ofstream((m_dir / kSmall).string()) << "keep";
    int result = 99999;
    CCurlDownloader downloader(&m_loop.Clock());
    downloader.Download(Request(kSmall, 5000, &result));
    ASSERT_TRUE(Wait(result));
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    EXPECT_EQ(Files(), std::set<std::string>{kSmall});
    EXPECT_EQ(ReadAll((m_dir / kSmall).string()), "keep");

    // A directory that does not exist.
    SRecordingDownloadRequest request = Request(kSmall, 5000, &result);
    request.m_targetPath = (m_dir / "missing" / kSmall).string();
    result = 99999;
    downloader.Download(request);
    ASSERT_TRUE(Wait(result));
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    EXPECT_EQ(Files(), std::set<std::string>{kSmall});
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
