#!/usr/bin/python3
"""End-to-end check of fakecam's RTSP side (tools/fakecam, "rtsp" section).

Starts fakecam with an RTSP section behind Digest, reads the stream URLs
through its HTTP API, plays them with live-probe over UDP and TCP and checks
the written files with ffprobe; stops the RTSP side under a playing client
(the client must see the end, new clients are refused), starts it again on
the same port and plays once more; checks the RTSP request log. A fakecam
without the section must not load GStreamer at all.

    fakecam_rtsp_e2e.py --probe BIN --fakecam PY --work DIR
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

USER = "admin"
PASSWORD = "Cam-pw-7"
FRAMES = 25

SCENARIO = {
    "auth": {"mode": "digest", "user": USER, "password": PASSWORD, "realm": "fakecam"},
    "rtsp": {"port": 0, "auth": "digest", "user": USER, "password": PASSWORD,
             "mounts": {"/h264": "h264", "/live/1": "h265aac"}},
    "routes": [
        {"path": "/Kalo/element.cgi", "query": {"action": "explain", "group": "Stream.0.Transport"},
         "kv": {"Stream.0.URL": "rtsp://{host}:{rtsp}/h264", "Stream.0.Transport": "UDP"}},
        {"path": "/Kalo/element.cgi", "query": {"action": "explain", "group": "Stream.1.Transport"},
         "kv": {"Stream.1.URL": "rtsp://{host}:{rtsp}/live/1?codec=h265", "Stream.1.Transport": "TCP"}},
    ],
}

# Per stream: transport, ffprobe format, codec, width, height.
STREAMS = {0: ("udp", "h264", "h264", 320, 240), 1: ("tcp", "hevc", "hevc", 320, 240)}


def fail(text):
    print("E2E FAILED: " + text)
    sys.exit(1)


class FakeCam:
    def __init__(self, script, scenario_path, work, name):
        self.stderr = open(os.path.join(work, name + ".stderr"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "--scenario", scenario_path, "--no-https",
                                      "--exit-on-stdin-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.proc.stdout.readline()
        try:
            self.ports = json.loads(line)
        except ValueError:
            self.stop()
            fail("fakecam did not start: %r (see %s.stderr)" % (line, name))

    def control(self, path, method="GET"):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports["control"], path), method=method,
                                         data=b"" if method == "POST" else None)
        try:
            with urllib.request.urlopen(request, timeout=15) as reply:
                return reply.status, reply.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8")

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def camera_get(cam, path):
    base = "http://127.0.0.1:%d" % cam.ports["http"]
    passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    passwords.add_password(None, base, USER, PASSWORD)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))
    with opener.open(base + path, timeout=10) as reply:
        return reply.read().decode("utf-8")


def stream_url(cam, number):
    token = "Stream.%d" % number
    reply = camera_get(cam, "/Kalo/element.cgi?action=explain&group=%s.URL&group=%s.Transport" % (token, token))
    values = dict(line.split("=", 1) for line in reply.splitlines() if "=" in line)
    url = values.get(token + ".URL", "")
    if not url.startswith("rtsp://127.0.0.1:%d/" % cam.ports["rtsp"]):
        fail("stream %d: the camera answered %r" % (number, reply))
    return url


def probe_cmd(probe, url, transport, out, frames, seconds, password=PASSWORD):
    cmd = [probe, "--url", url, "--out", out, "--video-frames", str(frames), "--audio-frames", "0",
           "--seconds", str(seconds), "--user", USER, "--password", password]
    if transport == "tcp":
        cmd.append("--tcp")
    return cmd


def play(probe, url, transport, out):
    os.makedirs(out, exist_ok=True)
    run = subprocess.run(probe_cmd(probe, url, transport, out, FRAMES, 20), capture_output=True, text=True,
                         timeout=40)
    with open(os.path.join(out, "probe.log"), "w") as f:
        f.write(run.stdout + "\n--- stderr ---\n" + run.stderr)
    if run.returncode != 0 or "TEARDOWN ok" not in run.stdout:
        fail("%s over %s: live-probe exited %d:\n%s" % (url, transport, run.returncode, run.stdout[-1500:]))
    match = re.search(r"TRACK video \S+ frames=(\d+) .* truncated=(\d+) file=(\S+)", run.stdout)
    if not match or int(match.group(1)) != FRAMES or int(match.group(2)) != 0:
        fail("%s: no complete video track:\n%s" % (url, run.stdout[-1500:]))
    return match.group(3)


def check_video(path, expect):
    _transport, fmt, codec, width, height = expect
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-f", fmt, "-count_frames", "-select_streams",
                          "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames", path],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        fail("ffprobe %s: %s" % (path, out.stderr.strip()))
    streams = json.loads(out.stdout).get("streams", [])
    if not streams:
        fail("ffprobe finds no video in %s" % path)
    s = streams[0]
    got = (s.get("codec_name"), s.get("width"), s.get("height"), int(s.get("nb_read_frames", 0)))
    if got != (codec, width, height, FRAMES):
        fail("video %s: got %s, expected %s" % (path, got, (codec, width, height, FRAMES)))


def rtsp_log(cam):
    status, text = cam.control("/rtsp/log")
    if status != 200:
        fail("GET /rtsp/log answered %d" % status)
    return [tuple(line.split(" ", 1)) for line in text.splitlines() if line]


def refused(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect(("127.0.0.1", port))
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()


def check_without_rtsp(script, work):
    """No "rtsp" section: the start-up line and the control port stay as they
    were, and GStreamer is never loaded."""
    path = os.path.join(work, "plain.json")
    with open(path, "w") as f:
        json.dump({"routes": [{"path": "/x", "body": "{rtsp} {host}"}]}, f)
    cam = FakeCam(script, path, work, "plain")
    try:
        if "rtsp" in cam.ports:
            fail("a scenario without rtsp reports an RTSP port: %s" % cam.ports)
        with open("/proc/%d/maps" % cam.proc.pid) as f:
            maps = f.read()
        if "libgst" in maps or "_gi" in maps:
            fail("fakecam without an rtsp section loaded GStreamer")
        with urllib.request.urlopen("http://127.0.0.1:%d/x" % cam.ports["http"], timeout=10) as reply:
            body = reply.read().decode("utf-8")
        if body != "{rtsp} {host}":
            fail("without an RTSP side bodies must stay as they are: %r" % body)
        for path, method in (("/rtsp", "GET"), ("/rtsp/log", "GET"), ("/rtsp/stop", "POST")):
            status, _ = cam.control(path, method)
            if status != 404:
                fail("%s %s without an RTSP side answered %d" % (method, path, status))
    finally:
        cam.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--fakecam", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    check_without_rtsp(args.fakecam, args.work)

    scenario_path = os.path.join(args.work, "scenario.json")
    with open(scenario_path, "w") as f:
        json.dump(SCENARIO, f)
    cam = FakeCam(args.fakecam, scenario_path, args.work, "fakecam")
    try:
        port = cam.ports.get("rtsp")
        if not isinstance(port, int) or port <= 0:
            fail("no RTSP port in the start-up line: %s" % cam.ports)
        urls = {n: stream_url(cam, n) for n in STREAMS}

        # Both streams play and decode.
        for n, expect in STREAMS.items():
            check_video(play(args.probe, urls[n], expect[0], os.path.join(args.work, "s%d" % n)), expect)

        # The log holds each client's requests in order, with their URLs.
        log = rtsp_log(cam)
        for n in STREAMS:
            base = urls[n].split("?", 1)[0]
            methods = [m for m, url in log if url.split("?", 1)[0].rstrip("/").startswith(base)]
            if methods[:2] != ["OPTIONS", "DESCRIBE"] or "SETUP" not in methods or methods[-2:] != ["PLAY",
                                                                                                  "TEARDOWN"]:
                fail("stream %d: logged %s" % (n, methods))
        if not any(url == urls[1] for m, url in log if m == "DESCRIBE"):
            fail("the log must keep the URL as the client sent it (query included): %s" % log)

        # A wrong password is refused by the RTSP side, and logged by no signal.
        status, _ = cam.control("/rtsp/log/clear", "POST")
        wrong = subprocess.run(probe_cmd(args.probe, urls[0], "tcp", args.work, FRAMES, 10, PASSWORD + "x"),
                               capture_output=True, text=True, timeout=30)
        if wrong.returncode == 0 or not re.search(r"FAILED (OPTIONS|DESCRIBE) code=401", wrong.stdout):
            fail("a wrong RTSP password must end in 401:\n%s" % wrong.stdout[-800:])
        if any(m in ("SETUP", "PLAY") for m, _url in rtsp_log(cam)):
            fail("a refused client got to SETUP/PLAY: %s" % rtsp_log(cam))

        # Stop under a playing client: the client sees the end well before its
        # frame count or time, and new clients are refused.
        cam.control("/rtsp/log/clear", "POST")
        out = os.path.join(args.work, "stopped")
        os.makedirs(out)
        playing = subprocess.Popen(probe_cmd(args.probe, urls[0], "tcp", out, 100000, 30), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 15
            while not any(m == "PLAY" for m, _url in rtsp_log(cam)):
                if time.monotonic() > deadline or playing.poll() is not None:
                    fail("the client never got to PLAY")
                time.sleep(0.1)
            time.sleep(1.0)
            status, text = cam.control("/rtsp/stop", "POST")
            if status != 200 or text.strip() != "stopped %d" % port:
                fail("POST /rtsp/stop answered %d %r" % (status, text))
            try:
                output, _ = playing.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                fail("the playing client did not see the RTSP side stop")
        finally:
            if playing.poll() is None:
                playing.kill()
                playing.wait()
        match = re.search(r"TRACK video \S+ frames=(\d+)", output)
        if not match or not 0 < int(match.group(1)) < 100000:
            fail("the stopped stream's client:\n%s" % output[-800:])
        if not refused(port):
            fail("the stopped RTSP side still takes connections")
        status, text = cam.control("/rtsp")
        if (status, text.strip()) != (200, "stopped %d" % port):
            fail("GET /rtsp while stopped: %d %r" % (status, text))
        status, text = cam.control("/rtsp/stop", "POST")  # stopping twice is harmless
        if status != 200:
            fail("a second POST /rtsp/stop answered %d" % status)
        # The HTTP side goes on answering while the stream is gone.
        if stream_url(cam, 0) != urls[0]:
            fail("the stream URL changed while the RTSP side was stopped")

        # Start again: same port, same URLs, streams play again.
        status, text = cam.control("/rtsp/start", "POST")
        if status != 200 or text.strip() != "running %d" % port:
            fail("POST /rtsp/start answered %d %r" % (status, text))
        status, text = cam.control("/rtsp/start", "POST")
        if status != 200 or text.strip() != "running %d" % port:
            fail("a second POST /rtsp/start answered %d %r" % (status, text))
        cam.control("/rtsp/log/clear", "POST")
        for n, expect in STREAMS.items():
            if stream_url(cam, n) != urls[n]:
                fail("stream %d: the URL changed after the restart" % n)
            check_video(play(args.probe, urls[n], expect[0], os.path.join(args.work, "again%d" % n)), expect)
        methods = [m for m, _url in rtsp_log(cam)]
        if methods.count("PLAY") != 2 or methods.count("TEARDOWN") != 2:
            fail("after the restart the log holds %s" % methods)
    finally:
        cam.stop()
    if PASSWORD in open(os.path.join(args.work, "fakecam.stderr")).read():
        fail("the password appears in fakecam's output")
    print("E2E OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
