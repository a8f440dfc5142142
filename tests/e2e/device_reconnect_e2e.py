#!/usr/bin/python3
"""A camera that goes away and comes back on the same ports.

The test host runs in the background with a scenario that waits for the
module's reports while this test stops and restarts fakecam:

1. The host's Globals set SecondsPerConnect 10, the device is configured and
   runs its start-up against fakecam.
2. fakecam is stopped; the device is disabled and enabled again, so its
   start-up runs against the missing camera: the identity request fails and
   is retried on the schedule. The host gets ONE status event (network
   error, 2) however often the request fails.
3. After two failed attempts fakecam is started again on the same ports. The
   next scheduled attempt reaches it: "Connected using http." is logged, the
   HttpStatus event is sent again and the whole start-up arrives at fakecam
   in its order.

Checked from the trace: the retry intervals the device logged, exactly one
status event, attempts and the reconnection spaced by the retry interval
(10 s, since the device uses 10 s for any setting of 9 or less and for the
default), two HttpStatus events; and fakecam's request log of both runs.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402

RETRY_LINE = "Retry intervals - user 10 interval 1 is 120, 10 interval 2 is 300, 30 interval 3 is 0, 300."
NETWORK_ERROR = re.compile(r"Network error \d+ from request \S*group=System\S* using scheme http\.")
STATUS_EVENT = re.compile(r'<Device Number="1" Status="(-?\d+)"\s*/>')
STARTUP_DONE = "Got success response from command SetNTPAddress"


def count_logs(records, pattern):
    return sum(1 for _, t in s.texts(records, "log") if re.search(pattern, t))


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="c3-reconnect-")
    cam, ports = s.start_fakecam(args.root, work, "fakecam1")
    host = None
    host_out = open(os.path.join(work, "host.out"), "w+")
    failures = []
    try:
        s.write(work, "globals.xml", '<Orvedo Delta="0"><Servers><Server><Globals SecondsPerConnect="10"/>'
                                     '</Server></Servers></Orvedo>')
        s.write(work, "devices.xml", s.device_xml("127.0.0.1", ports["http"], 1))
        s.write(work, "disable.xml", s.device_xml("127.0.0.1", ports["http"], 1, enabled=0))
        cmd, trace = s.host_command(args, work,
                                    "forbid log secret\n"
                                    "wait announcement <Module Name=\"corvane3PI\"\n"
                                    "config globals.xml\n"
                                    "config devices.xml\n"
                                    "wait log within 15 " + RETRY_LINE.replace(".", "\\.") + "\n"
                                    "wait log within 15 " + STARTUP_DONE + "\n"
                                    "# the test stops the camera meanwhile\n"
                                    "sleep 2000\n"
                                    "config disable.xml\n"
                                    "config devices.xml\n"
                                    "wait event within 15 <Device Number=\"1\" Status=\"2\"\n"
                                    "# the status event follows the first failure; wait for the second\n"
                                    "wait log within 15 " + NETWORK_ERROR.pattern + "\n"
                                    "# the test starts the camera again meanwhile\n"
                                    "wait log within 20 Connected using http\\.\n"
                                    "wait log within 15 " + STARTUP_DONE + "\n")
        host = subprocess.Popen(cmd, stdout=host_out, stderr=subprocess.STDOUT, cwd=work)

        # 1. First start-up against the running camera.
        if not s.wait_trace(trace, lambda r: count_logs(r, STARTUP_DONE) >= 1, 20, host):
            raise RuntimeError("the first start-up did not finish")
        rows, raw = s.camera_log(ports)
        order = s.check_startup_order(rows, "http", ports["http"])
        if order:
            failures += ["first start-up: " + f for f in order] + ["fakecam log:\n" + raw]

        # 2. The camera goes away.
        s.stop(cam)
        cam = None
        if not s.wait_trace(trace, lambda r: count_logs(r, NETWORK_ERROR.pattern) >= 2, 30, host):
            raise RuntimeError("the device did not try the missing camera twice")

        # 3. The camera comes back on the same ports.
        cam, again = s.start_fakecam(args.root, work, "fakecam2", ports=ports)
        if again["http"] != ports["http"]:
            failures.append("fakecam came back on port %d, not %d" % (again["http"], ports["http"]))

        try:
            host.wait(timeout=45)
        except subprocess.TimeoutExpired:
            failures.append("host still running")
        if host.returncode != 0:
            host_out.seek(0)
            failures.append("host exited %s:\n%s" % (host.returncode, host_out.read()[-8000:]))
        host_out.seek(0)
        failures += s.sanitizer_reports(host_out.read())

        rows, raw = s.camera_log(ports)
        order = s.check_startup_order(rows, "http", ports["http"])
        if order:
            failures += ["start-up after the reconnection: " + f for f in order] + ["fakecam log:\n" + raw]

        records = s.read_trace(trace)
        logs = s.texts(records, "log")
        events = s.texts(records, "event")
        statuses = [m.group(1) for _, t in events for m in [STATUS_EVENT.search(t)] if m]
        if statuses != ["2"]:
            failures.append("expected exactly one status event, network error 2; got %s" % statuses)
        http_status = [t for _, t in events if "HttpStatus=" in t]
        if len(http_status) != 2 or not all('HttpStatus="1"' in t for t in http_status):
            failures.append("expected two HttpStatus events with scheme 1 (start-up, reconnection), got %s"
                            % http_status)
        errors = [ms for ms, t in logs if NETWORK_ERROR.search(t)]
        connected = [ms for ms, t in logs if "Connected using http." in t]
        if len(errors) < 2 or len(connected) != 2:
            failures.append("expected two or more failed attempts and two connections, got %d and %d"
                            % (len(errors), len(connected)))
        else:
            # Attempts follow the 10 s interval; the reconnection is the next
            # scheduled attempt after the camera came back, not sooner.
            steps = [b - a for a, b in zip(errors, errors[1:])] + [connected[1] - errors[-1]]
            for gap in steps:
                if not 9000 <= gap <= 13000:
                    failures.append("attempts %s ms apart, not on the 10 s retry interval" % steps)
                    break
    except RuntimeError as e:
        failures.append(str(e))
        if host is not None:
            host_out.flush()
            host_out.seek(0)
            failures.append("host output:\n" + host_out.read()[-8000:])
    finally:
        s.stop_background(host, cam, host_out)
    return s.fail(failures, "camera stopped and restarted", work)


if __name__ == "__main__":
    s.main_guard(main)
