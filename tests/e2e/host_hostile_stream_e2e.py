#!/usr/bin/python3
"""A camera that floods its event stream next to a camera whose video plays.

Two fakecam cameras under one module: device 2 runs
tools/fakecam/scenarios/live_camera.json with stream 0 on (H.264, 25 frames
a second, the bystander); device 1 runs tools/fakecam/scenarios/event_camera.json
with its "flood" option: once the module opens the event stream, the camera
sends one document that never closes (an opening followed by ever more
nested start tags, no closing tag, no line end) at about 2 MB/s (--rate), or
as fast as it can (--rate 0), for as long as the stream stays open. With
--stream continuous the hostile camera is
tools/fakecam/scenarios/analytics_camera.json with a continuous metadata
stream, and that stream floods (a Frame that never closes).

Checked, over the seconds the flood runs (from the open of the flooded
stream plus a second, or the bystander's first frame if later, to the host's
Close):
- the hostile camera was sending all along (at least a quarter of its rate
  over the flood: pausing holds it back, it does not shut it out);
- release build: the bystander's frame rate stays at 20 frames a second or
  more and its largest gap between two frames stays under 500 ms;
- --sanitized (ASan build): the bystander's frames keep coming (no gap of 2 s
  or more, at least a frame a second);
- Close returns within 2 s (Read returned no later than 2 s after the host
  called Close), the host exits cleanly, no sanitizer report.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
from host_events_e2e import control, wait_until  # noqa: E402
from host_stream_events_e2e import finish_host  # noqa: E402

BYSTANDER_SCENARIO = "tools/fakecam/scenarios/live_camera.json"
HOSTILE_SCENARIO = "tools/fakecam/scenarios/event_camera.json"
# --stream continuous: the analytics camera with a continuous metadata stream
# (group Stream.Metadata.5, engine 2) that floods instead.
CONTINUOUS_SCENARIO = "tools/fakecam/scenarios/analytics_camera.json"
CONTINUOUS_KEYS = {"Stream.Metadata.Count": "3", "Stream.Metadata.5.URL": "http://camera.invalid/Kalo/continuous.cgi",
                   "Stream.Metadata.5.Transport": "HTTP", "Stream.Metadata.5.Transport.Valid": '"HTTP|HTTPS"',
                   "Stream.Metadata.5.AnalyticsEngine.2.Metadata": "1"}
OPENED = {"events": "Restarted metadata alerts on device", "continuous": "Restarted continuous alerts on device"}
RATE = 2000000
FLOOD_SECONDS = 10
BYSTANDER = "0x%08x" % 0x00460200  # device 2, input 0, stream 0
CHANNEL_ON = '<Codec><Encoder Number="0"><Channel Number="0" Enabled="1"/></Encoder></Codec>'


def hostile_scenario(root, work, rate, stream):
    with open(os.path.join(root, CONTINUOUS_SCENARIO if stream == "continuous" else HOSTILE_SCENARIO)) as f:
        scenario = json.load(f)
    scenario["events"]["heartbeat_interval"] = 0
    scenario["events"]["flood"] = {"stream": stream, "rate": rate, "chunk": 16384}
    if stream == "continuous":
        scenario["events"]["continuous"] = {"path": "/Kalo/continuous.cgi", "engine": 2, "transport": "HTTP",
                                            "stream": "s1"}
        for route in scenario["routes"]:
            if route.get("query") == {"action": "explain", "group": "Stream"}:
                route["kv"].update(CONTINUOUS_KEYS)
    path = os.path.join(work, "hostile-scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    return path


def devices_xml(hostile_port, bystander_port):
    device = ('<Device Number="%d" Enabled="1" ipAddress="127.0.0.1" Port="%d" username="admin" '
              'password="secret" HttpConfig="1"><Video Inputs="1"><Input Number="0" Name="%s"/></Video>%s</Device>')
    return ('<Orvedo Delta="1"><Devices ID="4587520">%s%s</Devices></Orvedo>'
            % (device % (1, hostile_port, "Hostile", ""), device % (2, bystander_port, "Bystander", CHANNEL_ON)))


def host_times(records, action):
    return [int(r["t_ms"]) for r in records if r.get("kind") == "host" and r.get("action") == action]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    s.add_host_arguments(ap)
    ap.add_argument("--sanitized", action="store_true", help="the module is an ASan build")
    ap.add_argument("--rate", type=int, default=RATE, help="bytes a second the hostile camera sends (0: unpaced)")
    ap.add_argument("--stream", choices=("events", "continuous"), default="events",
                    help="the stream the hostile camera floods")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="c3-hostile-stream-")
    failures = []
    bystander, bports = s.start_fakecam(args.root, work, name="bystander", scenario=BYSTANDER_SCENARIO)
    hostile = None
    try:
        hostile, hports = s.start_fakecam(args.root, work, name="hostile", scenario=hostile_scenario(args.root, work, args.rate, args.stream))
        s.write(work, "devices.xml", devices_xml(hports["http"], bports["http"]))
        script = ['wait announcement <Module Name="corvane3PI"',
                  'wait description <Devices ID="4587520"',
                  "config devices.xml",
                  "frames device:2,sub:0,stream:0 25 within 30",
                  "wait log within 30 %s .*Hostile" % OPENED[args.stream],
                  "sleep %d" % (FLOOD_SECONDS * 1000)]
        cmd, trace = s.host_command(args, work, "\n".join(script) + "\n", seconds=0)
        out = open(os.path.join(work, "host.out"), "w+")
        host = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work)
        try:
            if not wait_until(lambda: "%s 1" % args.stream in control(hports, "GET", "/events/clients"), 60, host):
                failures.append("the hostile camera's %s stream was never opened" % args.stream)
        finally:
            finish_host(host, out, failures, 120)
        flooded = json.loads(control(hports, "GET", "/events/state")).get("flooded", {}).get(args.stream, 0)
        records = s.read_trace(trace)
        opened = [int(r["t_ms"]) for r in records if r.get("kind") == "record" and r.get("type") == "log"
                  and OPENED[args.stream] in r.get("text", "") and "Hostile" in r.get("text", "")]
        closing = host_times(records, "closing")
        returned = host_times(records, "read-returned")
        if not opened or not closing:
            failures.append("no open of the flooded stream (%s) or no Close (%s) in the trace" % (opened, closing))
            return s.fail(failures, "hostile stream", work)
        frames = sorted(int(r["t_ms"]) for r in records if r.get("kind") == "record"
                        and r.get("type") == "video" and r.get("source") == BYSTANDER)
        if not frames:
            failures.append("no frame of the bystander")
            return s.fail(failures, "hostile stream", work)
        # From a second into the flood, once the bystander plays, to Close.
        start, end = max(opened[0] + 1000, frames[0]), closing[0]
        if end - start < (FLOOD_SECONDS - 2) * 1000:
            failures.append("the flood ran only %d ms" % (end - start))
        during = [t for t in frames if start <= t <= end]
        edges = [start] + during + [end]
        gap = max(b - a for a, b in zip(edges, edges[1:]))
        rate = len(during) * 1000.0 / max(1, end - start)
        close_ms = returned[0] - closing[0] if returned else None
        print("flood %d ms, %d bytes sent: bystander %d frames (%.1f/s), largest gap %d ms; Close took %s ms"
              % (end - start, flooded, len(during), rate, gap, close_ms))
        if args.sanitized:
            if gap >= 2000 or rate < 1.0:
                failures.append("the bystander's frames stopped: %.1f/s, a gap of %d ms" % (rate, gap))
        else:
            if rate < 20.0:
                failures.append("the bystander's frame rate fell to %.1f/s" % rate)
            if gap >= 500:
                failures.append("the bystander's largest gap between frames was %d ms" % gap)
        if close_ms is None or close_ms > 2000:
            failures.append("Close took %s ms (Read returned that long after it was called)" % close_ms)
        # Paused transfers hold the camera back, but it must have gone on
        # sending: at least a quarter of its rate over the flood.
        if flooded < min(args.rate or RATE, RATE) * FLOOD_SECONDS / 4:
            failures.append("the hostile camera sent only %d bytes" % flooded)
    finally:
        s.stop(hostile)
        s.stop(bystander)
    return s.fail(failures, "hostile stream", work)


if __name__ == "__main__":
    s.main_guard(main)
