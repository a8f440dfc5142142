#!/usr/bin/python3
"""A camera configured for HTTPS runs its whole start-up over HTTPS.

The module takes 127.0.0.1 for a camera on this server and talks plain HTTP
to it, so fakecam is shown under another loopback address through a small
forwarder.

  https-only  (HttpConfig 3): the URLs carry the configured port; the
              forwarder listens on any free port in front of fakecam's
              HTTPS listener.
  https-first (HttpConfig 2): the URLs carry no port, so the camera is
              reached on 443; the forwarder takes 443 (needs the right to
              bind it, else the case is skipped). Nothing listens on 80 at
              that address: a request that fell back to HTTP would fail.
  https-first-fallback (HttpConfig 2): nothing listens on 443, the
              forwarder on 80 leads to fakecam's HTTP listener: the channel
              switches to HTTP after the failed connection and the start-up
              runs over HTTP.

Checked: fakecam saw the start-up requests in their order, all on the
listener of the case's scheme; the module logged the secure metadata mode
and the connection's scheme, sent the HttpStatus event for that scheme once
and exactly the status events of the case, and described the
device with the camera's model, serial (MAC address) and firmware. The
password never shows in a log line.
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

CASES = {
    # name: HttpConfig, camera address, forwarder port (0: any free one),
    # the fakecam listener behind it, the scheme that must carry the
    # start-up, and the status events the host must get.
    "https-only": dict(config=3, address="127.83.0.3", listen=0, to="https", scheme="https", statuses=[]),
    "https-first": dict(config=2, address="127.83.0.2", listen=443, to="https", scheme="https", statuses=[]),
    # Nothing on 443: the first attempt fails to connect (one network-error
    # status event), the channel switches to HTTP on 80 and stays there.
    "https-first-fallback": dict(config=2, address="127.83.0.4", listen=80, to="http", scheme="http",
                                 statuses=["2"]),
}
STATUS_EVENT = re.compile(r'<Device Number="1" Status="(-?\d+)"\s*/>')


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    case = CASES[args.case]
    http_config = case["config"]
    address = case["address"]
    scheme = case["scheme"]

    work = tempfile.mkdtemp(prefix="c3-https-%s-" % args.case)
    cam, ports = s.start_fakecam(args.root, work)
    forwarder = None
    failures = []
    try:
        try:
            forwarder = s.Forwarder(address, case["listen"], ports[case["to"]])
        except OSError as e:  # no right to bind below 1024, or the port is taken
            print("cannot listen on %s:%d here (%s); skipped" % (address, case["listen"], e))
            return s.SKIP
        if case["listen"] != 443 and http_config == 2 and s.port_open(address, 443):
            print("something listens on %s:443; skipped" % address)
            return s.SKIP
        # HttpConfig 2 writes no port; the host still sends its default one.
        port = forwarder.port if http_config == 3 else 80
        s.write(work, "devices.xml", s.device_xml(address, port, http_config))
        cmd, trace = s.host_command(args, work,
                                    "forbid log secret\n"
                                    "wait announcement <Module Name=\"corvane3PI\"\n"
                                    "config devices.xml\n"
                                    "wait log within 20 Camera sent back model FakeCam 2000\n"
                                    "wait log within 20 Got success response from command SetNTPAddress\n")
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60, cwd=work)
        if res.returncode != 0:
            failures.append("host exited %d:\n%s" % (res.returncode, res.stdout[-6000:]))
        failures += s.sanitizer_reports(res.stdout)

        rows, raw = s.camera_log(ports)
        order = s.check_startup_order(rows, scheme, ports[scheme])
        if order:
            failures += order
            failures.append("fakecam log:\n" + raw)

        records = s.read_trace(trace)
        logs = [t for _, t in s.texts(records, "log")]
        wanted_logs = [
            # fakecam offers video over HTTPS, so metadata goes the secure way
            "requested connection %d, plugin security mode Enhanced" % http_config,
            "Connected using %s." % scheme,
            "Camera sent back model FakeCam 2000, firmware 1.2.3, mac address 02:00:00:00:00:01",
        ]
        if case["statuses"]:
            wanted_logs.append("Network error 7 from request ")
        for w in wanted_logs:
            if not any(w in t for t in logs):
                failures.append("no log line with %r" % w)
        other = "http" if scheme == "https" else "https"
        for t in logs:
            if "Connected using %s." % other in t:
                failures.append("a reply came over %s: %s" % (other, t))
        events = [t for _, t in s.texts(records, "event")]
        http_status = [t for t in events if "HttpStatus=" in t]
        wanted_status = 'HttpStatus="%d"' % (2 if scheme == "https" else 1)
        if len(http_status) != 1 or wanted_status not in http_status[0]:
            failures.append("expected one event with %s, got %s" % (wanted_status, http_status))
        statuses = [m.group(1) for t in events for m in [STATUS_EVENT.search(t)] if m]
        if statuses != case["statuses"]:
            failures.append("expected status events %s, got %s" % (case["statuses"], statuses))
        descriptions = [t for _, t in s.texts(records, "description")]
        wanted = ['Name="FakeCam 2000"', 'Serial="02:00:00:00:00:01"', 'Firmware="1.2.3"',
                  'HttpConfig="%d"' % http_config, 'ipAddress="%s"' % address]
        if not any(all(w in d for w in wanted) for d in descriptions):
            failures.append("no description of device 1 with %s; last: %s"
                            % (wanted, descriptions[-1] if descriptions else None))
    finally:
        if forwarder:
            forwarder.close()
        s.stop(cam)
    return s.fail(failures, "start-up over HTTPS (%s)" % args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
