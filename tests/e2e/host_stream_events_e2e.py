#!/usr/bin/python3
"""Stream events and reconnection of a live stream through the module.

fakecam runs tools/fakecam/scenarios/live_camera.json and the host turns on
stream 0 of input 0 as host_live_video_e2e.py does; the host runs in the
background while this test drives fakecam's control port.

--case rtsp-stop-start: once frames flow the RTSP side is stopped. The
  stream goes silent: after the 10 s data time-out the host gets the
  stream's status event (status 1) and the connection event (connected 0,
  status 1). The RTSP side is started again; the context reconnects on its
  own schedule, the host gets the connection event (connected 1, status 0)
  and frames again, the first of them a key frame, and the RTSP side saw a
  second DESCRIBE and PLAY.

--case encoder-change: once frames flow the host sends a configuration
  document with other encoder settings for stream 0 (640x480 at 15 frames a
  second). fakecam receives, in this order, the update request whose
  parameters end with the stream group's ".Codec=", ".Resolution=" and
  ".FrameRate=" values, the verifying read of the stream group, then the
  stream's start requests again (transport update, configuration, playback
  URL, then the eight reads of the input-wide settings of stream 0); the RTSP
  side sees a second DESCRIBE and PLAY and frames flow again.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_live_video_e2e as live  # noqa: E402

STREAM = live.STREAM0
SOURCE = "0x%08x" % STREAM.address
# Event documents about stream 0 of input 0 (channel 0, no Context element).
CHANNEL = r'<Device Number="1"><Codec><Encoder Number="0"><Channel Number="0" '
STATUS = re.compile(CHANNEL + r'Status="(-?\d+)"\s*/>')
CONNECTION = re.compile(CHANNEL + r'Connected="(\d+)" Time="\d+" Milliseconds="\d+" Status="(-?\d+)"\s*/>')
FRAMES = 25


def control(ports, method, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["control"], path), method=method,
                                 data=b"" if method == "POST" else None)
    return urllib.request.urlopen(req, timeout=5).read().decode()


def wait_trace(trace, predicate, timeout, host):
    """Polls the trace until predicate(records) gives a value; None on time-out or host exit."""
    end = time.time() + timeout
    while time.time() < end:
        got = predicate(s.read_trace(trace))
        if got is not None:
            return got
        if host.poll() is not None:
            return predicate(s.read_trace(trace))
        time.sleep(0.1)
    return None


def video(records):
    return [r for r in records if r.get("kind") == "record" and r.get("type") == "video"
            and r.get("source") == SOURCE]


def stream_events(records):
    """(t_ms, kind, values) of the stream's events: ("status", status) or
    ("connection", connected, status)."""
    out = []
    for ms, text in s.texts(records, "event"):
        m = STATUS.search(text)
        if m:
            out.append((ms, "status", (int(m.group(1)),)))
        m = CONNECTION.search(text)
        if m:
            out.append((ms, "connection", (int(m.group(1)), int(m.group(2)))))
    return out


def first_after(records, ms, kind, values):
    for at, k, v in stream_events(records):
        if at >= ms and k == kind and v == values:
            return at
    return None


def run_host(args, work, ports, script):
    s.write(work, "devices.xml", live.device_xml(ports["http"], [STREAM]))
    cmd, trace = s.host_command(args, work,
                                "forbid log secret\n"
                                "wait announcement <Module Name=\"corvane3PI\"\n"
                                "wait description <Devices ID=\"4587520\"\n"
                                "config devices.xml\n"
                                "wait description within 10 <Device Number=\"1\"\n"
                                "frames device:1,sub:0,stream:0 %d within 20\n" % FRAMES + script)
    out = open(os.path.join(work, "host.out"), "w+")
    return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work), trace, out


def finish_host(host, out, failures, timeout):
    try:
        host.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait(timeout=10)
        failures.append("host still running")
    out.seek(0)
    text = out.read()
    if host.returncode != 0:
        failures.append("corvane3-host exited %s:\n%s" % (host.returncode, text[-6000:]))
    if "MALFORMED" in text:
        failures.append("the host saw malformed records")
    failures.extend(s.sanitizer_reports(text))


def case_rtsp_stop_start(args, work, ports, failures):
    host, trace, out = run_host(args, work, ports,
                                "# the test stops the RTSP side meanwhile\n"
                                "wait event within 25 " + STATUS.pattern.replace('(-?\\d+)', '1') + "\n"
                                "# the test starts it again meanwhile\n"
                                "wait event within 25 " + CHANNEL + 'Connected="1"' + "\n"
                                "sleep 3000\n")
    try:
        if wait_trace(trace, lambda r: True if len(video(r)) >= FRAMES else None, 30, host) is None:
            raise RuntimeError("no frames of stream 0 before the stop")
        control(ports, "POST", "/rtsp/log/clear")
        stopped = max(int(x.get("t_ms", 0)) for x in s.read_trace(trace))
        control(ports, "POST", "/rtsp/stop")
        timed_out = wait_trace(trace, lambda r: first_after(r, stopped, "status", (1,)), 20, host)
        if timed_out is None:
            raise RuntimeError("no data time-out status event after the RTSP side stopped")
        control(ports, "POST", "/rtsp/start")
        back = wait_trace(trace, lambda r: first_after(r, timed_out, "connection", (1, 0)), 25, host)
        if back is None:
            raise RuntimeError("no reconnection event after the RTSP side started again")
        again = wait_trace(trace, lambda r: (lambda v: v if len(v) >= FRAMES else None)(
            [x for x in video(r) if int(x.get("t_ms", 0)) >= stopped]), 15, host)
        if again is None:
            failures.append("fewer than %d frames after the reconnection" % FRAMES)
        finish_host(host, out, failures, 20)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait(timeout=10)

    records = s.read_trace(trace)
    events = [e for e in stream_events(records) if e[0] >= stopped]
    before = [x for x in video(records) if int(x.get("t_ms", 0)) < timed_out]
    # The data time-out comes 10 s after the last frame.
    last = max([int(x.get("t_ms", 0)) for x in before] or [0])
    if not 9500 <= timed_out - last <= 12500:
        failures.append("data time-out status %d ms after the last frame, expected about 10000" % (timed_out - last))
    errors = [e for e in events if e[1] == "status" and e[2] == (3,) and e[0] <= back]
    if not errors:
        failures.append("no RTSP error status (3) while the RTSP side was stopped: %s" % events)
    lost = first_after(records, stopped, "connection", (0, 1))
    if lost is None or lost > back:
        failures.append("no connection event (connected 0, status 1) before the reconnection: %s" % events)
    after = [x for x in video(records) if int(x.get("t_ms", 0)) >= back - 1000]
    if after and after[0].get("frame_type") != 1:
        failures.append("first frame after the reconnection is not a key frame: %s" % after[0])
    rtsp = control(ports, "GET", "/rtsp/log")
    for method in ("DESCRIBE", "SETUP", "PLAY"):
        if not re.search(r"^%s rtsp://127\.0\.0\.1:%d%s\b" % (method, ports["rtsp"], re.escape(STREAM.mount)),
                         rtsp, re.M):
            failures.append("RTSP side saw no %s of %s after its restart: %s" % (method, STREAM.mount, rtsp))
    print("events after the stop: %s" % events)


ENCODER = ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1"><Codec><Encoder Number="0">'
           '<Channel Number="0" Enabled="1" Width="640" Height="480" Framerate="15" Standard="5"/>'
           '</Encoder></Codec></Device></Devices></Orvedo>')


def case_encoder_change(args, work, ports, failures):
    s.write(work, "encoder.xml", ENCODER)
    host, trace, out = run_host(args, work, ports,
                                "config encoder.xml\n"
                                "wait log within 15 Processing video encoder change\n"
                                "wait log within 15 This Get is the result of Set verify\n"
                                "wait event within 20 " + CHANNEL + 'Connected="1"' + "\n"
                                "sleep 2000\n")
    try:
        finish_host(host, out, failures, 50)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait(timeout=10)
    records = s.read_trace(trace)
    rows, text = s.camera_log(ports)
    paths = [r[3] for r in rows if r[5] != "401"]
    token = re.escape(STREAM.token)
    update = (r"^/Kalo/element\.cgi\?action=update(&[^&]+)*&%s\.Codec=H264&%s\.Resolution=640x480&%s\.FrameRate=15$"
              % (token, token, token))
    at = next((i for i, p in enumerate(paths) if re.match(update, p)), None)
    if at is None:
        failures.append("no encoder update request ending in Codec, Resolution, FrameRate: %s" % paths)
        return
    print("update request: %s" % paths[at])
    if len([p for p in paths if re.match(update, p)]) != 1:
        failures.append("the encoder update was sent more than once: %s" % paths)
    rest = [("verify read", r"^/Kalo/element\.cgi\?action=explain&group=%s$" % token)] + live.start_requests(STREAM)
    for i, (label, pattern) in enumerate(rest):
        n = at + 1 + i
        if n >= len(paths) or not re.match(pattern, paths[n]):
            failures.append("after the update, request %d should be the %s, was %s: %s"
                            % (i + 1, label, paths[n] if n < len(paths) else "none", paths[at:]))
            break
    for r in rows:
        if r[5] not in ("200", "401") and not live.unanswered_ok(r[3], r[5]):
            failures.append("request %s answered %s" % (r[3], r[5]))
    rtsp = control(ports, "GET", "/rtsp/log")
    for method in ("DESCRIBE", "PLAY"):
        seen = re.findall(r"^%s rtsp://127\.0\.0\.1:%d%s\b" % (method, ports["rtsp"], re.escape(STREAM.mount)),
                          rtsp, re.M)
        if len(seen) < 2:
            failures.append("RTSP side saw %d %s of %s, expected the restart's too: %s"
                            % (len(seen), method, STREAM.mount, rtsp))
    # The stream closes while the change is applied: every later frame is the restarted stream's.
    change = next((r.get("seq", 0) for r in records if r.get("type") == "log"
                   and "Processing video encoder change" in r.get("text", "")), None)
    after = [x for x in video(records) if change is not None and x.get("seq", 0) > change]
    if len(after) < FRAMES:
        failures.append("%d frames after the restart, expected at least %d" % (len(after), FRAMES))
    elif after[0].get("frame_type") != 1:
        failures.append("first frame after the restart is not a key frame: %s" % after[0])


CASES = {"encoder-change": ("tools/fakecam/scenarios/live_camera.json", case_encoder_change),
         "rtsp-stop-start": ("tools/fakecam/scenarios/live_camera.json", case_rtsp_stop_start)}


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    scenario, run = CASES[args.case]
    work = tempfile.mkdtemp(prefix="c3-stream-events-")
    failures = []
    cam, ports = s.start_fakecam(args.root, work, scenario=scenario)
    try:
        if "rtsp" not in ports:
            raise RuntimeError("fakecam started without its RTSP side: %s" % ports)
        run(args, work, ports, failures)
    finally:
        s.stop(cam)
    return s.fail(failures, "host stream events " + args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
