// The camera's analytics configuration reply, 16 engines of 64 enabled rules
// each, with parameter lines beside every rule's keys that fill the reply to
// the size asked for:
//   BM_AnalyticsReplyParse/MiB  the reply read (ParseAnalyticsResponse);
//   BM_AnalyticsConfigReply/MiB the configuration reply handler of the
//                               analytics protocol (bounds, error lines,
//                               reading, rule requests), what one reply
//                               costs the loop. 15 MiB lies beyond the
//                               reply bounds: refused.
// Run through bench/instructions.sh for instructions per reply, e.g.
//   bench/instructions.sh build/x86_64/bench/analytics_reply_bench 'BM_AnalyticsReplyParse/3$'

#include "support/AllocCounter.h"
#include "support/Measured.h"

#include "events/analytics/AnalyticsProtocolDevice.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{

using namespace kalo3::analytics;

// Builds the reply text for a target size rather than an exact one: the engine and rule keys are
// written in full whatever the target, and whole parameter lines then fill what is left. The sizes
// below are estimates, so the benchmarks report the real length as reply_bytes.
std::string Reply(size_t bytes)
{
    const char* names[] = {"FaceDetectionV1", "FaceDetectionV3", "ObjectTrackingEngineV1", "ObjectTrackingEngineV2"};
    const int engines = kMaxAnalyticsEngines;
    const int rules = kMaxAnalyticsEngineRules;
    std::string head = "OutOfFocus.Enabled=1\r\nOutOfFocus.Status=0\r\nTamper.Enabled=1\r\nTamper.Status=0\r\n"
                       "Analytics.Enabled=1\r\nAnalytics.Engine.Count=" +
                       std::to_string(engines) + "\r\n";
    // Keys of one rule, and one parameter line (about as long).
    const size_t ruleBytes = 3 * 48;
    const size_t lineBytes = 56;
    // The comparison comes first because these are unsigned sizes: a target smaller than the fixed
    // keys would wrap to a huge room instead of giving 0.
    const size_t room = bytes > head.size() + engines * rules * ruleBytes
                            ? bytes - head.size() - engines * rules * ruleBytes
                            : 0;
    // Whole lines per rule, rounded down. With 16 engines of 64 rules, 1 MiB leaves 1048576 - 126
    // - 147456 = 900994 bytes, and divided by 1024 * 56 that gives 15 lines per rule; 3 MiB gives
    // 52.
    const size_t perRule = room / (engines * rules * lineBytes);
    std::string reply = head;
    // The slack of 4096 covers lines that run longer than estimated, such as those of two-digit
    // engines and rules.
    reply.reserve(bytes + 4096);
    for (int e = 1; e <= engines; ++e)
    {
        const std::string prefix = "Analytics.Engine." + std::to_string(e);
        // Engine numbers start at 1, so engine 1 takes names[1] and engine 4 wraps round to
        // names[0]. Rule.Count has to agree with the loop below, which writes that many rules.
        reply += prefix + ".Enabled=1\r\n" + prefix + ".Name=" + names[e % 4] + "\r\n" + prefix + ".Action=1\r\n" +
                 prefix + ".ImageSourceId=1\r\n" + prefix + ".Rule.Count=" + std::to_string(rules) + "\r\n";
        for (int r = 1; r <= rules; ++r)
        {
            const std::string rule = prefix + ".Rule." + std::to_string(r);
            reply += rule + ".Enabled=1\r\n" + rule + ".Name=Rule " + std::to_string(r) + "\r\n" + rule +
                     ".Action=2\r\n";
            // Parameters count from 0, while engines and rules count from 1.
            for (size_t k = 0; k < perRule; ++k)
                reply += rule + ".Parameter." + std::to_string(k) + "=0123456789abcdef\r\n";
        }
    }
    return reply;
}

size_t Bytes(const benchmark::State& state)
{
    return static_cast<size_t>(state.range(0)) * 1024u * 1024u;
}

// Calls the parser directly, without the bounds check of the configuration handler, so the 15 MiB
// reply is expected to be read in full here.
void BM_AnalyticsReplyParse(benchmark::State& state)
{
    const std::string reply = Reply(Bytes(state));
    // Lives outside the measured body so that the last result can be checked after the loop;
    // replacing the previous result is part of what is measured.
    SAnalyticsResponse response;
    auto body = [&] {
        std::error_code error;
        // The length passed includes the terminating zero of c_str(), hence size() + 1.
        response = ParseAnalyticsResponse(reply.c_str(), static_cast<unsigned>(reply.size() + 1), error,
                                          SEngineSourceFilter());
    };
    benchcount::SCounts counted;
    uint64_t n = 0;
    for (auto _ : state)
    {
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        ++n;
    }
    // The error code is not looked at; the proof that the text was read is the rule count of the
    // last response, 16 * 64 = 1024.
    size_t rules = 0;
    for (const SAnalyticsEngineInfo& engine : response.engines)
        rules += engine.rules.size();
    if (rules != static_cast<size_t>(kMaxAnalyticsEngines * kMaxAnalyticsEngineRules))
        state.SkipWithError("not every rule was read");
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    benchcount::Report(state, counted, n, "reply");
}
BENCHMARK(BM_AnalyticsReplyParse)->Arg(1)->Arg(3)->Arg(15)->Unit(benchmark::kMillisecond);

// Takes the place of the camera connection: it sends nothing, but keeps the reply handler so that
// the benchmark can deliver the reply itself at the moment it measures.
class CBenchDevice : public kalo3::BasicDevice
{
public:
    void SendRequest(const char*, const std::string&, const ipcam::ReplyHandler& handler) override
    {
        // The first handler since the last clear() is the one for the configuration reply.
        // Requests made while that reply is handled must not replace it, so they are merely
        // counted.
        if (!config)
            config = handler;
        ++requests;
    }
    void Log(LogLevel, const char*) override {}

    ipcam::ReplyHandler config;
    size_t requests = 0;
};

void BM_AnalyticsConfigReply(benchmark::State& state)
{
    const std::string reply = Reply(Bytes(state));
    // Asked with the same pointer and length that the handler gets later, so the result check
    // after the loop knows whether to expect no engines or all 16.
    const bool refused = !AnalyticsReplyBeyondBounds(reply.c_str(), static_cast<unsigned>(reply.size() + 1)).empty();
    CBenchDevice device;
    CAnalyticsProtocolDevice protocol(&device, nullptr);
    SEngineSourceFilter filter;
    filter.second = 1;
    protocol.SetStreamSelection(filter, SMetadataStreamConfig(0, ""));
    size_t engines = 0;
    auto body = [&] {
        // Delivers the reply through the handler captured from ReadAlarmsAndAnalytics, which
        // therefore has to run before this body in each iteration.
        device.config(reply.c_str(), static_cast<unsigned>(reply.size() + 1));
        engines = protocol.GetResponse().engines.size();
    };
    benchcount::SCounts counted;
    uint64_t n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Must come before the new read: SendRequest stores a handler only when none is held, so
        // without this the reply would go to the handler of the previous iteration.
        device.config.clear();
        protocol.ReadAlarmsAndAnalytics([](int, std::vector<CameraRuleParameters>) { return true; },
                                        [](int, int, ClassificationElement) { return true; });
        state.ResumeTiming();
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        ++n;
    }
    // Looks at the last iteration alone: 0 engines for a refused reply, otherwise the full 16.
    if (engines != (refused ? 0u : static_cast<size_t>(kMaxAnalyticsEngines)))
        state.SkipWithError("the reply was not read as expected");
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.counters["refused"] = refused ? 1 : 0;
    benchcount::Report(state, counted, n, "reply");
}
BENCHMARK(BM_AnalyticsConfigReply)->Arg(1)->Arg(3)->Arg(15)->Unit(benchmark::kMillisecond);

} // namespace
