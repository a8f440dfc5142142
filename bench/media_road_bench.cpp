// The per-frame media road, in three stretches and whole:
//   BM_RtpSourceH264   RTP packets -> RTP source -> H.264 depacketiser ->
//                      unit in the session's video buffer;
//   BM_PayloadH264     units in the video buffer -> H.264 payload handler ->
//                      finished access unit;
//   BM_SessionFrameRoad  interleaved RTP on a loopback TCP connection ->
//                      RTSP session -> handler -> host record (the whole
//                      road of a frame, frame delivery to the host included).
// Per frame: heap allocations and bytes allocated; per media byte: bytes
// copied by memcpy/memmove (the kernel's copy of recv() comes on top).
// Argument 0 is a 1080p stream at about 4 Mbit/s, 1 a 360p one at 0.8.

#include "support/AllocCounter.h"
#include "support/BenchRtspPeer.h"
#include "support/BenchStream.h"
#include "support/Bitstream.h"
#include "support/Measured.h"

#include "media/live/RtpDepacketiser.h"
#include "media/live/RtpSource.h"
#include "media/live/UsageEnvironment.h"
#include "media/payload/H264PacketHandler.h"
#include "media/payload/H265PacketHandler.h"
#include "media/payload/MediaBuffer.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"

#include <benchmark/benchmark.h>

#include "foundation/util/DescriptorSet.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using benchstream::Bytes;

// The C library's size-checked memcpy, declared by hand so that it can be called under its own
// name, past the counted memcpy and memmove.
extern "C" void* __memcpy_chk(void* target, const void* source, size_t size, size_t targetSize);

// A copy the counters do not see: what the bench itself moves around.
void UncountedCopy(uint8_t* target, const uint8_t* source, std::size_t size)
{
    // The volatile pointer makes the compiler load the address and call through it, so it cannot
    // turn the call back into a plain memcpy that would be counted.
    static void* (*volatile copy)(void*, const void*, size_t, size_t) = __memcpy_chk;
    // The largest size_t as target size means the library's check can never fail; the caller alone
    // must keep size within the target.
    copy(target, source, size, static_cast<size_t>(-1));
}

// Any value but 1 keeps the defaults of SStreamShape, which are the 1080p stream.
benchstream::SStreamShape Shape(int64_t which)
{
    benchstream::SStreamShape shape;
    if (which == 1)
    {
        shape.width = 640;
        shape.height = 360;
        shape.keyBytes = 24000;
        // At 25 frames a second these frames alone make 3600 * 8 * 25 = 720000 bit/s; the larger
        // key frames bring it to about 0.8 Mbit/s.
        shape.otherBytes = 3600;
    }
    return shape;
}

const char* ShapeLabel(int64_t which)
{
    return which == 1 ? "360p 0.8 Mbit/s" : "1080p 4 Mbit/s";
}

MediaBuffer MakeVideoBuffer()
{
    return MediaBuffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
}

// ---------------------------------------------------------------------------
// RTP source and depacketiser.

struct SReader
{
    // Source and buffer are borrowed, and both must be set before Arm() is called.
    FramedSource* source = nullptr;
    MediaBuffer* buffer = nullptr;
    uint64_t units = 0;
    uint64_t bytes = 0;

    // One request yields one unit, so After() arms again. Each request names the start of the
    // buffer, so a unit overwrites the one before it; the bench needs just their number and size.
    void Arm() { source->getNextFrame(buffer->GetData(), buffer->GetCapacity(), &SReader::After, this, nullptr, nullptr); }
    // Static because the source takes a plain function pointer; self is the this pointer that
    // Arm() passed along.
    static void After(void* self, uint32_t size, uint32_t, ext::TimeVal, uint32_t, ext::TimeVal, ext::FrameFlags)
    {
        SReader* r = static_cast<SReader*>(self);
        ++r->units;
        r->bytes += size;
        r->Arm();
    }
};

void BM_RtpSourceH264(benchmark::State& state)
{
    const std::vector<benchstream::SFrame> gop = benchstream::MakeGop(Shape(state.range(0)));
    std::vector<benchstream::SWireFrame> wire;
    for (const benchstream::SFrame& f : gop)
        wire.push_back(benchstream::ToWire(f, false));

    FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    transport::SRtpDepacketiserConfig config;
    config.mediumName = "video";
    config.codecName = "H264";
    // Payload type and clock rate are given twice, here and to createNew below, and the two must
    // agree.
    config.payloadType = 96;
    config.clockRate = 90000;
    transport::TransportRtpSource* source = transport::TransportRtpSource::createNew(
        *env, 96, 90000, transport::CreateRtpDepacketiser(config), false);
    MediaBuffer buffer = MakeVideoBuffer();
    // Has to happen before Arm(), which hands the buffer's address and capacity to the source;
    // growing it afterwards could leave the source with an old address.
    buffer.Reserve(0x80000);
    SReader reader;
    reader.source = source;
    reader.buffer = &buffer;
    reader.Arm();

    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    std::size_t next = 0;
    uint64_t frames = 0;
    uint64_t media = 0;
    benchcount::SCounts counted;
    for (auto _ : state)
    {
        benchstream::SWireFrame& frame = wire[next];
        next = (next + 1) % wire.size();
        // Stamping rewrites the packet headers in place so that the same few frames can be sent
        // over and over; it is the bench's own work and stays out of time and counts.
        state.PauseTiming();
        benchstream::Stamp(frame, sequence, timestamp);
        // 3600 ticks of the 90 kHz clock are 40 ms, 25 frames a second. The 32-bit value wraps
        // after about 1.19 million frames, as RTP timestamps do.
        timestamp += 3600;
        state.ResumeTiming();
        const benchcount::SCounts before = benchcount::Now();
        auto body = [&] {
            for (std::size_t i = 0; i < frame.headers.size(); ++i)
            {
                // headers holds the offset at which each packet starts; a packet ends where the
                // next begins, the last at the end of the bytes. Offsets {0, 1400} in 2000 bytes
                // give packets of 1400 and 600 bytes.
                const std::size_t begin = frame.headers[i];
                const std::size_t end = i + 1 < frame.headers.size() ? frame.headers[i + 1] : frame.bytes.size();
                transport::TransportBufferedPacket* packet = source->GetFreePacket();
                packet->reset();
                packet->appendData(frame.bytes.data() + begin, static_cast<uint32_t>(end - begin));
                source->PacketReceived(packet);
                // No descriptor sets, since the packets do not come from a socket; the call gives
                // the scheduler its turn after each packet.
                scheduler->perform(nullptr, nullptr, nullptr);
            }
        };
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        ++frames;
        media += frame.mediaBytes;
    }
    benchmark::DoNotOptimize(reader.bytes);
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(media));
    benchcount::Report(state, counted, frames, "frame", media);
    // Teardown runs against the order of creation: the source uses the environment, and the
    // environment uses the scheduler, so the scheduler goes last.
    Medium::close(source);
    env->reclaim();
    delete scheduler;
}
BENCHMARK(BM_RtpSourceH264)->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// Payload handler.

// Feeds the frames, unit by unit, as the RTP layer leaves them at the start
// of the video buffer, one frame per iteration; counts what the handler
// does (the RTP layer's write of each unit is not counted).
void RunPayload(benchmark::State& state, VideoMediaSessionPacketHandler& handler, MediaBuffer& buffer,
                const std::vector<benchstream::SFrame>& frames, const char* label)
{
    std::size_t next = 0;
    // Milliseconds; it advances by 40 per frame below, which is 25 frames a second, and is
    // multiplied by 1000 for the unit time in microseconds.
    uint64_t time = 1700000000000ull;
    uint64_t count = 0;
    uint64_t delivered = 0;
    uint64_t media = 0;
    benchcount::SCounts counted;
    for (auto _ : state)
    {
        const benchstream::SFrame& frame = frames[next];
        next = (next + 1) % frames.size();
        const benchcount::SCounts before = benchcount::Now();
        auto body = [&] {
            for (std::size_t u = 0; u < frame.units.size(); ++u)
            {
                const Bytes& unit = frame.units[u];
                uint32_t granted = 0;
                // The buffer may grant less than was asked for, so the copy and HandlePacket both
                // use granted and not the unit's size.
                uint8_t* target = buffer.GetBuffer(static_cast<uint32_t>(unit.size()), granted);
                UncountedCopy(target, unit.data(), granted);
                SPacketUnitInfo info;
                // True for the last unit of the frame alone; with three units that is u = 2.
                info.endOfFrame = u + 1 == frame.units.size();
                info.hasUnitTime = true;
                info.unitTimeUs = static_cast<int64_t>(time) * 1000;
                // Set before HandlePacket, so that the handler has the end-of-frame mark and the
                // time of the unit it is about to take.
                handler.SetUnitInfo(info);
                if (handler.HandlePacket(granted, time) != 0)
                    ++delivered;
            }
        };
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        time += 40;
        ++count;
        media += frame.mediaBytes;
    }
    // Up to two frames may be unfinished: of 100 frames, 98 delivered pass and 97 do not. Adding
    // on the left avoids count - 2, which would wrap for very short runs.
    if (delivered + 2 < count)
        state.SkipWithError("the handler did not finish the frames");
    state.SetLabel(label);
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.SetBytesProcessed(static_cast<int64_t>(media));
    benchcount::Report(state, counted, count, "frame", media);
}

void BM_PayloadH264(benchmark::State& state)
{
    const std::vector<benchstream::SFrame> gop = benchstream::MakeGop(Shape(state.range(0)));
    MediaBuffer buffer = MakeVideoBuffer();
    H264PacketHandler handler(&buffer);
    // Sized for 1920x1080 with both shapes, so the 360p run works in a buffer of the same
    // reservation.
    buffer.Reserve(handler.EstimateBufferSize(1920, 1080));
    RunPayload(state, handler, buffer, gop, ShapeLabel(state.range(0)));
}
BENCHMARK(BM_PayloadH264)->Arg(0)->Arg(1);

// H.265 from the recorded test stream (320x240, 19 pictures), with VPS, SPS
// and PPS in front of every key picture as cameras send them.
std::vector<benchstream::SFrame> RecordedH265()
{
    // The fixture is found relative to this source file's path as compiled in, so the source tree
    // must still be there at run time. If it cannot be opened, the stream stays empty, no frames
    // result and the caller skips the benchmark.
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/')) + "/../tests/media/fixtures/h265_320x240.h265";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Bytes stream;
    if (f != nullptr)
    {
        uint8_t chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
            stream.insert(stream.end(), chunk, chunk + n);
        std::fclose(f);
    }
    const std::vector<Bytes> nals = testsupport::SplitAnnexB(stream);
    std::vector<Bytes> parameterSets;
    std::vector<benchstream::SFrame> frames;
    for (const Bytes& n : nals)
    {
        // The H.265 unit header takes two bytes and the third is read below, so shorter units are
        // passed over.
        if (n.size() < 3)
            continue;
        // The unit type sits in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33
        // (SPS), 0x44 gives 34 (PPS).
        const uint32_t type = (n[0] >> 1) & 63;
        if (type >= 32 && type <= 34)
        {
            // The first three parameter sets are kept and later repeats dropped; they are put back
            // in front of each key picture below.
            if (parameterSets.size() < 3)
                parameterSets.push_back(n);
            continue;
        }
        // Drops what is not picture data, such as SEI units (39 and 40).
        if (type > 21)
            continue;
        // The top bit of the third byte marks the first slice of a picture, so a new frame starts
        // here; slices without it join the frame already open.
        if ((n[2] & 0x80) != 0)
        {
            frames.emplace_back();
            // Types 16 to 21 are the random access pictures (BLA, IDR, CRA); larger types were
            // dropped above.
            frames.back().key = type >= 16;
            if (frames.back().key)
                frames.back().units = parameterSets;
        }
        // Slices that come before any picture start have no frame to join.
        if (frames.empty())
            continue;
        frames.back().units.push_back(n);
    }
    // Summed at the end so that the parameter sets copied into key frames count as media bytes
    // too.
    for (benchstream::SFrame& frame : frames)
        for (const Bytes& u : frame.units)
            frame.mediaBytes += u.size();
    return frames;
}

void BM_PayloadH265(benchmark::State& state)
{
    const std::vector<benchstream::SFrame> frames = RecordedH265();
    if (frames.empty())
    {
        state.SkipWithError("the recorded H.265 stream is missing");
        return;
    }
    MediaBuffer buffer = MakeVideoBuffer();
    ipcam::H265PacketHandler handler(&buffer);
    buffer.Reserve(handler.EstimateBufferSize(320, 240));
    RunPayload(state, handler, buffer, frames, "320x240 recorded");
}
BENCHMARK(BM_PayloadH265);

// ---------------------------------------------------------------------------
// The whole road over a loopback connection.

uint64_t g_hostFrames = 0;
uint64_t g_hostBytes = 0;

// The host callback carries no user pointer, so its counts live in globals. The session benchmark
// waits on g_hostFrames to learn that a frame has come all the way through.
extern "C" void CountHostFrame(SHostRecord* record, int)
{
    if (record != nullptr && record->m_command == HostCommandVideoFrame)
    {
        ++g_hostFrames;
        g_hostBytes += record->m_length;
    }
}

// A real RTSP session driven by hand: Open() points it at the bench's server, Pass() does one step
// of the loop, and finished frames go on to the host callback through OnVideoFrame.
class CBenchSession : public TessalyRtspCommandHandler
{
public:
    CBenchSession() : TessalyRtspCommandHandler(1, 0, 0, nullptr) {}
    void Open(const std::string& url)
    {
        // Parsing comes first, so that the scheme and transport set below are not overwritten by
        // what the address says; Restart() then begins with the final values.
        StreamUrl().ParseStreamAddress(url);
        StreamUrl().m_scheme = "rtsp";
        StreamUrl().m_transportType = transport::TransportRtspTcp;
        StreamUrl().m_transportGiven = false;
        Restart();
    }
    int GetVideoWidth() override { return 1920; }
    int GetVideoHeight() override { return 1080; }
    void OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t flags,
                      ext::TimeVal time) override
    {
        // The finished frame lies at the start of the video buffer. The time is split into seconds
        // and milliseconds: 123456 microseconds become 123, and values below 1000 fit the 16-bit
        // field.
        SendVideoFrame(GetVideoBuffer().GetData(), length, 0x00460100u, time.tv_sec,
                       static_cast<uint16_t>(time.tv_usec / 1000), codecId == 7 ? 0x40u : 0u,
                       static_cast<uint8_t>(frameType), flags, 0, nullptr);
    }
    void OnAudioFrame(uint32_t, uint32_t, ext::TimeVal) override {}
    void OnVideoFrameTiming(ext::TimeVal, ext::TimeVal, ext::FrameFlags) override {}
    // One pass of a loop: the session's descriptors, a select() that does
    // not wait, its step.
    void Pass()
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int highest = FdSet(&r, &w, &e);
        timeval none{0, 0};
        // With no descriptor to watch, or after a failed select(), the sets say nothing about
        // readiness. They are emptied so that Perform() does not take a descriptor for ready, yet
        // it still runs and can move the session on.
        if (highest < 0 || SelectDescriptors(highest + 1, &r, &w, &e, &none) < 0)
        {
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
        }
        Perform(&r, &w, &e);
        TakeError();
    }
};

// Describes one H.264 track with payload type 96 and a 90 kHz clock. The SPS is made from the same
// shape as the frames, so the description and the stream agree on the picture size.
std::string BenchSdp(const benchstream::SStreamShape& shape)
{
    const Bytes sps = benchstream::MakeSps(shape.width, shape.height);
    const Bytes pps = benchstream::MakePps();
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
           benchstream::SpropParameterSets(sps, pps) + "\r\na=control:track1\r\n";
}

void BM_SessionFrameRoad(benchmark::State& state)
{
    const benchstream::SStreamShape shape = Shape(state.range(0));
    const std::vector<benchstream::SFrame> gop = benchstream::MakeGop(shape);
    std::vector<benchstream::SWireFrame> wire;
    for (const benchstream::SFrame& f : gop)
        wire.push_back(benchstream::ToWire(f, true));

    SetHostCallback(&CountHostFrame);
    benchpeer::CBenchRtspPeer peer(BenchSdp(shape));
    CBenchSession session;
    session.Open(peer.Url());
    // Server and session share this thread, so they take turns until the session plays. The limit
    // of 2000 rounds ends a handshake that never completes.
    for (int i = 0; i < 2000 && peer.Playing() == 0; ++i)
    {
        peer.Pump();
        session.Pass();
    }
    if (peer.Playing() == 0)
    {
        state.SkipWithError("the session did not reach PLAY");
        SetHostCallback(nullptr);
        return;
    }

    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    std::size_t next = 0;
    uint64_t frames = 0;
    uint64_t media = 0;
    uint64_t passes = 0;
    benchcount::SCounts counted;
    // Cleared after the handshake, so the check at the end compares frames queued in the loop with
    // frames that reached the host.
    g_hostFrames = 0;
    auto pass = [&session] { session.Pass(); };
    for (auto _ : state)
    {
        benchstream::SWireFrame& frame = wire[next];
        next = (next + 1) % wire.size();
        benchstream::Stamp(frame, sequence, timestamp);
        timestamp += 3600;
        // One more than has arrived so far, not the number queued, so a frame that was lost does
        // not hold up the later ones.
        const uint64_t want = g_hostFrames + 1;
        peer.Queue(0, &frame.bytes);
        double seconds = 0;
        // A frame can need several passes to come through. The guard ends the wait if it never
        // arrives, and the check after the loop then reports lasting losses.
        for (int guard = 0; g_hostFrames < want && guard < 100000; ++guard)
        {
            // The server's sending stays outside the clock and the counters; just the session's
            // pass is measured.
            peer.Pump();
            const benchcount::SCounts before = benchcount::Now();
            const auto t0 = std::chrono::steady_clock::now();
            benchmeasure::Run(pass);
            const auto t1 = std::chrono::steady_clock::now();
            ++passes;
            counted += benchcount::Now() - before;
            seconds += std::chrono::duration<double>(t1 - t0).count();
        }
        // The sum over this frame's passes is handed over as manual time, because the automatic
        // timer would include the server's work on the same thread.
        state.SetIterationTime(seconds);
        ++frames;
        media += frame.mediaBytes;
    }
    // Allows two frames to be missing at the end, with the same unsigned-safe form as in
    // RunPayload.
    if (g_hostFrames + 2 < frames)
        state.SkipWithError("frames did not reach the host");
    state.SetLabel(ShapeLabel(state.range(0)));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(media));
    benchcount::Report(state, counted, frames, "frame", media);
    state.counters["passes_per_frame"] = static_cast<double>(passes) / static_cast<double>(frames > 0 ? frames : 1);
    // The session is closed while the callback is still set, and the callback is removed
    // afterwards so that later benchmarks do not inherit it.
    session.Close();
    SetHostCallback(nullptr);
}
BENCHMARK(BM_SessionFrameRoad)->Arg(0)->Arg(1)->UseManualTime();

} // namespace
