"""Shared pieces of the camera-device end-to-end tests: fakecam on loopback,
a TCP forwarder that shows fakecam under another loopback address and port,
the test host run in the foreground or the background, and the trace file.
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

SKIP = 77  # CTest SKIP_RETURN_CODE of these tests

# What a camera's start-up asks, in order, for a device without inputs and
# without an analytics protocol object (the module makes neither yet): the
# identity, then the health explain and the time read queued by the
# identity reply, then what their replies queue at the back of the list.
STARTUP_ORDER = [
    ("identity", r"^/Kalo/element\.cgi\?action=explain&group=DIO&group=Network&group=System"
                 r"&group=Security&group=Stream\.Metadata$"),
    ("health explain", r"^/Kalo/element\.cgi\?action=explain&group=Health$"),
    ("analytics read", r"^/Kalo/element\.cgi\?action=read&group=Analytics&group=Alarm$"),
    ("time read", r"^/Kalo/element\.cgi\?action=read&group=Time$"),
    ("health enable", r"^/Kalo/element\.cgi\?action=update&Health\.Enabled=1&Health\.Period=60$"),
    ("NTP server", r"^/Kalo/element\.cgi\?action=update&Time\.NTP\.Server=[^&]+&Time\.NTP\.Enabled=1$"),
]


def start_fakecam(root, work, name="fakecam", ports=None,
                  scenario="tools/fakecam/scenarios/device_startup.json", extra=()):
    """Starts fakecam; returns (process, ports). ports keeps a previous run's;
    extra are further fakecam options (--start-off)."""
    out = open(os.path.join(work, name + ".json"), "w+")
    cmd = ["/usr/bin/python3", os.path.join(root, "tools/fakecam/fakecam.py"),
           "--scenario", os.path.join(root, scenario)] + list(extra)
    if ports:
        cmd += ["--http-port", str(ports["http"]), "--https-port", str(ports["https"]),
                "--control-port", str(ports["control"])]
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(150):
        out.seek(0)
        text = out.read()
        if text.strip():
            return proc, json.loads(text.splitlines()[0])
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    stop(proc)
    raise RuntimeError("fakecam did not start")


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def stop_background(host, cam, host_out):
    """Ends a run with the host in the background: a host still running is
    killed, fakecam stopped and the host's output file closed."""
    if host is not None and host.poll() is None:
        host.kill()
        host.wait(timeout=10)
    stop(cam)
    host_out.close()


def camera_log(ports):
    """fakecam's request log: a list of (method, scheme, port, path+query, auth, status)."""
    text = urllib.request.urlopen("http://127.0.0.1:%d/log" % ports["control"], timeout=5).read().decode()
    rows = []
    for line in text.splitlines():
        parts = line.split(" ")
        if len(parts) != 4:
            continue
        m = re.match(r"^(https?)://[^:/]+:(\d+)(/.*)$", parts[1])
        if not m:
            continue
        rows.append((parts[0], m.group(1), int(m.group(2)), m.group(3), parts[2], parts[3]))
    return rows, text


def check_startup_order(rows, scheme, port):
    """The answered requests, 401 challenges left out, against STARTUP_ORDER.
    Returns a list of failure texts."""
    answered = [r for r in rows if r[5] != "401"]
    failures = []
    for r in answered:
        if r[1] != scheme or r[2] != port:
            failures.append("request %s reached fakecam's %s port %d, not %s port %d"
                            % (r[3], r[1], r[2], scheme, port))
    paths = [r[3] for r in answered]
    if len(paths) != len(STARTUP_ORDER):
        failures.append("expected %d start-up requests, fakecam saw %d: %s"
                        % (len(STARTUP_ORDER), len(paths), paths))
    for i, (label, pattern) in enumerate(STARTUP_ORDER):
        if i >= len(paths):
            failures.append("start-up request %d (%s) never came" % (i + 1, label))
        elif not re.match(pattern, paths[i]):
            failures.append("start-up request %d should be the %s, was %s" % (i + 1, label, paths[i]))
    for r in answered:
        if r[5] != "200":
            failures.append("request %s answered %s" % (r[3], r[5]))
    return failures


class Forwarder:
    """Accepts on (address, port) and pipes every connection to 127.0.0.1:target.
    The module treats 127.0.0.1 and "localhost" as a camera on this server, so
    a camera on another loopback address is reached through this."""

    def __init__(self, address, port, target):
        self.target = target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))  # PermissionError for a port below 1024 without rights
        self.sock.listen(16)
        self.address, self.port = self.sock.getsockname()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                client, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._pipe, args=(client,), daemon=True).start()

    def _pipe(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
        except OSError:
            client.close()
            return
        pair = {client: upstream, upstream: client}
        try:
            while not self.stopping.is_set():
                ready, _, _ = select.select(list(pair), [], [], 0.1)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()


def write(work, name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
    return os.path.join(work, name)


def device_xml(host, port, http_config, enabled=1):
    # No video inputs: these tests watch the device's own start-up, which
    # input discovery would otherwise join.
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="%d" '
            'ipAddress="%s" Port="%d" username="admin" password="secret" HttpConfig="%d">'
            '<Video Inputs="0"/></Device></Devices></Orvedo>' % (enabled, host, port, http_config))


def add_host_arguments(parser):
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--emulator", default="",
                        help="runs the host through this (qemu-arm-static for a 32-bit ARM build)")


def host_command(args, work, script, seconds=1):
    path = write(work, "run.scenario", script)
    trace = os.path.join(work, "trace.jsonl")
    cmd = ([args.emulator] if getattr(args, "emulator", "") else []) + [os.path.abspath(args.host), "--module", os.path.abspath(args.module), "--workdir", work, "--script", path,
           "--seconds", str(seconds), "--trace", trace]
    return cmd, trace


def read_trace(trace):
    records = []
    try:
        with open(trace) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass  # a line being written
    except OSError:
        pass
    return records


def wait_trace(trace, predicate, timeout, host):
    """Polls the trace until predicate(records) holds; False on time-out or host exit."""
    end = time.time() + timeout
    while time.time() < end:
        if predicate(read_trace(trace)):
            return True
        if host.poll() is not None:
            return predicate(read_trace(trace))
        time.sleep(0.1)
    return False


def texts(records, kind):
    """(t_ms, text) of the records of a kind: "log", "event" (by record type)
    or "description" (a document record describing the devices)."""
    out = []
    for r in records:
        if r.get("kind") != "record":
            continue
        if kind in ("log", "event"):
            match = r.get("type") == kind
        else:
            match = r.get("type") == "document" and r.get("document") == kind
        if match:
            out.append((int(r.get("t_ms", 0)), r.get("text", "")))
    return out


def sanitizer_reports(output):
    """Sanitizer findings in the host's output (a recoverable one does not
    change the exit status)."""
    return ["sanitizer: " + line for line in output.splitlines()
            if "runtime error:" in line or "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line]


def port_open(address, port):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


def fail(failures, name, work):
    """Prints the outcome; the working folder stays for a failed run only."""
    if failures:
        print("\n".join(failures))
        print("working folder: %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("%s: ok" % name)
    return 0


def main_guard(fn):
    try:
        sys.exit(fn())
    except RuntimeError as e:
        print(str(e))
        sys.exit(1)
