#pragma once
// Pieces the fuzz targets share: the invariant check, a password search
// that does not feed the fuzzer's comparison tracing, the record form of
// scripted inputs, clocks the targets move by hand and the quiet part of a
// camera HTTP channel.
//
// Record form: records start with '@' and an operation letter at the start
// of the input or of a line; the payload (after an optional line feed) runs
// to the next "\n@".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "media/live/UsageEnvironment.h"

namespace fuzzsupport
{

inline void Check(bool condition, const char* what, const std::string& detail = std::string())
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.substr(0, 400).c_str());
        std::abort();
    }
}

// Whether text holds needle. A plain loop: a library search would hand the
// needle (a password) to the fuzzer's comparison tracing.
inline bool Holds(const char* text, std::size_t length, const char* needle)
{
    std::size_t n = 0;
    while (needle[n] != '\0')
        ++n;
    for (std::size_t i = 0; i + n <= length; ++i)
    {
        std::size_t k = 0;
        while (k < n && text[i + k] == needle[k])
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

struct SRecord
{
    char op;
    std::string payload;
};

inline std::vector<SRecord> SplitRecords(const char* text, std::size_t size, std::size_t maxRecords)
{
    std::vector<SRecord> records;
    std::size_t i = 0;
    while (i < size && records.size() < maxRecords)
    {
        if (text[i] != '@' || (i > 0 && text[i - 1] != '\n') || i + 1 >= size)
        {
            ++i;
            continue;
        }
        SRecord record;
        record.op = text[i + 1];
        std::size_t start = i + 2;
        if (start < size && text[start] == '\n')
            ++start;
        std::size_t end = start;
        while (end < size && !(text[end] == '\n' && end + 1 < size && text[end + 1] == '@'))
            ++end;
        record.payload.assign(text + start, end - start);
        records.push_back(std::move(record));
        i = end;
    }
    return records;
}

// The RTSP/RTP layer's clocks, moved by the target.
class FuzzClock : public IClock
{
public:
    int64_t MonotonicUs() override { return mono; }
    int64_t WallUs() override { return wall; }
    void AdvanceUs(int64_t us)
    {
        mono += us;
        wall += us;
    }
    int64_t mono = 1000000;
    int64_t wall = INT64_C(1700000000) * 1000000;
};

// The delayed executor on a clock the target moves.
class FuzzExecutor : public ipcam::CDelayedExecutor
{
public:
    int64_t Now() const override { return m_now; }
    void AdvanceMs(int64_t ms) { m_now += ms * 1000000; }

private:
    int64_t m_now = 1000000000;
};

// The parts of a camera HTTP channel no target looks at.
class FuzzHttpChannelBase : public ipcam::IHttpChannel
{
public:
    void SetOption(int, bool) override {}
    void SetCredential(int, const std::string&) override {}
    unsigned GetReadPauseCode() override { return 0x10000001; }
    void Resume() override {}
    const std::string& GetLocalAddress() override { return m_local; }
    bool WasRedirected() override { return false; }
    bool IsRetriableError(unsigned short code) override { return code == 7 || code == 28 || code == 35; }
    boost::shared_ptr<ipcam::IPutData> CreatePutData() override { return {}; }
    boost::shared_ptr<ipcam::IPostData> CreatePostData() override { return {}; }
    boost::shared_ptr<ipcam::IHttpHeaders> CreateHeaders(const std::vector<std::string>&) override { return {}; }
    bool OnComplete(CURLcode) override { return false; }

private:
    std::string m_local = "10.1.2.3";
};

}  // namespace fuzzsupport
