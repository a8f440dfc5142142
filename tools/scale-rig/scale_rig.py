#!/usr/bin/python3
"""Scale rig: N simulated cameras x 2 streams on loopback, the module under
corvane3-host, and what it costs, next to ffmpeg and GStreamer on one of the
same streams in the same run.

    tools/scale-rig/scale_rig.py --cameras 8 [--streams 1|2] [--transport tcp|udp|http]
        [--seconds 130] [--build build/x86_64] [--module SO] [--work DIR] [--per-shard 32]
        [--warm-up 15] [--no-compare] [--no-audio] [--no-long-lived]
        [--address-base 127.0.1] [--port-offset 0]

--streams 1 plays only each camera's 1080p stream: with --cameras 1 that is
the one-stream comparison with ffmpeg and GStreamer.

Cameras (camera_shard.py, several per process): an HTTP camera API and
GStreamer's RTSP server per loopback address (TCP and the tunnel:
127.0.1.1 and up, or from --address-base, same ports; UDP: all on
127.0.0.1 with a port pair each, moved by --port-offset, see the README),
both streams looping pre-encoded clips, 1080p25 at 4 Mbit/s and 360p25 at
0.8 Mbit/s, each with a looping G.711 u-law track (not with --no-audio),
made once with ffmpeg into the work directory. The cameras open the event
stream and the continuous analytics stream, or with --no-long-lived say
they have none.

Printed: Read-thread CPU and process CPU (from /proc, whole run and the
steady window), the processing loop's own figures (longest pass, passes
over 32 ms, per 60 s report), video and audio frames received against
frames sent, RSS per camera, configuration-to-first-frame p50/max, and the
CPU of ffmpeg (copy to null) and GStreamer (rtspsrc ! depayloaders !
fakesink) on camera 1's 1080p stream in the steady window's seconds (they
start --warm-up seconds before it), against the Read thread's and the
process's CPU per stream. A run should last past the module's second 60 s
report (the first one holds the start-up).
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, flush=True)


def make_clips(work):
    clips = {}
    for name, size, rate in (("clip1080.h264", "1920x1080", "4M"), ("clip360.h264", "640x360", "800k")):
        path = os.path.join(work, name)
        clips[name] = path
        if os.path.exists(path):
            continue
        log("making %s (once)" % name)
        # A moving test picture with noise, so that the encoder spends the
        # bit rate; one key frame a second, no B pictures (as cameras do).
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25,noise=alls=12:allf=t" % size, "-t", "12",
                        "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-bf", "0",
                        "-g", "25", "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-f", "h264", path + ".tmp"],
                       check=True)
        os.replace(path + ".tmp", path)
    return clips["clip1080.h264"], clips["clip360.h264"]


def make_audio(work):
    """The cameras' audio: 12 s of G.711 u-law, 8 kHz mono, raw."""
    path = os.path.join(work, "audio.ulaw")
    if not os.path.exists(path):
        log("making audio.ulaw (once)")
        # A tone with noise, as long as the clips.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000,volume=0.5", "-f", "lavfi", "-i",
                        "anoisesrc=sample_rate=8000:amplitude=0.05", "-filter_complex", "amix=inputs=2",
                        "-t", "12", "-ar", "8000", "-ac", "1", "-f", "mulaw", path + ".tmp"], check=True)
        os.replace(path + ".tmp", path)
    return path


# Filled during the run, printed with the report.
RUN_INFO = {}


def descriptors_in_use(pid):
    """(descriptors, sockets) the process holds now."""
    total = sockets = 0
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            total += 1
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    sockets += 1
            except OSError:
                pass
    except OSError:
        pass
    return total, sockets


def camera_addresses(count, transport, base=(127, 0, 1), port_offset=0):
    """base: the first three numbers of the first camera's address (TCP and
    the tunnel); port_offset moves the UDP cameras' ports, so that a second
    rig can run beside another one."""
    cameras = []
    for k in range(1, count + 1):
        if transport == "udp":
            # GStreamer's server sends RTP from 127.0.0.1 whatever its RTSP
            # address, and the module takes datagrams only from the RTSP
            # peer: UDP cameras all stand on 127.0.0.1, each on its own ports.
            cameras.append({"address": "127.0.0.1", "http": 20000 + port_offset + k,
                            "rtsp": 30000 + port_offset + k})
        else:
            cameras.append({"address": "%d.%d.%d.%d" % (base[0], base[1], base[2] + (k - 1) // 250,
                                                        1 + (k - 1) % 250),
                            "http": 8080, "rtsp": 8554})
    return cameras


def address_base(text):
    """"127.0.9" -> (127, 0, 9); room for 255 cameras (250 an address
    block) and on loopback."""
    try:
        parts = tuple(int(p) for p in text.split("."))
    except ValueError:
        parts = ()
    if len(parts) != 3 or parts[0] != 127 or not all(0 <= p <= 255 for p in parts) or parts[2] + 1 > 255:
        raise argparse.ArgumentTypeError("three numbers of a loopback address, e.g. 127.0.9")
    return parts


def devices_xml(cameras, transport, streams):
    channel = '<Codec><Encoder Number="0"><Channel Number="0" Enabled="1"/></Encoder></Codec>'
    second = ('<Context Number="1"><Video><Input Number="0" Name="Stream 2"/></Video>%s</Context>' % channel)
    parts = []
    for n, camera in enumerate(cameras, start=1):
        option = {"udp": "#transport=udp", "http": "#transport=rtsph"}.get(transport, "")
        address = camera["address"] + option
        parts.append('<Device Number="%d" Enabled="1" ipAddress="%s" Port="%d" username="admin" password="admin" '
                     'HttpConfig="1"><Video Inputs="1"><Input Number="0" Name="Stream 1"/></Video>%s%s</Device>'
                     % (n, address, camera["http"], channel, second if streams == 2 else ""))
    return '<Orvedo Delta="1"><Devices ID="4587520">%s</Devices></Orvedo>' % "".join(parts)


def cpu_ticks(path):
    """utime + stime of a /proc stat file, in clock ticks."""
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def read_thread(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "c3-read":
                    return int(tid)
        except OSError:
            pass
    return None


def status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def udp_receive_drops():
    """Datagrams the kernel dropped for a full socket receive buffer (this
    network namespace), or None."""
    try:
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return int(rows[1][rows[0].index("RcvbufErrors")])
    except (OSError, IndexError, ValueError):
        return None


def sample(pid, tid, cameras=(), clients=None):
    """CPU ticks now of the Read thread, the host process, the cameras (all
    together) and each comparison client (None for one that has ended)."""
    ticks = [cpu_ticks("/proc/%d/stat" % p) for p in cameras]
    return {"t": time.monotonic(), "read": cpu_ticks("/proc/%d/task/%d/stat" % (pid, tid)) if tid else None,
            "process": cpu_ticks("/proc/%d/stat" % pid),
            "cameras": sum(ticks) if ticks and None not in ticks else None,
            "clients": {name: cpu_ticks("/proc/%d/stat" % proc.pid) if proc.poll() is None else None
                        for name, proc in (clients or {}).items()}}


def compare_clients(url, proto, audio):
    """ffmpeg and GStreamer each playing url (video and, with audio, its
    audio) to nothing."""
    # rtspsrc tunnels through HTTP for an rtsph:// URL (protocols=http
    # alone leaves it no transport).
    source = ["location=" + url.replace("rtsp://", "rtsph://", 1)] if proto == "http" else \
        ["location=" + url, "protocols=" + proto]
    gst = ["gst-launch-1.0", "-q", "rtspsrc"] + source + ["name=src", "src.", "!", "rtph264depay", "!", "fakesink"]
    if audio:
        gst += ["src.", "!", "rtppcmudepay", "!", "fakesink"]
    return {
        "ffmpeg copy to null": ["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", proto, "-i", url,
                                "-c", "copy", "-f", "null", "-"],
        "GStreamer rtspsrc+depay": gst,
    }


def stop_clients(clients):
    for proc in clients.values():
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    for proc in clients.values():
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main(argv=None):
    parser = argparse.ArgumentParser(description="scale rig of the module")
    parser.add_argument("--cameras", type=int, default=8)
    parser.add_argument("--streams", type=int, choices=[1, 2], default=2, help="streams per camera")
    parser.add_argument("--transport", choices=["tcp", "udp", "http"], default="tcp",
                        help="interleaved TCP, UDP, or tunnelled through HTTP")
    parser.add_argument("--seconds", type=float, default=130.0)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/x86_64"))
    parser.add_argument("--module", default="", help="another build's module (e.g. to compare with an older one)")
    parser.add_argument("--work", default="")
    parser.add_argument("--per-shard", type=int, default=32, help="cameras per camera process")
    parser.add_argument("--warm-up", type=float, default=15.0,
                        help="seconds the comparison clients play before the steady window opens")
    parser.add_argument("--no-compare", action="store_true")
    parser.add_argument("--no-audio", action="store_true", help="video-only streams")
    parser.add_argument("--no-long-lived", action="store_true",
                        help="cameras without the event stream and the continuous analytics stream")
    parser.add_argument("--address-base", type=address_base, default=(127, 0, 1),
                        help="the first camera's address without its last number, TCP and the tunnel "
                             "(default 127.0.1: cameras on 127.0.1.1 and up)")
    parser.add_argument("--port-offset", type=int, default=0,
                        help="added to the UDP cameras' ports (HTTP 20000+N+k, RTSP 30000+N+k)")
    args = parser.parse_args(argv)
    if not 1 <= args.cameras <= 255:
        parser.error("1 to 255 cameras")
    if args.address_base[2] + (args.cameras - 1) // 250 > 255:
        parser.error("no room for %d cameras above %s" % (args.cameras, ".".join(map(str, args.address_base))))
    if not 0 <= args.port_offset <= 65535 - 30000 - args.cameras:
        parser.error("the port offset takes the UDP cameras' ports beyond 65535")

    host = os.path.join(args.build, "tools/corvane3-host/corvane3-host")
    module = args.module or os.path.join(args.build, "libcorvane3PI.so")
    for path in (host, module):
        if not os.path.exists(path):
            sys.exit("missing %s: build first" % path)
    work = args.work or os.path.join(tempfile.gettempdir(), "corvane3-scale-rig")
    os.makedirs(work, exist_ok=True)
    clip1, clip2 = make_clips(work)
    audio = None if args.no_audio else make_audio(work)
    run = tempfile.mkdtemp(prefix="run-", dir=work)

    cameras = camera_addresses(args.cameras, args.transport, args.address_base, args.port_offset)
    shards = []
    clients = {}
    try:
        for s in range(0, len(cameras), args.per_shard):
            shard = {"cameras": cameras[s:s + args.per_shard], "clip1": clip1, "clip2": clip2, "audio": audio,
                     "long_lived": not args.no_long_lived,
                     "stats": os.path.join(run, "sent-%d.json" % s), "tunnel": args.transport == "http",
                     "requests": os.path.join(run, "requests-%d.json" % s)}
            shard_path = os.path.join(run, "shard-%d.json" % s)
            with open(shard_path, "w") as f:
                json.dump(shard, f)
            err = open(os.path.join(run, "shard-%d.log" % s), "w")
            proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools/scale-rig/camera_shard.py"),
                                     "--shard", shard_path], stdout=subprocess.PIPE, stderr=err, text=True)
            shards.append((proc, shard["stats"]))
        for proc, _ in shards:
            if (proc.stdout.readline() or "").strip() != "READY":
                sys.exit("a camera process did not start (see %s)" % run)

        config = os.path.join(run, "devices.xml")
        with open(config, "w") as f:
            f.write(devices_xml(cameras, args.transport, args.streams))
        script = os.path.join(run, "run.scenario")
        with open(script, "w") as f:
            f.write("config devices.xml\n")
        out_path = os.path.join(run, "host.out")
        out = open(out_path, "w")
        started = time.monotonic()
        hostproc = subprocess.Popen([host, "--module", module, "--workdir", run, "--script", script,
                                     "--seconds", str(args.seconds), "--quiet"], stdout=out, stderr=subprocess.STDOUT,
                                    cwd=run)
        tid = None
        while tid is None and hostproc.poll() is None and time.monotonic() - started < 10:
            time.sleep(0.05)
            tid = read_thread(hostproc.pid)
        first = sample(hostproc.pid, tid)
        drops0 = udp_receive_drops()
        # The module loaded and opened, its cameras not yet streaming.
        base_rss = status_kb(hostproc.pid, "VmRSS")

        # The steady window: from the middle of the run to near its end.
        window_start = started + max(args.seconds / 2, min(70.0, args.seconds - 20))
        window_end = started + args.seconds - 3
        # The comparison clients start --warm-up seconds before it (or 2 s
        # into a run too short for that), so that their start-up (probing
        # the stream) is over when their CPU is sampled with the module's.
        clients_at = max(started + 2, window_start - args.warm_up)
        while not args.no_compare and time.monotonic() < clients_at and hostproc.poll() is None:
            time.sleep(0.2)
        if not args.no_compare and hostproc.poll() is None:
            url = "rtsp://%s:%d/compare/1" % (cameras[0]["address"], cameras[0]["rtsp"])
            for name, cmd in compare_clients(url, args.transport, audio is not None).items():
                with open(os.path.join(run, "client-%s.log" % cmd[0]), "w") as err:
                    clients[name] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                     stderr=err)
        clients_started = time.monotonic()
        while time.monotonic() < window_start and hostproc.poll() is None:
            time.sleep(0.2)
        camera_pids = [proc.pid for proc, _ in shards]
        steady0 = sample(hostproc.pid, tid, camera_pids, clients)
        RUN_INFO["descriptors"] = descriptors_in_use(hostproc.pid)
        while time.monotonic() < window_end and hostproc.poll() is None:
            time.sleep(0.2)
        steady1 = sample(hostproc.pid, tid, camera_pids, clients)
        stop_clients(clients)
        compare = {}
        if clients:
            compare = {"warm_up": steady0["t"] - clients_started}
        rss = status_kb(hostproc.pid, "VmRSS")
        hwm = status_kb(hostproc.pid, "VmHWM")
        last = sample(hostproc.pid, tid)
        drops1 = udp_receive_drops()
        # The cameras stop sending for the last seconds before the host
        # closes: the frames still in flight arrive meanwhile, so frames
        # sent and not received are frames lost.
        for proc, _ in shards:
            proc.send_signal(signal.SIGUSR1)
        hostproc.wait(timeout=60)
        out.close()
    finally:
        stop_clients(clients)
        for proc, _ in shards:
            if proc.poll() is None:
                proc.terminate()
        for proc, _ in shards:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()

    sent = {}
    for _proc, stats in shards:
        try:
            with open(stats) as f:
                for key, mounts in json.load(f).items():
                    sent[key] = mounts
        except (OSError, ValueError):
            pass

    requests = {}
    for s in range(0, len(cameras), args.per_shard):
        try:
            with open(os.path.join(run, "requests-%d.json" % s)) as f:
                requests.update(json.load(f))
        except (OSError, ValueError):
            pass

    text = open(out_path).read()
    report_request_gaps(requests)
    if "descriptors" in RUN_INFO:
        total, sockets = RUN_INFO["descriptors"]
        log("  descriptors in use in the steady window: %d, %d of them sockets (%.1f sockets per camera)"
            % (total, sockets, sockets / float(len(cameras))))
    drops = drops1 - drops0 if drops0 is not None and drops1 is not None else None
    report(args, cameras, text, sent, first, steady0, steady1, last, (base_rss, rss, hwm), compare, run, drops)
    return 0


def report_request_gaps(requests, pause=3.0):
    """From every camera's timed request log: the time from each reply of its
    start-up (the requests up to its first pause of 3 s) to its next request."""
    gaps = []
    for rows in requests.values():
        rows = sorted(rows, key=lambda r: r[0])
        for i, (_arrived, answered, _path) in enumerate(rows):
            if answered is None:
                continue  # a long-lived stream
            later = [r[0] for r in rows[i + 1:] if r[0] >= answered]
            if not later:
                continue
            gap = later[0] - answered
            if gap >= pause:
                break
            gaps.append(gap)
    if not gaps:
        return
    gaps.sort()
    log("  camera start-up, reply to the camera's next request: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
        "(%d replies, %d of them 900 ms or more)"
        % (1000 * statistics.median(gaps), 1000 * gaps[min(len(gaps) - 1, int(0.99 * len(gaps)))],
           1000 * gaps[-1], len(gaps), sum(1 for g in gaps if g >= 0.9)))


def report(args, cameras, text, sent, first, steady0, steady1, last, memory, compare, run, drops=None):
    streams = args.streams * len(cameras)
    base_rss, rss, hwm = memory
    log("")
    log("scale rig: %d cameras x %d streams over %s, %s, %s, %.0f s (load %s)"
        % (len(cameras), args.streams, args.transport.upper(),
           "video only" if args.no_audio else "video and audio",
           "no long-lived streams" if args.no_long_lived else "both long-lived streams",
           args.seconds, " ".join("%.2f" % v for v in os.getloadavg())))
    log("  files of this run: %s" % run)

    def cpu(a, b, key):
        if a.get(key) is None or b.get(key) is None:
            return None
        return (b[key] - a[key]) / TICKS, b["t"] - a["t"]

    for label, a, b in (("whole run", first, last), ("steady window", steady0, steady1)):
        r = cpu(a, b, "read")
        p = cpu(a, b, "process")
        if r and p and r[1] > 0:
            log("  %-14s Read thread %.2f CPU-s in %.0f s (%.1f %% of a core), process %.2f CPU-s (%.1f %%)"
                % (label, r[0], r[1], 100 * r[0] / r[1], p[0], 100 * p[0] / p[1]))
        c = cpu(a, b, "cameras")
        if c and c[1] > 0:
            log("  %-14s the simulated cameras %.1f CPU-s (%.1f cores of the %d here)"
                % ("", c[0], c[0] / c[1], os.cpu_count() or 0))

    for m in re.finditer(r"The processing loop has taken too long (\d+) times\. The longest time was (\d+)ms "
                         r"for (\d+) passes", text):
        log("  loop report: %s passes over 32 ms, longest %s ms, %s passes" % (m.group(1), m.group(2), m.group(3)))
    for m in re.finditer(r"The processing loop performed (\d+) passes and took (\d+)ms", text):
        log("  loop report: no pass over 32 ms, %s passes, %s ms of work" % (m.group(1), m.group(2)))

    # Frames: the host's per-stream summaries (every 5 s; the last counts),
    # "device D sub S stream N KIND CODEC [0xADDRESS]: F frames, ...": KIND
    # video or audio, the stream N counted from 0 (/live/N+1).
    received = {}
    firsts = {}
    config_ms = None
    cm = re.search(r"^\[\s*([\d.]+)\] .*IOCTL", text, re.M)
    if cm:
        config_ms = int(float(cm.group(1)) * 1000)
    for m in re.finditer(r"device (\d+) sub (\d+) stream (\d+) (\S+) (\S+) \[0x[0-9a-f]+\]: (\d+) frames.*?"
                         r"(?:, first at (\d+) ms)?$", text, re.M):
        key = (int(m.group(1)), int(m.group(3)), m.group(4))
        received[key] = int(m.group(6))
        if m.group(7) and m.group(4) == "video":
            firsts[key] = int(m.group(7))
    mounts_used = ["/live/1", "/live/2"][:args.streams]

    def sent_on(mount):
        return sum(sent.get("%s:%d" % (camera["address"], camera["rtsp"]), {}).get(mount, 0) for camera in cameras)

    video = {k: v for k, v in received.items() if k[2] == "video"}
    got = sum(video.values())
    want = sum(sent_on(m) for m in mounts_used)
    log("  video frames: %d received of %d sent, %d lost (%d of %d streams delivered frames; the cameras stop "
        "sending 3 s before the host closes)" % (got, want, max(0, want - got), len(video), streams))
    if not args.no_audio:
        # One line a stream. The module hands the host the input's audio,
        # which it takes from the input's first stream: the second stream's
        # audio is received (over UDP on ports of its own, over TCP and the
        # tunnel on the stream's connection) but not passed on, and shows as
        # such, not as frames lost.
        for n, mount in enumerate(mounts_used):
            audio = {k: v for k, v in received.items() if k[2] == "audio" and k[1] == n}
            got = sum(audio.values())
            want = sent_on(mount + " audio")
            if not audio:
                log("  audio frames on %s: %d sent, none reached the host" % (mount, want))
                continue
            log("  audio frames on %s: %d received of %d sent, %d lost (%d of %d cameras delivered audio)"
                % (mount, got, want, max(0, want - got), len(audio), len(cameras)))
    if args.transport == "udp" and drops is not None:
        log("  UDP datagrams the kernel dropped for a full socket receive buffer: %d" % drops)
    if rss:
        per = (rss - (base_rss or 0)) / 1024.0 / len(cameras)
        log("  memory: RSS %.1f MB (%.1f MB with the module loaded, no camera streaming; %.2f MB per camera "
            "above that), peak %.1f MB" % (rss / 1024.0, (base_rss or 0) / 1024.0, per, (hwm or 0) / 1024.0))
    # The host's own 5 s reports: its RSS and the records it has taken from
    # the module but not processed yet (a host thread that falls behind on a
    # loaded machine holds frames there). The module's share is the rest.
    held = [(int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4) or m.group(3)))
            for m in re.finditer(r"memory: rss (\d+) kB, (\d+) records of (\d+) bytes waiting for the host"
                                 r"(?:, at most (\d+) bytes)?", text)]
    if held:
        peak = max(held, key=lambda h: h[3])
        # The report with the largest RSS (the last one comes after Close).
        top_rss, top_records, top_bytes, _ = max(held, key=lambda h: h[0])
        per = (top_rss - (base_rss or 0) - top_bytes / 1024.0) / 1024.0 / len(cameras)
        log("  host's record queue: %.1f MB in %d records at its largest RSS report, %.1f MB (peak queue %.1f MB); "
            "without it %.2f MB per camera" % (top_bytes / 1048576.0, top_records, top_rss / 1024.0,
                                              peak[3] / 1048576.0, per))
    if firsts:
        base = config_ms if config_ms is not None else 0
        delays = sorted(ms - base for ms in firsts.values())
        log("  configuration to first frame: p50 %.2f s, max %.2f s (%d streams)"
            % (statistics.median(delays) / 1000.0, delays[-1] / 1000.0, len(delays)))
    if compare:
        report_compare(steady0, steady1, streams, compare["warm_up"], args.no_audio)


def report_compare(a, b, streams, warm_up, no_audio):
    """The comparison clients' CPU in the steady window's seconds against the
    module's per stream."""
    seconds = b["t"] - a["t"]
    log("  camera 1's 1080p stream%s, in the steady window's %.0f s (the clients started %.0f s before it):"
        % ("" if no_audio else " with its audio", seconds, warm_up))
    clients = {}
    for name in a["clients"]:
        t0, t1 = a["clients"][name], b["clients"].get(name)
        if t0 is None or t1 is None:
            log("    %-26s ended before the window closed: no figure" % name)
            continue
        clients[name] = (t1 - t0) / TICKS
        log("    %-26s %.2f CPU-s (%.1f %% of a core)" % (name, clients[name], 100 * clients[name] / seconds))
    for label, key in (("module Read thread", "read"), ("module process", "process")):
        if a.get(key) is None or b.get(key) is None:
            continue
        cpu = (b[key] - a[key]) / TICKS
        per = cpu / streams
        against = ", ".join("%.2fx %s's one" % (per / c, name.split()[0]) for name, c in clients.items() if c > 0)
        log("    %-26s %.2f CPU-s for its %d streams (%.3f per stream%s)"
            % (label, cpu, streams, per, ": " + against if against else ""))
        ffmpeg = clients.get("ffmpeg copy to null")
        if key == "read" and streams == 1 and ffmpeg:
            log("    Read thread / ffmpeg: %.2fx" % (cpu / ffmpeg))


if __name__ == "__main__":
    sys.exit(main())
