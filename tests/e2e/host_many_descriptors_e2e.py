#!/usr/bin/python3
"""A camera through the real loop with every descriptor number below about
1100 taken, so that every socket of the module is numbered above FD_SETSIZE
(1024), where fd_set cannot hold it.

The test raises its own soft descriptor limit, takes duplicates of /dev/null
up to descriptor 1100 and hands them to the test host it starts (which
inherits the raised limit). fakecam runs tools/fakecam/scenarios/
live_camera.json (event stream and continuous analytics stream, heartbeats
only); the stream goes --case tcp (interleaved), udp (streams 0 and 1, both
carrying audio: RTP/RTCP port pairs for video and audio in each) or http
(tunnelled).

Checked: the module's sockets are numbered above 1100 while it streams;
video frames (and over UDP the input's audio frames) reach the host;
both long-lived streams are open; a motion start and end pushed through the
event stream reach the host as motion events; the camera requests flow (the
start-up reached the stream settings read). Skipped, with the reason, when
the hard descriptor limit is below 1200.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_live_video_e2e as live  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/live_camera.json"
TAKEN_UP_TO = 1100
LIMIT = 1400
MOTION = '<Device Number="1"><Video><Input Number="0" Motion="%d"'
AUDIO_SOURCE = "0x00460110"  # device 1, sub-address 16: input 0's audio


def control(ports, method, path):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["control"], path),
                                     data=b"" if method == "POST" else None, method=method)
    return urllib.request.urlopen(request, timeout=5).read().decode()


def take_descriptors():
    """Raises the soft limit and takes every number below TAKEN_UP_TO; the
    descriptors are inheritable. None when the hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1200:
        return None, "the hard descriptor limit is %d, below 1200" % hard
    wanted = LIMIT if hard == resource.RLIM_INFINITY else min(LIMIT, hard)
    if soft == resource.RLIM_INFINITY or soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    base = os.open("/dev/null", os.O_RDONLY)
    taken = [base]
    while taken[-1] < TAKEN_UP_TO - 1:
        taken.append(os.dup(base))
    for fd in taken:
        os.set_inheritable(fd, True)
    return taken, None


def scenario_for(root, work, case):
    with open(os.path.join(root, SCENARIO)) as f:
        scenario = json.load(f)
    if case == "udp":
        # Both streams with audio.
        scenario["rtsp"]["mounts"] = {"/live/1": "h264pcmu", "/live/2": "h265aac"}
    if case == "http":
        for route in scenario["routes"]:
            for key, value in route.get("kv", {}).items():
                if key.endswith(".URL") and value.startswith("rtsp://"):
                    route["kv"][key] = value + "#tunnelport={rtsp}"
    return s.write(work, "camera.json", json.dumps(scenario))


def device_xml(port, case):
    option = {"tcp": "tcp", "udp": "udp", "http": "rtsph"}[case]
    codec = live.CHANNEL_ON
    more = ""
    if case == "udp":
        more = ('<Context Number="1"><Video><Input Number="0" Name="Stream 1"/></Video>%s</Context>'
                % codec)
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" '
            'ipAddress="127.0.0.1#transport=%s" Port="%d" username="admin" password="secret" HttpConfig="1">'
            '<Video Inputs="1"><Input Number="0" Name="Live"/></Video>%s%s</Device></Devices></Orvedo>'
            % (option, port, codec, more))


def sockets_above(pid, number):
    """The module's socket descriptors numbered above number."""
    found = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if int(name) > number and os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                found.append(int(name))
        except OSError:
            pass
    return found


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--case", choices=["tcp", "udp", "http"], required=True)
    args = ap.parse_args()
    taken, reason = take_descriptors()
    if taken is None:
        print("skipped: " + reason)
        return s.SKIP
    work = tempfile.mkdtemp(prefix="c3-many-fds-")
    failures = []
    cam, ports = s.start_fakecam(args.root, work, scenario=scenario_for(args.root, work, args.case))
    host = None
    try:
        s.write(work, "devices.xml", device_xml(ports["http"], args.case))
        frames = "frames device:1,sub:0,stream:0 25 within 25\n"
        if args.case == "udp":
            frames += "frames device:1,sub:0,stream:1 25 within 25\n"
        script = ("forbid log secret\n"
                  "wait announcement <Module Name=\"corvane3PI\"\n"
                  "wait description <Devices ID=\"4587520\"\n"
                  "config devices.xml\n"
                  "wait description within 10 <Device Number=\"1\"\n" + frames +
                  "wait event within 20 " + MOTION % 1 + "\n"
                  "wait event within 10 " + MOTION % 0 + "\n"
                  "sleep 1000\n")
        cmd, trace = s.host_command(args, work, script, 1)
        out = open(os.path.join(work, "host.out"), "w+")
        host = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work, pass_fds=taken)
        end = time.time() + 40
        while time.time() < end and host.poll() is None:
            if "events 1" in control(ports, "GET", "/events/clients") and \
                    any(r.get("type") == "video" for r in s.read_trace(trace) if r.get("kind") == "record"):
                break
            time.sleep(0.2)
        clients = control(ports, "GET", "/events/clients")
        if "events 1" not in clients or "continuous 1" not in clients:
            failures.append("the long-lived streams are not both open: %s" % clients.strip())
        high = sockets_above(host.pid, TAKEN_UP_TO) if host.poll() is None else []
        if not high:
            failures.append("no socket of the module numbered above %d while it streamed" % TAKEN_UP_TO)
        control(ports, "POST", "/events/motion?state=start")
        time.sleep(1.5)
        control(ports, "POST", "/events/motion?state=end")
        try:
            host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait(timeout=10)
            failures.append("host still running")
        out.seek(0)
        text = out.read()
        out.close()
        if host.returncode != 0:
            failures.append("corvane3-host exited %s:\n%s" % (host.returncode, text[-4000:]))
        failures.extend(s.sanitizer_reports(text))
        records = [r for r in s.read_trace(trace) if r.get("kind") == "record"]
        if args.case == "udp" and not any(r.get("type") == "audio" and r.get("source") == AUDIO_SOURCE
                                          for r in records):
            failures.append("no audio frame of the input's audio (%s)" % AUDIO_SOURCE)
        rows, _ = s.camera_log(ports)
        if not any("group=Stream.1" in r[3] and r[5] == "200" for r in rows):
            failures.append("the camera's start-up requests did not get to the stream settings")
        if "refused" in text and "descriptor" in text:
            failures.append("a descriptor was refused (see host.out)")
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait(timeout=10)
        s.stop(cam)
        for fd in taken:
            os.close(fd)
    return s.fail(failures, "many descriptors " + args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
