#!/usr/bin/python3
"""The loop does not sit out its wait while work is due: the module under the
test host against fakecam's camera with its event stream and continuous
analytics stream open and quiet (heartbeats only).

--case startup-gaps: tools/fakecam/scenarios/live_camera.json with stream 0
turned on. Once both long-lived streams are open and video runs, fakecam's
timed request log (GET /log/times) shows how long the camera waited after
each reply for the next request: during the start-up (the requests up to the
first pause of 3 s or more) no gap may reach 900 ms. A loop that waited in
select() for its time-out while a camera request was queued as a due task
made every request after the first long-lived stream opened wait about a
second.

--case ptz-without-streams: fakecam's PTZ camera with the same event side,
no video stream turned on, so the quiet long-lived streams are the loop's
only descriptors. As soon as the description shows the camera's presets the
host writes a pan right and 1.2 s later a pan stop: the camera must see the
move and then the stop (a stop that replaced the move still waiting in the
device's queue left the camera without the move).
"""
import argparse
import json
import subprocess
import os
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_live_video_e2e as live  # noqa: E402
import host_stream_events_e2e as events  # noqa: E402

LIVE = "tools/fakecam/scenarios/live_camera.json"
PTZ = "tools/fakecam/scenarios/ptz_camera.json"
GAP_LIMIT = 0.9  # seconds
PAUSE = 3.0  # a pause this long ends the start-up
MOVE = "/Kalo/ptzfi.cgi?action=ContinuousMove&pansp=%s&tiltsp=%s&zoomsp=%s"
PTZ_CALL = "/Kalo/ptzfi.cgi?action=ContinuousMove"
LONG_LIVED = ("/Kalo/events.cgi", "/Kalo/continuous.cgi")


def control(ports, path):
    return urllib.request.urlopen("http://127.0.0.1:%d%s" % (ports["control"], path), timeout=5).read().decode()


def both_streams_open(ports):
    text = control(ports, "/events/clients")
    return "events 1" in text and "continuous 1" in text


def timed_log(ports):
    """(arrived, answered or None, method, path, status) per camera request."""
    rows = []
    for line in control(ports, "/log/times").splitlines():
        parts = line.split(" ")
        if len(parts) != 5:
            continue
        url = parts[3]
        path = url[url.find("/", url.find("//") + 2):] if "//" in url else url
        rows.append((float(parts[0]), None if parts[1] == "-" else float(parts[1]), parts[2], path, parts[4]))
    return sorted(rows)


def startup_gaps(rows):
    """For every reply of the start-up, the time until the camera's next
    request: [(gap, reply path, next path)]. Long-lived streams have no
    reply end; the start-up ends at the first pause of PAUSE seconds."""
    gaps = []
    for i, (arrived, answered, _m, path, status) in enumerate(rows):
        if answered is None or (path.startswith(LONG_LIVED) and status == "200"):
            continue
        later = [r for r in rows[i + 1:] if r[0] >= answered]
        if not later:
            continue
        gap = later[0][0] - answered
        if gap >= PAUSE:
            break
        gaps.append((gap, path, later[0][3]))
    return gaps


def live_scenario(root, work, base):
    """base with live_camera.json's event side: the event stream, the
    continuous analytics stream and the analytics engine it needs."""
    with open(os.path.join(root, LIVE)) as f:
        donor = json.load(f)
    with open(os.path.join(root, base)) as f:
        scenario = json.load(f)
    scenario["events"] = donor["events"]
    scenario["analytics"] = donor["analytics"]
    donor_kv = {}
    for route in donor["routes"]:
        donor_kv[(route.get("query", {}).get("action"), route.get("query", {}).get("group"))] = route.get("kv")
    for route in scenario["routes"]:
        key = (route.get("query", {}).get("action"), route.get("query", {}).get("group"))
        if key == ("explain", "Stream"):
            kv = dict(donor_kv[key])
            kv["Stream.Count"] = route["kv"]["Stream.Count"]
            route["kv"] = kv
        elif key == ("explain", "Stream.Metadata"):
            route["kv"]["Stream.Metadata.1.Transport.Valid"] = '"HTTP|HTTPS"'
    return s.write(work, "camera.json", json.dumps(scenario))


def run_host(args, work, ports, config, script, seconds):
    s.write(work, "devices.xml", config)
    cmd, trace = s.host_command(args, work,
                                "forbid log secret\n"
                                "wait announcement <Module Name=\"corvane3PI\"\n"
                                "wait description <Devices ID=\"4587520\"\n"
                                "config devices.xml\n" + script, seconds)
    out = open(os.path.join(work, "host.out"), "w+")
    return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work), trace, out


def wait_until(predicate, timeout, host):
    end = time.time() + timeout
    while time.time() < end:
        got = predicate()
        if got:
            return got
        if host.poll() is not None:
            return predicate()
        time.sleep(0.2)
    return None


def case_startup_gaps(args, work, failures):
    cam, ports = s.start_fakecam(args.root, work, scenario=LIVE)
    host = None
    try:
        host, trace, out = run_host(args, work, ports, live.device_xml(ports["http"], [live.STREAM0]),
                                    "frames device:1,sub:0,stream:0 25 within 20\nsleep 6000\n", 1)
        if not wait_until(lambda: both_streams_open(ports), 30, host):
            failures.append("the event stream and the continuous stream did not both open: %s"
                            % control(ports, "/events/clients").strip())
        events.finish_host(host, out, failures, 60)
        rows = timed_log(ports)
        gaps = startup_gaps(rows)
        if len(gaps) < 20:
            failures.append("only %d start-up requests measured" % len(gaps))
        for gap, path, following in gaps:
            if gap >= GAP_LIMIT:
                failures.append("%.3f s between the reply to %s and the next request %s" % (gap, path, following))
        if gaps:
            print("start-up: %d replies, longest gap %.1f ms" % (len(gaps), 1000 * max(g[0] for g in gaps)))
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait(timeout=10)
        s.stop(cam)


def case_ptz_without_streams(args, work, failures):
    cam, ports = s.start_fakecam(args.root, work, scenario=live_scenario(args.root, work, PTZ))
    host = None
    try:
        # No stream turned on: the device's input, its PTZ and its event side.
        config = live.device_xml(ports["http"], [live.STREAM0]).replace(live.CHANNEL_ON, "")
        s.write(work, "pan-right.xml", events_document('Opcode="34" Parm="31"'))
        s.write(work, "pan-stop.xml", events_document('Opcode="32" Parm="0"'))
        host, trace, out = run_host(args, work, ports, config,
                                    'wait description within 20 <Preset Number="2" Name="Loading Dock"\n'
                                    "write 0 pan-right.xml\nsleep 1200\nwrite 0 pan-stop.xml\nsleep 3000\n", 1)
        events.finish_host(host, out, failures, 60)
        if not both_streams_open(ports):
            failures.append("the event side was not open at the end: %s" % control(ports, "/events/clients").strip())
        rows, _ = s.camera_log(ports)
        moves = [r[3] for r in rows if r[5] != "401" and r[3].startswith(PTZ_CALL)]
        wanted = [MOVE % (50, 0, 0), MOVE % (0, 0, 0)]
        if moves != wanted:
            failures.append("the camera saw the moves %s, expected %s" % (moves, wanted))
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait(timeout=10)
        s.stop(cam)


def events_document(command):
    return ('<Orvedo><Devices ID="4587520"><Device Number="1"><Video><Input Number="0" %s></Input>'
            '</Video></Device></Devices></Orvedo>' % command)


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--case", choices=["startup-gaps", "ptz-without-streams"], required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="c3-loop-wait-")
    failures = []
    if args.case == "startup-gaps":
        case_startup_gaps(args, work, failures)
    else:
        case_ptz_without_streams(args, work, failures)
    return s.fail(failures, "loop wait " + args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
