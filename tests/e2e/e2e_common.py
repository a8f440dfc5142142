"""Helpers shared by the RTSP end-to-end scripts (live_probe_e2e.py,
rtsp_probe_e2e.py): the login they use, failing a run, starting and stopping
the loopback RTSP server, and looking at written files with ffprobe/ffmpeg.
"""

import json
import re
import subprocess
import sys

USER = "probe"
PASSWORD = "s3cret-Pw"


def add_common_arguments(parser, mounts):
    """The arguments both RTSP scripts take: the probe, the server script, the
    mount (one of mounts), the transport and the login the server asks for."""
    parser.add_argument("--probe", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--mount", required=True, choices=sorted(mounts))
    parser.add_argument("--transport", choices=["udp", "tcp"], required=True)
    parser.add_argument("--auth", choices=["none", "basic", "digest", "both"], default="none")


def fail(text):
    print("E2E FAILED: " + text)
    sys.exit(1)


def start_server(server, extra_args, auth, stderr_path):
    """Starts the RTSP server script and waits for its "READY <port>" line.

    extra_args go before the login arguments; auth "none" starts it without
    a login. Returns (process, port)."""
    cmd = ["/usr/bin/python3", server] + extra_args
    if auth != "none":
        cmd += ["--user", USER, "--password", PASSWORD, "--auth", auth]
    err = open(stderr_path, "w")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True)
    line = proc.stdout.readline()
    match = re.match(r"READY (\d+)", line or "")
    if not match:
        proc.kill()
        fail("server did not start: %r" % line)
    return proc, int(match.group(1))


def stop_server(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()


def ffprobe(args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json"] + args, capture_output=True, text=True,
                         timeout=30)
    if out.returncode != 0:
        fail("ffprobe %s: %s" % (" ".join(args), out.stderr.strip()))
    return json.loads(out.stdout)


def decode_errors(input_args):
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin"] + input_args + ["-f", "null", "-"],
                         capture_output=True, text=True, timeout=30)
    return out.stderr.strip() if out.returncode == 0 else "exit %d %s" % (out.returncode, out.stderr.strip())


def check_decodes_cleanly(kind, path, input_args):
    """Fails unless ffmpeg decodes the file (read with input_args) without errors."""
    errors = decode_errors(input_args + ["-i", path])
    if errors:
        fail("%s %s does not decode cleanly: %s" % (kind, path, errors[:500]))


def probe_video(path, fmt):
    """The first video stream's codec, size and decoded frame count."""
    info = ffprobe(["-f", fmt, "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=codec_name,width,height,nb_read_frames", path])
    return info["streams"][0]


def probe_audio(path, codec, input_args, rate):
    """Fails unless the audio file holds `codec` at `rate`; returns its duration in seconds."""
    info = ffprobe(input_args + ["-show_entries", "stream=codec_name,sample_rate:format=duration", path])
    stream = info["streams"][0]
    if stream.get("codec_name") != codec or int(stream.get("sample_rate", 0)) != rate:
        fail("audio %s: got %s" % (path, stream))
    return float(info["format"].get("duration", 0))
