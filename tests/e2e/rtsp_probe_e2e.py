#!/usr/bin/python3
"""End-to-end check of the RTSP session (tools/rtsp-probe) against GStreamer's
RTSP server on loopback.

    rtsp_probe_e2e.py --probe BIN --server PY --mount M --transport udp|tcp
                      [--auth none|basic|digest|both]
                      [--case stream|keepalive|wrong-password|missing-mount|kill-server|
                              drop-connection]
                      --work DIR

stream: the probe streams for a few seconds and tears down; its files must
decode, the first video frame must be a key frame with its parameter sets,
no audio may come before the first key frame, frame times must lie within a
second of the wall clock and increase (but for one small step back where the
times switch to the sender report's clock), the state trace must go Idle ->
OptionsSent -> DescribeSent -> SetupSent -> Playing, and the server must have
seen TEARDOWN. keepalive: with a server session time-out of 10 s the server
must see keep-alives about every 5 s. wrong-password: 401 in the error
record. missing-mount: 404 and the stream-not-found mark. kill-server: the
server dies mid-stream; the probe must end by itself without crashing.
drop-connection: the server dies mid-stream shortly before the probe's run
ends (before its data time-out): the TEARDOWN cannot go out, and the probe
must say so and exit non-zero.
"""

import argparse
import csv
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import e2e_common
from e2e_common import (PASSWORD, USER, add_common_arguments, check_decodes_cleanly, fail, probe_audio, probe_video,
                        stop_server)

# Per mount: (ffprobe codec, format, width, height, first NAL check) or None,
# and (ffprobe codec, ffmpeg input arguments, sample rate) or None.
EXPECT = {
    "h264": (("h264", "h264", 320, 240, "h264"), None),
    "h264b": (("h264", "h264", 352, 288, "h264"), None),
    "h264small": (("h264", "h264", 640, 480, "h264"), None),
    "h265aac": (("hevc", "hevc", 320, 240, "h265"), ("aac", ["-f", "aac"], 16000)),
    "jpegpcma": (("mjpeg", "mjpeg", 320, 240, None), ("pcm_mulaw", ["-f", "mulaw", "-ar", "8000", "-ac", "1"], 8000)),
    "mpeg4l16": (("mpeg4", "m4v", 352, 288, None), ("pcm_mulaw", ["-f", "mulaw", "-ar", "8000", "-ac", "1"], 8000)),
    "h264pcmu": (("h264", "h264", 320, 240, "h264"), ("pcm_mulaw", ["-f", "mulaw", "-ar", "8000", "-ac", "1"], 8000)),
    "g726": (None, ("adpcm_g726", ["-f", "g726", "-code_size", "4", "-ar", "8000"], 8000)),
}

STREAM_SECONDS = 4
# With B pictures the handler holds one picture back to put times in order;
# the pictures before the first B picture (one GOP start) leave unordered.
REORDER_START = {"h264b": 5}


def start_server(server, args, work, timeout=0):
    log_path = os.path.join(work, "requests.log")
    extra = ["--log", log_path, "--lifetime", "60"]
    if timeout:
        extra += ["--timeout", str(timeout)]
    proc, port = e2e_common.start_server(server, extra, args.auth, os.path.join(work, "server.err"))
    return proc, port, log_path


def requests(log_path):
    out = []
    if os.path.exists(log_path):
        for line in open(log_path):
            parts = line.split()
            if len(parts) == 2:
                out.append((float(parts[0]), parts[1]))
    return out


def probe_cmd(args, port, mount, seconds, out):
    cmd = [args.probe, "rtsp://127.0.0.1:%d/%s" % (port, mount), "--transport", args.transport,
           "--seconds", str(seconds), "--out", out]
    if args.auth != "none":
        cmd += ["--user", USER, "--password", PASSWORD + ("x" if args.case == "wrong-password" else "")]
    return cmd


def run_probe(args, port, mount, seconds, work, extra=()):
    out = os.path.join(work, "out")
    started = time.time()
    probe = subprocess.run(probe_cmd(args, port, mount, seconds, out) + list(extra), capture_output=True, text=True,
                           timeout=seconds + 30)
    ended = time.time()
    with open(os.path.join(work, "probe.log"), "w") as f:
        f.write(probe.stdout + "\n--- stderr ---\n" + probe.stderr)
    print(probe.stdout)
    if PASSWORD in probe.stdout or PASSWORD in probe.stderr:
        fail("the password appears in the probe's output")
    if probe.returncode < 0:
        fail("the probe died of signal %d" % -probe.returncode)
    return probe, out, started, ended


def check_first_nal(path, kind):
    data = open(path, "rb").read(64)
    if not data.startswith(b"\x00\x00\x00\x01"):
        fail("%s does not start with a start code" % path)
    if kind == "h264" and (data[4] & 0x1F) != 7:
        fail("%s: first NAL unit type %d, expected SPS (7)" % (path, data[4] & 0x1F))
    if kind == "h265" and ((data[4] >> 1) & 0x3F) != 32:
        fail("%s: first NAL unit type %d, expected VPS (32)" % (path, (data[4] >> 1) & 0x3F))


def check_video(path, expect, frames):
    codec, fmt, width, height, nal = expect
    stream = probe_video(path, fmt)
    got = (stream.get("codec_name"), stream.get("width"), stream.get("height"))
    if got != (codec, width, height):
        fail("video %s: got %s, expected %s" % (path, got, (codec, width, height)))
    decoded = int(stream.get("nb_read_frames", 0))
    if decoded < frames * 0.9:
        fail("video %s: %d frames decoded of %d delivered" % (path, decoded, frames))
    check_decodes_cleanly("video", path, ["-f", fmt])
    if nal:
        check_first_nal(path, nal)


def check_audio(path, expect):
    codec, input_args, rate = expect
    if probe_audio(path, codec, input_args, rate) < 1.0:
        fail("audio %s: less than a second" % path)
    check_decodes_cleanly("audio", path, input_args)


def check_frames(out, expect_video, expect_audio, started, ended, unordered=0):
    rows = list(csv.DictReader(open(os.path.join(out, "frames.csv"))))
    video = [r for r in rows if r["kind"] == "video"]
    audio = [r for r in rows if r["kind"] == "audio"]
    if expect_video and len(video) < 25 * STREAM_SECONDS * 0.5:
        fail("only %d video frames" % len(video))
    if expect_audio and len(audio) < 10:
        fail("only %d audio frames" % len(audio))
    if video:
        if video[0]["frame_type"] != "1":
            fail("the first video frame is of type %s, not a key frame" % video[0]["frame_type"])
        first_video = rows.index(video[0])
        if any(r["kind"] == "audio" for r in rows[:first_video]):
            fail("audio arrived before the first key frame")
    for name, series in (("video", video), ("audio", audio)):
        last = None
        stepped_back = False
        for i, r in enumerate(series):
            t = int(r["seconds"]) + int(r["milliseconds"]) / 1000.0
            if t < started - 1.0 or t > ended + 1.0:
                fail("%s frame time %.3f outside the run %.3f..%.3f" % (name, t, started, ended))
            if name == "video" and i < unordered:
                continue
            if last is not None and t < last:
                # Once: the step from arrival-based times to the sender
                # report's clock may go back by the network delay.
                if t < last - 0.2 or stepped_back:
                    fail("%s frame times go back: %.3f after %.3f" % (name, t, last))
                stepped_back = True
            last = t
    return len(video)


def check_trace(output):
    states = re.findall(r"STATE (\w+) -> (\w+)", output)
    wanted = [("Idle", "OptionsSent"), ("OptionsSent", "DescribeSent"), ("DescribeSent", "SetupSent"),
              ("SetupSent", "Playing")]
    if states[:4] != wanted:
        fail("state trace %s" % states)


def case_stream(args, work):
    server, port, log_path = start_server(args.server, args, work)
    try:
        probe, out, started, ended = run_probe(args, port, args.mount, STREAM_SECONDS, work)
        time.sleep(0.3)
    finally:
        stop_server(server)
    if probe.returncode != 0 or "TEARDOWN ok" not in probe.stdout:
        fail("probe exited %d: %s" % (probe.returncode, probe.stderr[-800:]))
    check_trace(probe.stdout)
    if "TEARDOWN" not in [m for _, m in requests(log_path)]:
        fail("the server saw no TEARDOWN")
    video, audio = EXPECT[args.mount]
    frames = check_frames(out, video is not None, audio is not None, started, ended, REORDER_START.get(args.mount, 0))
    if video:
        match = re.search(r"VIDEO frames=\d+ file=(\S+)", probe.stdout)
        check_video(match.group(1), video, frames)
    if audio:
        match = re.search(r"AUDIO frames=\d+ file=(\S+)", probe.stdout)
        check_audio(match.group(1), audio)


def case_keepalive(args, work):
    server, port, log_path = start_server(args.server, args, work, timeout=10)
    try:
        probe, _out, _s, _e = run_probe(args, port, args.mount, 14, work)
    finally:
        stop_server(server)
    if probe.returncode != 0:
        fail("probe exited %d" % probe.returncode)
    log = requests(log_path)
    play = [t for t, m in log if m == "PLAY"]
    alive = [t for t, m in log if m in ("GET_PARAMETER", "SET_PARAMETER")]
    print("keep-alives at %s (PLAY at %s)" % (alive, play))
    if len(alive) < 2:
        fail("%d keep-alives in 14 s with a 10 s session time-out" % len(alive))
    for a, b in zip(alive, alive[1:]):
        if not 4.0 <= b - a <= 7.0:
            fail("keep-alives %.1f s apart" % (b - a))


def case_refused(args, work, code, mount):
    server, port, _log = start_server(args.server, args, work)
    try:
        probe, _out, _s, _e = run_probe(args, port, mount, STREAM_SECONDS, work)
    finally:
        stop_server(server)
    if probe.returncode == 0:
        fail("the probe succeeded")
    if not re.search(r"ERROR %d RTSP (OPTIONS|DESCRIBE)" % code, probe.stdout):
        fail("no %d in the error record" % code)
    if code == 404 and "STREAM NOT FOUND" not in probe.stdout:
        fail("no stream-not-found mark")


def run_until_killed(args, work, seconds, kill_after):
    """Runs the probe for seconds and kills the server after kill_after
    seconds; returns the probe's exit code and output once it ended."""
    server, port, _log = start_server(args.server, args, work)
    out = os.path.join(work, "out")
    probe = subprocess.Popen(probe_cmd(args, port, args.mount, seconds, out), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    time.sleep(kill_after)
    server.send_signal(signal.SIGKILL)
    server.wait()
    try:
        stdout, stderr = probe.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        probe.kill()
        fail("the probe did not end after the server died")
    print(stdout)
    if probe.returncode < 0:
        fail("the probe died of signal %d: %s" % (-probe.returncode, stderr[-500:]))
    if probe.returncode == 0:
        fail("the probe reported success with its server gone")
    return stdout


def case_kill_server(args, work):
    stdout = run_until_killed(args, work, 20, 2.5)
    if "VIDEO frames=" not in stdout:
        fail("the probe did not finish its report")


def case_drop_connection(args, work):
    stdout = run_until_killed(args, work, 4, 2.0)
    if not re.search(r"VIDEO frames=[1-9]", stdout):
        fail("no frames before the server died")
    if "TRANSPORT ERROR" not in stdout:
        fail("the lost connection was not reported")
    if "TEARDOWN not sent" not in stdout:
        fail("the TEARDOWN that could not go out was not reported as such")


def main():
    parser = argparse.ArgumentParser()
    add_common_arguments(parser, EXPECT)
    parser.add_argument("--case", default="stream",
                        choices=["stream", "keepalive", "wrong-password", "missing-mount", "kill-server",
                                 "drop-connection"])
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.case == "stream":
        case_stream(args, args.work)
    elif args.case == "keepalive":
        case_keepalive(args, args.work)
    elif args.case == "wrong-password":
        case_refused(args, args.work, 401, args.mount)
    elif args.case == "missing-mount":
        case_refused(args, args.work, 404, "nosuchmount")
    elif args.case == "drop-connection":
        case_drop_connection(args, args.work)
    else:
        case_kill_server(args, args.work)
    print("E2E OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
