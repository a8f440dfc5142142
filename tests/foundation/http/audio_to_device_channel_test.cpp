// The streamed audio upload: real libcurl transfers against the simulated
// camera's speaker endpoint, and the read, idle-check and close logic on the
// executor's manual clock.

#include "FakeCamSuite.h"
#include "HttpTestLoop.h"

#include "foundation/http/AudioToDeviceChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace httptest;
using ipcam::CAudioToDeviceChannel;

namespace
{

const char kScenario[] = R"({"speaker": {"port": 0, "user": "u", "password": "p"}})";

const std::vector<std::string> kHeaders = {"Content-Type: audio/basic", "Transfer-Encoding: chunked", "Expect:"};
const uint32_t kIdleMs = 10000;

std::string Pattern(size_t length, int seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31) & 0xFF);
    return bytes;
}

class AudioToDeviceChannelTest : public httptest::FakeCamSuite<kScenario, false>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_cam && s_cam->SpeakerPort() > 0);
        s_cam->ClearSpeaker();
    }
    void TearDown() override
    {
        m_channel.reset();
        m_loop.Clock().RunPosted();
    }

    void Open(int port = -1, const std::string& password = "p", const std::string& path = "Kalo/audio.cgi?codec=g711u")
    {
        const SHttpEndpoint endpoint("127.0.0.1", 0, static_cast<unsigned>(port < 0 ? s_cam->SpeakerPort() : port));
        m_channel.reset(new CAudioToDeviceChannel(path, endpoint, Credentials("u", password), 1, kHeaders,
                                                  [this]() { OnClosed(); }, kIdleMs, 0, &m_loop.Clock()));
    }
    void OnClosed()
    {
        ++m_closed;
        if (m_keepOnClose)
            return;
        if (m_channel)
            m_channel->ClearScheduledTask();
        m_channel.reset();
    }
    void Send(const std::string& bytes)
    {
        m_channel->Send(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }
    bool Arrived(const std::string& expected, int post = 0, int timeoutMs = 10000)
    {
        return m_loop.RunUntil([&]() { return s_cam->SpeakerBody(post).size() >= expected.size(); }, timeoutMs) &&
               s_cam->SpeakerBody(post) == expected;
    }

    HttpTestLoop m_loop;
    std::unique_ptr<CAudioToDeviceChannel> m_channel;
    int m_closed = 0;
    bool m_keepOnClose = false;
};

TEST_F(AudioToDeviceChannelTest, TalkPeriodIsOneChunkedPostWithTheBytesInOrder)
{
    Open();
    EXPECT_EQ(m_channel->GetUrl(), "http://127.0.0.1:" + std::to_string(s_cam->SpeakerPort()) +
                                       "/Kalo/audio.cgi?codec=g711u");
    // Audio queued before the upload asks for data goes in its first chunks.
    const std::string first = Pattern(160, 1) + Pattern(160, 2);
    Send(Pattern(160, 1));
    Send(Pattern(160, 2));
    ASSERT_TRUE(Arrived(first));

    // The drained upload pauses; the next write resumes it on the same POST.
    ASSERT_TRUE(m_loop.RunUntil([&]() { return m_channel->GetState() == 2; }));
    const std::string second = Pattern(80, 3);
    Send(second);
    EXPECT_EQ(m_channel->GetState(), 1);
    ASSERT_TRUE(Arrived(first + second));

    EXPECT_EQ(s_cam->SpeakerPosts(), 1);
    EXPECT_FALSE(m_channel->IsStopped());
    EXPECT_EQ(m_closed, 0);
    const std::string headers = s_cam->SpeakerHeaders(0);
    EXPECT_EQ(headers.find("POST /Kalo/audio.cgi?codec=g711u HTTP/1.1\n"), 0u) << headers;
    EXPECT_NE(headers.find("Content-Type: audio/basic\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Transfer-Encoding: chunked\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Authorization: Basic ***\n"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Expect"), std::string::npos) << headers;
}

TEST_F(AudioToDeviceChannelTest, BufferLargerThanLibcurlOffersIsSplitAndTheBodyGoesOn)
{
    Open();
    // libcurl offers at most its upload buffer (16 to 64 KB) per read.
    const std::string big = Pattern(200 * 1024, 4);
    const std::string after = Pattern(160, 5);
    Send(big);
    Send(after);
    ASSERT_TRUE(Arrived(big + after, 0, 20000));
    ASSERT_TRUE(m_loop.RunUntil([&]() { return m_channel->GetState() == 2; }));
    Send(after);
    ASSERT_TRUE(Arrived(big + after + after, 0, 20000));
    EXPECT_EQ(s_cam->SpeakerPosts(), 1);
    EXPECT_FALSE(m_channel->IsStopped());
}

// Failures of the upload stop it and ask the owner to close at once (a task
// due now), not only at the next idle check.
TEST_F(AudioToDeviceChannelTest, FailedUploadStopsAndAsksToCloseAtOnce)
{
    struct SCase
    {
        const char* name;
        bool refused;
        const char* password;
        bool drop;
    };
    const SCase cases[] = {{"wrong credentials (401)", false, "wrong", false},
                           {"connection refused", true, "p", false},
                           {"connection reset mid-stream", false, "p", true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_closed = 0;
        s_cam->ClearSpeaker();
        Open(c.refused ? s_cam->RefusedPort() : -1, c.password);
        Send(Pattern(160, 6));
        if (c.drop)
        {
            ASSERT_TRUE(Arrived(Pattern(160, 6)));
            ASSERT_EQ(s_cam->DropSpeaker(), 1);
        }
        // A paused upload sees the reset when the next audio goes out.
        ASSERT_TRUE(m_loop.RunUntil([&]() {
            if (m_channel && c.drop)
                Send(Pattern(160, 8));
            return m_closed > 0;
        }));
        EXPECT_EQ(m_closed, 1);
        EXPECT_FALSE(m_channel);
    }
}

TEST_F(AudioToDeviceChannelTest, StoppedUploadIgnoresAudio)
{
    m_keepOnClose = true;
    Open(-1, "wrong");
    ASSERT_TRUE(m_loop.RunUntil([&]() { return m_closed > 0; }));
    EXPECT_TRUE(m_channel->IsStopped());
    EXPECT_TRUE(m_channel->IsClosing());
    Send(Pattern(160, 7));
    EXPECT_EQ(m_channel->GetQueuedBytes(), 0u);
}

// The read and idle logic without a running transfer: the channel's upload
// is registered but the loop never runs it, so only the test reads.
class AudioChannelLogicTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_channel.reset();
        m_loop.Clock().RunPosted();
    }
    void Open()
    {
        const SHttpEndpoint endpoint("127.0.0.1", 0, 9);
        m_channel.reset(new CAudioToDeviceChannel("Kalo/audio.cgi?codec=g711u", endpoint, Credentials("u", "p"), 1,
                                                  kHeaders, [this]() { OnClosed(); }, kIdleMs, 0, &m_loop.Clock()));
    }
    void OnClosed()
    {
        ++m_closed;
        if (m_channel)
            m_channel->ClearScheduledTask();
        m_channel.reset();
        // A task scheduled by the owner inside the close request must
        // survive the channel's destruction.
        m_loop.Clock().ScheduleAfterMs(5, [this]() { ++m_later; });
    }
    void Send(const std::string& bytes)
    {
        m_channel->Send(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }
    std::string Read(size_t space, size_t* result = nullptr)
    {
        std::string buffer(space, '\0');
        const size_t n = m_channel->ReadForTest(&buffer[0], space);
        if (result)
            *result = n;
        return n <= space ? buffer.substr(0, n) : std::string();
    }

    HttpTestLoop m_loop;
    std::unique_ptr<CAudioToDeviceChannel> m_channel;
    int m_closed = 0;
    int m_later = 0;
};

TEST_F(AudioChannelLogicTest, ThreeBuffersWithFourHundredBytesOfferedAreSplitInOrder)
{
    Open();
    const std::string a = Pattern(160, 1), b = Pattern(160, 2), c = Pattern(160, 3);
    Send(a);
    Send(b);
    Send(c);
    EXPECT_EQ(m_channel->GetQueuedBytes(), 480u);
    EXPECT_EQ(Read(400), a + b + c.substr(0, 80));
    EXPECT_EQ(Read(400), c.substr(80));
    size_t n = 0;
    Read(400, &n);
    EXPECT_EQ(n, static_cast<size_t>(CURL_READFUNC_PAUSE));
    EXPECT_EQ(m_channel->GetState(), 2);
    // A buffer larger than the space offered never ends the body (0).
    const std::string big = Pattern(1000, 4);
    Send(big);
    EXPECT_EQ(m_channel->GetState(), 1);
    std::string read;
    for (int i = 0; i < 4; ++i)
        read += Read(300);
    EXPECT_TRUE(read == big);
}

TEST_F(AudioChannelLogicTest, EmptyWriteIsIgnored)
{
    Open();
    m_channel->Send(reinterpret_cast<const uint8_t*>("x"), 0);
    m_channel->Send(nullptr, 5);
    EXPECT_EQ(m_channel->GetQueuedBytes(), 0u);
    EXPECT_EQ(m_channel->GetState(), 0);
    size_t n = 0;
    Read(400, &n);
    EXPECT_EQ(n, static_cast<size_t>(CURL_READFUNC_PAUSE)); // a pause, never 0
}

TEST_F(AudioChannelLogicTest, QueueIsBounded)
{
    Open();
    const std::string chunk = Pattern(64 * 1024, 5);
    for (int i = 0; i < 6; ++i)
        Send(chunk);
    EXPECT_EQ(m_channel->GetQueuedBytes(), CAudioToDeviceChannel::kMaxQueuedBytes);
}

// The bound holds for any length: queued bytes plus a length near 4 GB must
// not wrap into a small sum in a 32-bit size_t and be copied. The length is
// never read here, since the buffer is refused before any copy.
TEST_F(AudioChannelLogicTest, QueueBoundHoldsForLengthsNearTheTopOf32Bits)
{
    Open();
    Send(Pattern(16, 6));
    const uint8_t small[1] = {0};
    m_channel->Send(small, 0xFFFFFFFFu - 7u);
    EXPECT_EQ(m_channel->GetQueuedBytes(), 16u);
}

TEST_F(AudioChannelLogicTest, IdleUploadClosesAfterOneToTwoPeriodsAndSteadyAudioKeepsItOpen)
{
    Open();
    // Steady audio: every period the upload read something.
    for (int period = 0; period < 5; ++period)
    {
        Send(Pattern(160, period));
        Read(400);
        m_loop.AdvanceMs(kIdleMs);
        ASSERT_EQ(m_closed, 0) << period;
    }
    // Silence: the first check clears the activity, the second closes.
    m_loop.AdvanceMs(kIdleMs);
    EXPECT_EQ(m_closed, 1);
    EXPECT_FALSE(m_channel);
}

TEST_F(AudioChannelLogicTest, NewUploadClosesAtTheEarliestTwoPeriodsAfterOpening)
{
    Open();
    m_loop.AdvanceMs(kIdleMs - 1);
    m_loop.AdvanceMs(1); // first check: the opening counts as activity
    EXPECT_EQ(m_closed, 0);
    m_loop.AdvanceMs(kIdleMs - 1);
    EXPECT_EQ(m_closed, 0);
    m_loop.AdvanceMs(1);
    EXPECT_EQ(m_closed, 1);
}

TEST_F(AudioChannelLogicTest, IdleCheckThatCannotBeScheduledClosesTheUpload)
{
    // One task at most: the check in progress leaves no room for the next.
    m_loop.Clock().SetLimits(0, 1);
    Open();
    m_loop.AdvanceMs(kIdleMs);
    EXPECT_EQ(m_closed, 0);
    EXPECT_TRUE(m_channel->IsClosing());
    m_loop.Clock().RunPosted(); // the close request waits in a posted call
    EXPECT_EQ(m_closed, 1);

    // No room at all: the upload closes right away instead of staying open.
    m_loop.Clock().SetLimits(0, 0);
    m_closed = 0;
    Open();
    EXPECT_TRUE(m_channel->IsClosing());
    m_loop.Clock().RunPosted();
    EXPECT_EQ(m_closed, 1);
}

TEST_F(AudioChannelLogicTest, DestroyWithPendingCheckCancelsIt)
{
    Open();
    EXPECT_TRUE(m_loop.Clock().HasPending());
    m_channel.reset();
    EXPECT_FALSE(m_loop.Clock().HasPending());
    m_loop.AdvanceMs(3 * kIdleMs);
    EXPECT_EQ(m_closed, 0);
}

TEST_F(AudioChannelLogicTest, DestroyFromWithinTheCloseTaskIsSafe)
{
    Open();
    m_loop.AdvanceMs(kIdleMs);
    m_loop.AdvanceMs(kIdleMs); // the close request ran and destroyed the channel
    EXPECT_EQ(m_closed, 1);
    EXPECT_FALSE(m_channel);
    m_loop.AdvanceMs(5);
    EXPECT_EQ(m_later, 1);
}

} // namespace
