#!/usr/bin/python3
"""A camera switched on 30 s after the host configured it, SecondsPerConnect
left at its default.

fakecam runs tools/fakecam/scenarios/live_camera.json with --start-off: its
HTTP and HTTPS ports refuse connections until the test posts /power-on. The
host configures device 1 with stream 0 of input 0 turned on; the module's
start-up request fails and is retried on the device's schedule. 30 s after
the configuration the test switches the camera on.

Checked:
- the device logs the default retry steps (10 s for the first 120 s);
- the attempts while the camera is off are 10 s apart (the schedule the log
  line announces, not the 300 s of the unreplaced setting);
- stream 0's video reaches the host within 15 s of the camera coming up;
- the host's scenario passes and it closes cleanly.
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

RETRY_LINE = "Retry intervals - user 300 interval 1 is 120, 10 interval 2 is 300, 30 interval 3 is 0, 300."
NETWORK_ERROR = r"Network error \d+ from request \S*group=System\S* using scheme http\."
OFF_SECONDS = 30
STREAMING_WITHIN = 15


def has_video(records):
    return any(r.get("kind") == "record" and r.get("type") == "video"
               and r.get("source") == "0x%08x" % live.STREAM0.address for r in records)


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="c3-late-camera-")
    cam, ports = s.start_fakecam(args.root, work, scenario=live.SCENARIO, extra=["--start-off"])
    host = None
    host_out = open(os.path.join(work, "host.out"), "w+")
    failures = []
    try:
        s.write(work, "devices.xml", live.device_xml(ports["http"], [live.STREAM0]))
        script = ("forbid log secret\n"
                  "wait announcement <Module Name=\"corvane3PI\"\n"
                  "config devices.xml\n"
                  "wait log within 15 %s\n"
                  "# the test switches the camera on meanwhile\n"
                  "wait log within %d Connected using http\\.\n"
                  "frames device:1,sub:0,stream:0 25 within 30\n"
                  % (RETRY_LINE.replace(".", "\\."), OFF_SECONDS + STREAMING_WITHIN + 15))
        cmd, trace = s.host_command(args, work, script)
        host = subprocess.Popen(cmd, stdout=host_out, stderr=subprocess.STDOUT, cwd=work)

        if not s.wait_trace(trace, lambda r: any(RETRY_LINE in t for _, t in s.texts(r, "log")), 20, host):
            raise RuntimeError("the device did not log its retry steps: %s" % RETRY_LINE)
        time.sleep(OFF_SECONDS)
        urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/power-on" % ports["control"],
                                                      data=b""), timeout=5).read()
        switched_on = time.time()
        if not s.wait_trace(trace, has_video, STREAMING_WITHIN, host):
            failures.append("no video of stream 0 within %d s of the camera coming up" % STREAMING_WITHIN)
        else:
            print("video %.1f s after the camera came up" % (time.time() - switched_on))

        try:
            host.wait(timeout=45)
        except subprocess.TimeoutExpired:
            failures.append("host still running")
        if host.returncode != 0:
            failures.append("host exited %s (see host.out)" % host.returncode)
        host_out.seek(0)
        output = host_out.read()
        if "MALFORMED" in output:
            failures.append("the host saw malformed records")
        failures += s.sanitizer_reports(output)

        errors = [ms for ms, t in s.texts(s.read_trace(trace), "log") if re.search(NETWORK_ERROR, t)]
        gaps = [b - a for a, b in zip(errors, errors[1:])]
        if len(errors) < 3 or not all(9000 <= g <= 13000 for g in gaps):
            failures.append("attempts while the camera was off %s ms apart, not on the 10 s retry interval"
                            % gaps)
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        s.stop_background(host, cam, host_out)
    return s.fail(failures, "camera switched on after its configuration", work)


if __name__ == "__main__":
    s.main_guard(main)
