#!/usr/bin/python3
"""The module under corvane3-host against fakecam, twice in one working folder.

Run 1 sends a configuration document naming the camera: the camera is asked
for its identity and the description shows the device with the camera's
model. The stored corvane3.xml is owner-only and holds the device.
Run 2 sends nothing: the module comes back with the stored configuration,
asks the camera again and describes the same device.
"""
import argparse
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request


def start_fakecam(root, work):
    out = open(os.path.join(work, "fakecam.json"), "w+")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tools/fakecam/fakecam.py"),
                             "--scenario", os.path.join(root, "tools/fakecam/scenarios/device_startup.json")],
                            stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(100):
        out.seek(0)
        text = out.read()
        if text.strip():
            return proc, json.loads(text.splitlines()[0])
        time.sleep(0.1)
    proc.kill()
    sys.exit("fakecam did not start")


def control(ports, path, data=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["control"], path), data=data)
    return urllib.request.urlopen(req, timeout=5).read().decode()


def run_host(args, work, script, extra=()):
    path = os.path.join(work, "run.scenario")
    with open(path, "w") as f:
        f.write(script)
    trace = os.path.join(work, "trace.jsonl")
    res = subprocess.run([args.host, "--module", args.module, "--workdir", work, "--script", path,
                          "--seconds", "1", "--trace", trace, *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return res.returncode, res.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="c3-restart-")
    cam, ports = start_fakecam(args.root, work)
    failures = []
    try:
        with open(os.path.join(work, "devices.xml"), "w") as f:
            f.write('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" '
                    'ipAddress="127.0.0.1" Port="%d" username="admin" password="secret" HttpConfig="1">'
                    '<Video Inputs="1"/></Device></Devices></Orvedo>' % ports["http"])
        rc, out = run_host(args, work,
                           "forbid log secret\n"
                           "wait announcement <Module Name=\"corvane3PI\"\n"
                           "config devices.xml\n"
                           "wait description within 10 <Device Number=\"1\"[^>]*Name=\"FakeCam 2000\"\n")
        if rc != 0:
            failures.append("run 1 exited %d:\n%s" % (rc, out))
        stored = os.path.join(work, "corvane3.xml")
        if not os.path.exists(stored):
            failures.append("run 1 left no corvane3.xml")
        else:
            mode = stat.S_IMODE(os.stat(stored).st_mode)
            if mode & 0o077:
                failures.append("corvane3.xml is mode %o, not owner-only" % mode)
            if 'Number="1"' not in open(stored).read():
                failures.append("corvane3.xml does not hold device 1")
        log1 = control(ports, "/log")
        if "action=explain" not in log1:
            failures.append("run 1 never asked the camera for its identity:\n" + log1)
        control(ports, "/log/clear", b"")

        rc, out = run_host(args, work,
                           "forbid log secret\n"
                           "wait description within 10 <Device Number=\"1\"[^>]*Name=\"FakeCam 2000\"\n")
        if rc != 0:
            failures.append("run 2 (stored configuration) exited %d:\n%s" % (rc, out))
        log2 = control(ports, "/log")
        if "action=explain" not in log2:
            failures.append("run 2 did not contact the stored camera:\n" + log2)
    finally:
        cam.terminate()
        cam.wait(timeout=10)
    if failures:
        print("\n".join(failures))
        return 1
    print("restart with stored configuration: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
