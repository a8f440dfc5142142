// The camera's endless metadata response into the metadata channel: header
// lines, body pieces, the normal end, failures with any status, silence
// (the inactivity check) and a scheduler that may be full, with the
// channel's reopen schedule.
//
// Input: a first byte of settings (bits 0-1 the scheduler's task limit: 1,
// 2, 3 or none; bit 2 no inactivity check), then records: one letter and a
// payload up to the next '\n'; a '\' before the '\n' keeps it in the
// payload:
//   H  a header line (CRLF added)    B  the blank line that ends the header
//   D  a body piece                  Z  the response ends normally (with D's form)
//   E  the request fails (payload: the status number)
//   T  time passes (payload: seconds, at most an hour)
//
// Invariants: the channel never starts a request while one is in flight;
// the data handler gets exactly the bytes of the pieces, in order; the
// observer gets header blocks of at most kMaxHeaderLines non-blank lines;
// after a failure other than 401 or 490, after the normal end and after
// silence the stream is opened again within its delay (once the scheduler
// has room), and after 401 or 490 it is not; once the channel is gone no
// task of it stays behind, and the observer heard of the closing exactly
// once.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "foundation/http/IChannelObserver.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/http/MetadataChannel.h"
#include "foundation/sched/DelayedExecutor.h"

namespace
{

using fuzzsupport::FuzzExecutor;
using fuzzsupport::Check;

// The request in flight, answered by the input.
class FuzzChannel : public fuzzsupport::FuzzHttpChannelBase
{
public:
    void StartRequest(const std::string&, unsigned, unsigned, ipcam::HttpSetupFunction,
                      ipcam::HttpHeaderLineHandler header, ipcam::HttpDataHandler data,
                      ipcam::HttpErrorHandler error) override
    {
        Check(!inFlight, "request started while one is in flight");
        inFlight = true;
        ++starts;
        m_header = header;
        m_data = data;
        m_error = error;
    }
    void Cancel() override { inFlight = false; }
    bool IsCompleting() const override { return m_completing; }

    void Header(const std::string& line)
    {
        if (inFlight && m_header)
            m_header(line.data(), static_cast<unsigned>(line.size()));
    }
    void Data(const std::string& piece, bool end)
    {
        if (!inFlight || !m_data)
            return;
        ipcam::HttpDataHandler data = m_data;
        if (end)
        {
            inFlight = false;
            m_completing = true;
        }
        data(piece.data(), static_cast<unsigned>(piece.size()));
        m_completing = false;
    }
    void Fail(unsigned short status)
    {
        if (!inFlight || !m_error)
            return;
        inFlight = false;
        ipcam::HttpErrorHandler error = m_error;
        error(status, "", 1);
    }

    bool inFlight = false;
    int starts = 0;

private:
    ipcam::HttpHeaderLineHandler m_header;
    ipcam::HttpDataHandler m_data;
    ipcam::HttpErrorHandler m_error;
    bool m_completing = false;
};

class FuzzObserver : public ipcam::IChannelObserver
{
public:
    void OnChannelError(int, const std::string&, bool, unsigned short, const char*, unsigned) override {}
    void OnResponseHeaders(std::vector<std::string> lines, const std::string&, int) override
    {
        Check(lines.size() <= ipcam::CMetadataHttpChannel::kMaxHeaderLines, "header block beyond its bound");
        for (const std::string& line : lines)
            Check(line.size() >= 2 && line != "\r\n", "blank line in a header block");
    }
    void OnChannelAlive(int, const std::string&) override {}
    void OnChannelClosed() override { ++closed; }
    void OnChannelLog(const char*) override {}
    void SetChannelText(const std::string&) override {}
    int closed = 0;
};

void Run(FuzzExecutor& executor)
{
    for (int i = 0; i < 4; ++i)
    {
        executor.RunPosted();
        executor.RunAllDue();
    }
}

// Lets time pass in steps of a second, running what falls due.
void Pass(FuzzExecutor& executor, int seconds)
{
    for (int i = 0; i < seconds; ++i)
    {
        executor.AdvanceMs(1000);
        Run(executor);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    FuzzExecutor executor;
    const unsigned limit = settings & 3;
    if (limit != 0)
        executor.SetLimits(0, limit);
    FuzzChannel http;
    FuzzObserver observer;
    std::string delivered;
    std::string given;
    {
        ipcam::CMetadataHttpChannel channel(
            "http://127.0.0.1/Kalo/metadata.cgi?stream=1",
            [&delivered](const char* d, unsigned n) {
                delivered.append(d, n);
                return false;
            },
            ipcam::HttpSetupFunction(), &http, &executor, &observer, settings & 4 ? 0 : 10, 1);
        Run(executor);

        std::size_t pos = 1;
        int records = 0;
        while (pos < size && records++ < 128)
        {
            const char op = static_cast<char>(data[pos++]);
            std::string payload;
            while (pos < size && data[pos] != '\n')
            {
                if (data[pos] == '\\' && pos + 1 < size && data[pos + 1] == '\n')
                    ++pos;
                payload += static_cast<char>(data[pos++]);
            }
            ++pos;
            const int startsBefore = http.starts;
            bool expectReopen = false;
            bool expectNone = false;
            switch (op)
            {
            case 'H': http.Header(payload + "\r\n"); break;
            case 'B': http.Header("\r\n"); break;
            case 'D':
            case 'Z':
                if (http.inFlight)
                {
                    given += payload;
                    expectReopen = op == 'Z';
                }
                http.Data(payload, op == 'Z');
                break;
            case 'E':
            {
                const unsigned long status = std::strtoul(payload.c_str(), nullptr, 10);
                const unsigned short code = static_cast<unsigned short>(status > 65535 ? 65535 : status);
                if (http.inFlight)
                {
                    expectReopen = code != 401 && code != 490;
                    expectNone = !expectReopen;
                }
                http.Fail(code);
                break;
            }
            case 'T':
            {
                const unsigned long seconds = std::strtoul(payload.c_str(), nullptr, 10);
                Pass(executor, static_cast<int>(seconds > 3600 ? 3600 : seconds));
                break;
            }
            default: break;
            }
            Run(executor);
            Check(delivered == given, "data handler did not get the pieces as given");
            if (expectReopen)
            {
                Pass(executor, ipcam::CMetadataHttpChannel::kReopenAfterErrorSeconds + 1);
                Check(http.starts > startsBefore, "stream not opened again");
            }
            if (expectNone)
            {
                Pass(executor, 2 * ipcam::CMetadataHttpChannel::kFirstCheckSeconds);
                Check(http.starts == startsBefore && !http.inFlight, "stream opened again after a refusal");
            }
            // Silence: with the inactivity check on, the stream is closed
            // and opened again.
            if (op == 'T' && !(settings & 4) && http.inFlight && limit == 0)
            {
                const int before = http.starts;
                Pass(executor, ipcam::CMetadataHttpChannel::kFirstCheckSeconds + 2);
                Check(http.starts > before, "silent stream not opened again");
            }
        }
    }
    Check(observer.closed == 1, "closing not told exactly once");
    Run(executor);
    Check(!executor.HasPending(), "tasks outlive the channel");
    return 0;
}
