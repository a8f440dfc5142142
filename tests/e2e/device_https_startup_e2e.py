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

Checked: fakecam saw the start-up requests in their order, all on its HTTPS
listener; the module logged the secure metadata mode and the HTTPS
connection, sent the HttpStatus event for scheme 2 once, and described the
device with the camera's model, serial (MAC address) and firmware. The
password never shows in a log line.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402

CASES = {
    # name: (HttpConfig, camera address, forwarder port (0: any))
    "https-only": (3, "127.83.0.3", 0),
    "https-first": (2, "127.83.0.2", 443),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    http_config, address, listen_port = CASES[args.case]

    work = tempfile.mkdtemp(prefix="c3-https-%s-" % args.case)
    cam, ports = s.start_fakecam(args.root, work)
    forwarder = None
    failures = []
    try:
        try:
            forwarder = s.Forwarder(address, listen_port, ports["https"])
        except PermissionError:
            print("cannot listen on %s:%d here; skipped" % (address, listen_port))
            return s.SKIP
        # HttpConfig 2 writes no port; the host still sends its default one.
        port = forwarder.port if http_config == 3 else 80
        s.write(work, "devices.xml", s.device_xml(address, port, http_config))
        cmd, trace = s.host_command(args, work,
                                    "forbid log secret\n"
                                    "wait announcement <Module Name=\"corvane3PI\"\n"
                                    "config devices.xml\n"
                                    "wait log within 15 Camera sent back model FakeCam 2000\n"
                                    "wait log within 15 Got success response from command SetNTPAddress\n")
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60, cwd=work)
        if res.returncode != 0:
            failures.append("host exited %d:\n%s" % (res.returncode, res.stdout[-6000:]))

        rows, raw = s.camera_log(ports)
        order = s.check_startup_order(rows, "https", ports["https"])
        if order:
            failures += order
            failures.append("fakecam log:\n" + raw)

        records = s.read_trace(trace)
        logs = [t for _, t in s.texts(records, "log")]
        wanted_logs = [
            "requested connection %d, plugin security mode Enhanced" % http_config,
            "Connected using https.",
            "Camera sent back model FakeCam 2000, firmware 1.2.3, mac address 02:00:00:00:00:01",
        ]
        for w in wanted_logs:
            if not any(w in t for t in logs):
                failures.append("no log line with %r" % w)
        for t in logs:
            if "Connected using http." in t:
                failures.append("a request was carried over plain HTTP: %s" % t)
        events = [t for _, t in s.texts(records, "event")]
        http_status = [t for t in events if "HttpStatus=" in t]
        if len(http_status) != 1 or 'HttpStatus="2"' not in http_status[0]:
            failures.append("expected one HttpStatus event with scheme 2, got %s" % http_status)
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
    return s.fail(failures, "start-up over HTTPS (%s)" % args.case)


if __name__ == "__main__":
    s.main_guard(main)
