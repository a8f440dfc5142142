#!/usr/bin/python3
"""End-to-end check of the RTSP/RTP layer against GStreamer's RTSP server.

Starts tools/rtspserver/rtsp_server.py on a free loopback port (bounded
lifetime), runs live-probe against one mount over UDP or TCP, with or without
a login, and checks the files it wrote with ffprobe/ffmpeg: codec, picture
size, frame count, sample rate, decoding without errors, keep-alives answered
and TEARDOWN answered.

    live_probe_e2e.py --probe BIN --server PY --mount M --transport udp|tcp
                      [--auth none|basic|digest|both] [--wrong-password]
                      --work DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

from e2e_common import (PASSWORD, USER, add_common_arguments, check_decodes_cleanly, fail, probe_audio,
                        probe_video, start_server, stop_server)

FRAMES = 25

# Per mount: (video codec, format, width, height) or None, and
# (audio codec, ffmpeg input arguments, sample rate) or None.
EXPECT = {
    "h264": (("h264", "h264", 320, 240), None),
    "h264b": (("h264", "h264", 352, 288), None),
    "h264small": (("h264", "h264", 640, 480), None),
    "h265aac": (("hevc", "hevc", 320, 240), ("aac", ["-f", "aac"], 16000)),
    "jpegpcma": (("mjpeg", "mjpeg", 320, 240), ("pcm_alaw", ["-f", "alaw", "-ar", "8000", "-ac", "1"], 8000)),
    "mpeg4l16": (("mpeg4", "m4v", 352, 288), ("pcm_s16be", ["-f", "s16be", "-ar", "8000", "-ac", "1"], 8000)),
    "h264pcmu": (("h264", "h264", 320, 240), ("pcm_mulaw", ["-f", "mulaw", "-ar", "8000", "-ac", "1"], 8000)),
    "g726": (None, ("adpcm_g726le", ["-f", "g726le", "-code_size", "4", "-ar", "8000"], 8000)),
}

# 20 ms packets: the audio files hold FRAMES * 20 ms.
AUDIO_SECONDS = FRAMES * 0.020


def check_video(path, expect):
    codec, fmt, width, height = expect
    stream = probe_video(path, fmt)
    got = (stream.get("codec_name"), stream.get("width"), stream.get("height"), int(stream.get("nb_read_frames", 0)))
    if got != (codec, width, height, FRAMES):
        fail("video %s: got %s, expected %s" % (path, got, (codec, width, height, FRAMES)))
    check_decodes_cleanly("video", path, ["-f", fmt])


def check_audio(path, expect):
    codec, input_args, rate = expect
    duration = probe_audio(path, codec, input_args, rate)
    # AAC frames are 1024 samples; the others 20 ms packets.
    want = FRAMES * 1024.0 / rate if codec == "aac" else AUDIO_SECONDS
    if abs(duration - want) > 0.1 * want + 0.05:
        fail("audio %s: duration %.3f s, expected %.3f s" % (path, duration, want))
    check_decodes_cleanly("audio", path, input_args)


def main():
    parser = argparse.ArgumentParser()
    add_common_arguments(parser, EXPECT)
    parser.add_argument("--wrong-password", action="store_true")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    server, port = start_server(args.server, ["--port", "0", "--lifetime", "45"], args.auth,
                                os.path.join(args.work, "server.log"))
    try:
        cmd = [args.probe, "--url", "rtsp://127.0.0.1:%d/%s" % (port, args.mount), "--" + args.transport,
               "--out", args.work, "--video-frames", str(FRAMES), "--audio-frames", str(FRAMES),
               "--seconds", "20", "--keepalive", "0.4"]
        if args.auth != "none":
            cmd += ["--user", USER, "--password", PASSWORD + ("x" if args.wrong_password else "")]
        probe = subprocess.run(cmd, capture_output=True, text=True, timeout=40)
    finally:
        stop_server(server)
    output = probe.stdout
    with open(os.path.join(args.work, "probe.log"), "w") as f:
        f.write(output + "\n--- stderr ---\n" + probe.stderr)
    print(output)
    if PASSWORD in output or PASSWORD in probe.stderr:
        fail("the password appears in the probe's output")

    if args.wrong_password:
        if probe.returncode == 0 or not re.search(r"FAILED (OPTIONS|DESCRIBE) code=401", output):
            fail("a wrong password must end in 401 (exit %d)" % probe.returncode)
        print("E2E OK (login refused)")
        return 0

    if probe.returncode != 0:
        fail("live-probe exited %d: %s" % (probe.returncode, probe.stderr[-800:]))
    if "TEARDOWN ok" not in output:
        fail("TEARDOWN not answered")
    keepalive = re.search(r"KEEPALIVE sent=(\d+) answered=(\d+)", output)
    if not keepalive or int(keepalive.group(2)) < 1:
        fail("no keep-alive answered")
    video, audio = EXPECT[args.mount]
    for line in output.splitlines():
        match = re.match(r"TRACK (\w+) \S+ frames=(\d+) .* truncated=(\d+) file=(\S+)", line)
        if not match:
            continue
        kind, frames, truncated, path = match.group(1), int(match.group(2)), int(match.group(3)), match.group(4)
        if truncated != 0:
            fail("%s: %d bytes truncated" % (kind, truncated))
        if frames != FRAMES:
            fail("%s: %d frames written" % (kind, frames))
        if kind == "video":
            check_video(path, video)
            video = None
        elif kind == "audio":
            check_audio(path, audio)
            audio = None
    if video is not None or audio is not None:
        fail("a track of the mount was not received")
    print("E2E OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
