#!/usr/bin/python3
"""One camera's huge analytics configuration reply does not stall another
camera's video.

Two fakecams: the bystander (tools/fakecam/scenarios/live_camera.json,
device 1, stream 0 playing) and a camera without inputs whose analytics read
is answered with a reply of about 15 MB (16 engines of 64 rules behind
filler lines, fakecam's analytics "padding"). The host starts the bystander,
waits for its video, then adds the other camera.

Checked:
- the module refuses the reply with its level-75 line naming the bound, and
  asks that camera for no rule document and no alerts (a camera without
  analytics);
- the bystander's video keeps coming while the reply arrives and is handled:
  its largest gap between two frames stays under --max-gap-ms (500 ms; the
  sanitizer build passes a wider bound);
- Close returns (Read ends) within 2 s, and the host closes cleanly.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402

BYSTANDER = "0x%08x" % 0x00460100  # device 1, input 0, stream 0
REFUSED = r"The analytics configuration reply holds more than 4194304 bytes, beyond its bound; " \
          r"the camera is taken to have no analytics\."
CHANNEL_ON = '<Codec><Encoder Number="0"><Channel Number="0" Enabled="1"/></Encoder></Codec>'


def hostile_scenario(root, work):
    with open(os.path.join(root, "tools/fakecam/scenarios/device_startup.json")) as f:
        scenario = json.load(f)
    names = ["FaceDetectionV3", "ObjectTrackingEngineV2"]
    scenario["analytics"] = {
        "enabled": True,
        "padding": 15 * 1000 * 1000,
        "engines": [{"id": e, "name": names[e % 2],
                     "rules": [{"id": r, "name": "Rule %d" % r} for r in range(1, 65)]}
                    for e in range(1, 17)],
    }
    return s.write(work, "hostile-scenario.json", json.dumps(scenario))


def devices_xml(number, port, inputs):
    video = ('<Video Inputs="1"><Input Number="0" Name="Live"/></Video>' + CHANNEL_ON) if inputs else \
        '<Video Inputs="0"/>'
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="%d" Enabled="1" ipAddress="127.0.0.1" '
            'Port="%d" username="admin" password="secret" HttpConfig="1">%s</Device></Devices></Orvedo>'
            % (number, port, video))


def host_time(records, call, nth=1):
    """t_ms of the nth host record of that call (None: none)."""
    seen = 0
    for r in records:
        if r.get("kind") == "host" and r.get("action") == call:
            seen += 1
            if seen == nth:
                return int(r.get("t_ms", 0))
    return None


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--max-gap-ms", type=int, default=500)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="c3-hostile-analytics-")
    failures = []
    bystander, hostile = None, None
    try:
        bystander, bports = s.start_fakecam(args.root, work, name="bystander",
                                            scenario="tools/fakecam/scenarios/live_camera.json")
        hostile, hports = s.start_fakecam(args.root, work, name="hostile", scenario=hostile_scenario(args.root, work))
        s.write(work, "bystander.xml", devices_xml(1, bports["http"], True))
        s.write(work, "hostile.xml", devices_xml(2, hports["http"], False))
        script = ("wait announcement <Module Name=\"corvane3PI\"\n"
                  "wait description <Devices ID=\"4587520\"\n"
                  "config bystander.xml\n"
                  "frames device:1,sub:0,stream:0 25 within 20\n"
                  "config hostile.xml\n"
                  "wait log within 60 %s\n"
                  "sleep 3000\n" % REFUSED)
        cmd, trace = s.host_command(args, work, script, seconds=1)
        out = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=150)
        output = out.stdout + out.stderr
        s.write(work, "host.out", output)
        if out.returncode != 0:
            failures.append("corvane3-host exited %d (see host.out)" % out.returncode)
        failures += s.sanitizer_reports(output)
        records = s.read_trace(trace)
        refusals = [r for r in records if r.get("kind") == "record" and r.get("type") == "log"
                    and re.search(REFUSED, r.get("text", ""))]
        if [r.get("level") for r in refusals] != [75]:
            failures.append("the refusal was logged %d times at levels %s, expected once at 75"
                            % (len(refusals), [r.get("level") for r in refusals]))

        # The reply was sent whole and read as a camera without analytics.
        rows, _ = s.camera_log(hports)
        reads = [r for r in rows if "group=Analytics&group=Alarm" in r[3] and r[5] == "200"]
        if not reads:
            failures.append("the hostile camera answered no analytics read")
        asked = [r[3] for r in rows if "analytics.cgi" in r[3] or "AnalyticsEngine" in r[3] or ".Alarms=1" in r[3]]
        if asked:
            failures.append("the camera without analytics was asked %s" % asked)

        # The bystander's frames from the second configuration to the end.
        start = host_time(records, "ioctl", 2)
        close = host_time(records, "close")
        times = [int(r.get("t_ms", 0)) for r in records
                 if r.get("kind") == "record" and r.get("type") == "video" and r.get("source") == BYSTANDER]
        if start is None or close is None:
            failures.append("no second IOCTL or no Close in the trace")
        else:
            during = [t for t in times if start <= t <= close]
            if len(during) < 50:
                failures.append("only %d bystander frames while the reply was handled" % len(during))
            else:
                gaps = [b - a for a, b in zip(during, during[1:])]
                gaps.append(during[0] - start)
                if max(gaps) >= args.max_gap_ms:
                    failures.append("the bystander's largest frame gap was %d ms (bound %d ms)"
                                    % (max(gaps), args.max_gap_ms))
                print("bystander: %d frames, largest gap %d ms" % (len(during), max(gaps)))
            returned = host_time(records, "read-returned")
            if returned is None or returned - close > 2000:
                failures.append("Read returned %s ms after Close" % (None if returned is None else returned - close))
    finally:
        s.stop(bystander)
        s.stop(hostile)
    return s.fail(failures, "hostile analytics reply", work)


if __name__ == "__main__":
    s.main_guard(main)
