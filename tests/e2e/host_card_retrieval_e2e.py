#!/usr/bin/python3
"""Camera-card recording retrieval through the test build of the module.

fakecam runs tools/fakecam/scenarios/card_camera.json: one camera on
127.61.0.18 (its HTTP API through a forwarder on that address, its RTSP side
listening there) with a mounted card. The card names download URLs on an
address of its own that nothing answers (10.255.255.1:8080), as a camera
behind NAT does.

1. The test build (libcorvane3PI-retrieval.so: the shipped entry points with
   a gap-operation manager, the test host service and a file persistence)
   runs under corvane3-host with a standing answer: every reservation line
   of the test host service is answered with a Storage/Reservation write
   document naming TmpDir and OutDir in the working folder.
2. The device reads the card at start-up (record group, storage explain,
   card status) and registers; stream 0 plays.
3. The RTSP side is stopped: after the data time-out the stream's loss is
   noticed; the card gets recordings inside the time away (two) and outside
   it (two); the RTSP side is started again and the stream comes back.
4. The manager makes one operation for the gap and starts it; 60 s later the
   list request goes out; the host answers the reservation; both files are
   downloaded from the device's own endpoint, converted by the test host
   service (moved into OutDir with a line in OutDir/conversions.jsonl, its
   completion called from a thread of its own) and the operation completes.

Checked: the card's start-up requests; the list request's times against the
gap the device logged (end plus 60 s); one download URL request and one
download per recording of the gap, in start order, none for the others, all
through the device's endpoint; the converted files hold fakecam's bytes with
the right times, sensor and kind, nothing is left in TmpDir; "all operations
completed"; RimvaultSupported="1"; no password in any log line; a clean
close. Then the shipped module against the same camera: it plays stream 0
and sends no storage request at all.

--case hostile: the card lists, inside the gap, recordings that cannot be
written (listed without a byte; listed with 10^15 bytes; listed with more
than the temporary folder has free; a name that exists in TmpDir already)
between recordings that can (one with a 250-byte name), and last one whose
download stalls half way; the host closes while it stalls. Checked: each
unwritable recording is skipped with its log line and never fetched, the
others are fetched and converted, the stalled one leaves no file in TmpDir
(the file that was there stays as it was), and the host closes cleanly with
no sanitizer report.
"""
import argparse
import calendar
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_live_video_e2e as live  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fakecam"))
import storage as fakecard  # noqa: E402  fakecam's card: its bytes and times

SCENARIO = "tools/fakecam/scenarios/card_camera.json"
ADDRESS = "127.61.0.18"
RESERVE_LINE = r"Test retrieval host: reserve (\d+) GB for operation ([0-9a-f-]{36})"
CONNECTED = '<Channel Number="0" Connected="%d"'
CREATED = re.compile(r"Rimvault - operation ([0-9a-f-]{36}) for gap start time (\S+) gap end time (\S+) was created")
STORAGE_REQUEST = re.compile(r"/Kalo/storage\.cgi|group=Record|/sd/")


def control(ports, method, path, body=b""):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["control"], path), method=method,
                                 data=body if method == "POST" else None)
    return urllib.request.urlopen(req, timeout=5).read().decode()


def end_ns(seconds):
    """A recording's end as fakecam writes it (whole milliseconds) and the module reads it."""
    text = fakecard.iso(seconds)
    return int(round(fakecard.parse_iso(text) * 1000)) * 1000000


def seconds_of(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def wait_for(trace, host, timeout, predicate):
    end = time.time() + timeout
    while time.time() < end:
        got = predicate(s.read_trace(trace))
        if got:
            return got
        if host.poll() is not None:
            return predicate(s.read_trace(trace))
        time.sleep(0.2)
    return None


def events_with(records, text):
    return [t for _, t in s.texts(records, "event") if text in t]


def run(cmd, work, name):
    out = open(os.path.join(work, name + ".out"), "w+")
    return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work), out


def finish(host, out, failures, timeout, what):
    try:
        host.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait(timeout=10)
        failures.append("%s: host still running" % what)
    out.seek(0)
    text = out.read()
    if host.returncode != 0:
        failures.append("%s: corvane3-host exited %s:\n%s" % (what, host.returncode, text[-6000:]))
    failures.extend(s.sanitizer_reports(text))


def retrieval_run(args, work, ports, forwarder, failures):
    tmp = os.path.join(work, "tmp")
    out_dir = os.path.join(work, "out")
    s.write(work, "devices.xml", live.device_xml(forwarder.port, [live.STREAM0], ADDRESS))
    s.write(work, "reserve.xml", '<Orvedo><Storage><Reservation GUID="$2" ReserveGB="$1" TmpDir="%s" OutDir="%s"/>'
                                 '</Storage></Orvedo>' % (tmp, out_dir))
    run_args = argparse.Namespace(host=args.host, module=args.retrieval_module, emulator=args.emulator)
    cmd, trace = s.host_command(run_args, work,
                                "forbid log secret\n"
                                "answer log 0 reserve.xml " + RESERVE_LINE + "\n"
                                "wait announcement <Module Name=\"corvane3PI\"\n"
                                "config devices.xml\n"
                                "wait log within 20 Rimvault - device is recording\n"
                                "frames device:1,sub:0,stream:0 25 within 30\n"
                                "# the test stops and starts the RTSP side meanwhile\n"
                                "wait event within 40 " + CONNECTED % 0 + "\n"
                                "wait event within 60 " + CONNECTED % 1 + "\n"
                                "wait log within 150 Test retrieval host: all operations completed\n")
    host, out = run(cmd, work, "retrieval-host")
    try:
        if not wait_for(trace, host, 40, lambda r: len([x for x in r if x.get("type") == "video"]) >= 25):
            raise RuntimeError("stream 0 did not play")
        stopped = time.time()
        control(ports, "POST", "/rtsp/stop")
        if not wait_for(trace, host, 40, lambda r: events_with(r, CONNECTED % 0)):
            raise RuntimeError("the stream's loss was not noticed")
        # Two recordings of the time away, one long before it, one long after.
        files = [{"start": stopped + 1, "seconds": 8, "size": 70000, "trigger": "motion_detected"},
                 {"start": stopped + 3, "seconds": 6, "size": 5000, "trigger": "video_backfill"},
                 {"start": stopped - 600, "seconds": 10, "size": 1000},
                 {"start": stopped + 3600, "seconds": 10, "size": 1000}]
        control(ports, "POST", "/storage/files", json.dumps(files).encode())
        card = json.loads(control(ports, "GET", "/storage/files"))
        control(ports, "POST", "/rtsp/start")
        if not wait_for(trace, host, 60, lambda r: events_with(r, CONNECTED % 1)):
            raise RuntimeError("the stream did not come back")
    except RuntimeError as e:
        failures.append(str(e))
        host.kill()
    finish(host, out, failures, 200, "retrieval")

    records = s.read_trace(trace)
    logs = [t for _, t in s.texts(records, "log")]
    created = [m for t in logs for m in [CREATED.search(t)] if m]
    if len(created) != 1:
        failures.append("expected one operation, the device logged %d" % len(created))
        return
    op, gap_start, gap_end = created[0].groups()
    for text in ("Rimvault - operation %s completed successfully" % op, "Rimvault - all operations completed."):
        if not any(text in t for t in logs):
            failures.append("no log line %r" % text)
    if not any('RimvaultSupported="1"' in t for _, t in s.texts(records, "description")):
        failures.append("no description with RimvaultSupported=\"1\"")

    rows, raw = s.camera_log(ports)
    paths = [r[3] for r in rows if r[5] != "401"]
    for pattern in (r"^/Kalo/element\.cgi\?action=read&group=Record$", r"^/Kalo/storage\.cgi\?action=Explain$",
                    r"^/Kalo/storage\.cgi\?action=DevStatus$"):
        if not any(re.match(pattern, p) for p in paths):
            failures.append("the card's start-up request %s never came" % pattern)
    lists = [p for p in paths if p.startswith("/Kalo/storage.cgi?action=Read")]
    wanted = "/Kalo/storage.cgi?action=Read&type=video&startTime=%s&endTime=%s" % (
        gap_start, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds_of(gap_end) + 60)))
    if lists != [wanted]:
        failures.append("list requests %s, expected [%s]" % (lists, wanted))
    inside = sorted(card[:2], key=lambda f: f["start"])
    for f in inside:
        if not (f["end"] >= seconds_of(gap_start) and f["start"] <= seconds_of(gap_end) + 60):
            failures.append("the gap %s..%s does not meet the recording %s" % (gap_start, gap_end, f))
    urls = [p for p in paths if "action=DownloadUrl" in p]
    downloads = [p for p in paths if p.startswith("/sd/")]
    if [urllib.parse.unquote(u.split("name=")[1]) for u in urls] != [f["name"] for f in inside]:
        failures.append("download URL requests %s, expected the two recordings in start order" % urls)
    if downloads != ["/sd/" + urllib.parse.quote(f["name"]) for f in inside]:
        failures.append("downloads %s, expected the two recordings from the device's endpoint" % downloads)
    for r in rows:
        if r[3].startswith("/sd/") and r[2] != ports["http"]:
            failures.append("download %s reached port %d" % (r[3], r[2]))

    conversions = []
    try:
        with open(os.path.join(out_dir, "conversions.jsonl")) as f:
            conversions = [json.loads(line) for line in f if line.strip()]
    except OSError as e:
        failures.append("no conversions: %s" % e)
    if len(conversions) != 2:
        failures.append("expected 2 conversions, got %s" % conversions)
    for f, c in zip(inside, conversions):
        kind = 1 if f["trigger"] == "motion_detected" else 2
        expect = {"file": os.path.join(tmp, f["name"]), "output": os.path.join(out_dir, f["name"]),
                  "plugin": 4587520, "device": 1, "sensor": 0, "kind": kind,
                  "start_ns": int(f["start"]) * 1000000000, "end_ns": end_ns(f["end"]),
                  "ok": True}
        if c != expect:
            failures.append("conversion %s, expected %s" % (c, expect))
        try:
            with open(os.path.join(out_dir, f["name"]), "rb") as data:
                if data.read() != fakecard.content(f["name"], f["size"]):
                    failures.append("%s does not hold the card's bytes" % f["name"])
        except OSError as e:
            failures.append("converted file missing: %s" % e)
    left = os.listdir(tmp) if os.path.isdir(tmp) else []
    if left:
        failures.append("files left in TmpDir: %s" % left)
    try:
        with open(os.path.join(work, "corvane3-rimvault.txt")) as f:
            if "operation" in f.read():
                failures.append("an operation is still stored")
    except OSError:
        failures.append("no stored retrieval state")
    if failures:
        s.write(work, "fakecam.log", raw)


def hostile_run(args, work, ports, forwarder, failures):
    tmp = os.path.join(work, "tmp")
    out_dir = os.path.join(work, "out")
    os.makedirs(tmp)
    # Named by the test: the name tells what each recording does.
    empty, huge, roomless, taken = "1-empty.mp4", "2-huge.mp4", "4-roomless.mp4", "5-taken.mp4"
    long_name = "3-" + "n" * 244 + ".mp4"
    good, stalled = "6-good.mp4", "7-stalled.mp4"
    with open(os.path.join(tmp, taken), "wb") as f:
        f.write(b"kept")
    info = os.statvfs(tmp)
    free = info.f_bavail * info.f_frsize
    # More than the folder has free, less than a reservation may hold.
    roomless_size = free + (2 << 30)
    if roomless_size > (512 << 30):
        roomless_size = None
    s.write(work, "devices.xml", live.device_xml(forwarder.port, [live.STREAM0], ADDRESS))
    s.write(work, "reserve.xml", '<Orvedo><Storage><Reservation GUID="$2" ReserveGB="$1" TmpDir="%s" OutDir="%s"/>'
                                 '</Storage></Orvedo>' % (tmp, out_dir))
    run_args = argparse.Namespace(host=args.host, module=args.retrieval_module, emulator=args.emulator)
    cmd, trace = s.host_command(run_args, work,
                                "forbid log secret\n"
                                "answer log 0 reserve.xml " + RESERVE_LINE + "\n"
                                "wait announcement <Module Name=\"corvane3PI\"\n"
                                "config devices.xml\n"
                                "wait log within 20 Rimvault - device is recording\n"
                                "frames device:1,sub:0,stream:0 25 within 30\n"
                                "wait event within 40 " + CONNECTED % 0 + "\n"
                                "wait event within 60 " + CONNECTED % 1 + "\n"
                                "wait log within 150 Test retrieval host: converted \\S*/" + re.escape(good) + " \n"
                                "# the stalled download starts a second later; the host closes during it\n"
                                "sleep 6000\n")
    host, out = run(cmd, work, "hostile-host")
    try:
        if not wait_for(trace, host, 40, lambda r: len([x for x in r if x.get("type") == "video"]) >= 25):
            raise RuntimeError("stream 0 did not play")
        stopped = time.time()
        control(ports, "POST", "/rtsp/stop")
        if not wait_for(trace, host, 40, lambda r: events_with(r, CONNECTED % 0)):
            raise RuntimeError("the stream's loss was not noticed")
        files = [{"start": stopped + 1, "size": 0, "name": empty},
                 {"start": stopped + 2, "size": 10 ** 15, "name": huge},
                 {"start": stopped + 3, "size": 6000, "name": long_name},
                 {"start": stopped + 5, "size": 5000, "name": taken},
                 {"start": stopped + 6, "size": 7000, "name": good},
                 {"start": stopped + 7, "size": 300000, "name": stalled}]
        if roomless_size is not None:
            files.append({"start": stopped + 4, "size": roomless_size, "name": roomless})
        control(ports, "POST", "/storage/files?replace=1", json.dumps(files).encode())
        # Never served whole, whatever the module asks: fakecam would make
        # the bytes in memory.
        for name in (huge, roomless):
            control(ports, "POST", "/storage/download?mode=404&name=" + urllib.parse.quote(name))
        control(ports, "POST", "/storage/download?mode=stall&name=" + urllib.parse.quote(stalled))
        control(ports, "POST", "/rtsp/start")
        if not wait_for(trace, host, 60, lambda r: events_with(r, CONNECTED % 1)):
            raise RuntimeError("the stream did not come back")
    except RuntimeError as e:
        failures.append(str(e))
        host.kill()
    finish(host, out, failures, 200, "hostile card")

    logs = [t for _, t in s.texts(s.read_trace(trace), "log")]
    skipped = ["Rimvault - the recording %s is listed without a byte; it is skipped." % empty,
               "Rimvault - the recording %s is listed with %d bytes, more than a reservation holds; it is skipped."
               % (huge, 10 ** 15),
               "Rimvault - the recording %s cannot be written (error -7); it is skipped." % taken]
    if roomless_size is not None:
        skipped.append("Rimvault - the recording %s cannot be written (error -9); it is skipped." % roomless)
    for text in skipped:
        if not any(text in t for t in logs):
            failures.append("no log line %r" % text)
    for t in logs:
        if "attempting to download recording" in t:
            failures.append("a download failed the attempt: %r" % t)
    rows, raw = s.camera_log(ports)
    downloads = [urllib.parse.unquote(r[3][len("/sd/"):]) for r in rows if r[3].startswith("/sd/") and r[5] != "401"]
    if downloads != [long_name, good, stalled]:
        failures.append("downloads %s, expected the writable recordings and the stalled one" % downloads)
    conversions = []
    try:
        with open(os.path.join(out_dir, "conversions.jsonl")) as f:
            conversions = [json.loads(line) for line in f if line.strip()]
    except OSError as e:
        failures.append("no conversions: %s" % e)
    if [os.path.basename(c["file"]) for c in conversions] != [long_name, good]:
        failures.append("conversions %s, expected the writable recordings" % conversions)
    for name, size in ((long_name, 6000), (good, 7000)):
        try:
            with open(os.path.join(out_dir, name), "rb") as data:
                if data.read() != fakecard.content(name, size):
                    failures.append("%s does not hold the card's bytes" % name)
        except OSError as e:
            failures.append("converted file missing: %s" % e)
    left = sorted(os.listdir(tmp))
    if left != [taken]:
        failures.append("TmpDir holds %s after the close, expected only the file that was there" % left)
    with open(os.path.join(tmp, taken), "rb") as f:
        if f.read() != b"kept":
            failures.append("the file that was in TmpDir changed")
    if failures:
        s.write(work, "fakecam.log", raw)


def shipped_run(args, work, ports, forwarder, failures):
    control(ports, "POST", "/log/clear")
    shipped = os.path.join(work, "shipped")
    os.makedirs(shipped, exist_ok=True)
    s.write(shipped, "devices.xml", live.device_xml(forwarder.port, [live.STREAM0], ADDRESS))
    cmd, trace = s.host_command(args, shipped,
                                "forbid log Rimvault\n"
                                "wait announcement <Module Name=\"corvane3PI\"\n"
                                "config devices.xml\n"
                                "frames device:1,sub:0,stream:0 25 within 30\n", seconds=2)
    host, out = run(cmd, shipped, "shipped-host")
    finish(host, out, failures, 60, "shipped module")
    rows, raw = s.camera_log(ports)
    asked = [r[3] for r in rows if STORAGE_REQUEST.search(r[3])]
    if asked:
        failures.append("the shipped module sent storage requests: %s" % asked)
    if not any(r[3].startswith("/Kalo/element.cgi?action=explain&group=DIO") for r in rows):
        failures.append("the shipped module never reached the camera:\n" + raw)


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--retrieval-module", required=True)
    ap.add_argument("--case", choices=("fetch", "hostile"), default="fetch")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="c3-card-")
    cam, ports = s.start_fakecam(args.root, work, scenario=SCENARIO)
    forwarder = None
    failures = []
    try:
        forwarder = s.Forwarder(ADDRESS, 0, ports["http"])
        if args.case == "hostile":
            hostile_run(args, work, ports, forwarder, failures)
        else:
            retrieval_run(args, work, ports, forwarder, failures)
            shipped_run(args, work, ports, forwarder, failures)
    finally:
        if forwarder is not None:
            forwarder.close()
        s.stop(cam)
    return s.fail(failures, "host card retrieval", work)


if __name__ == "__main__":
    s.main_guard(main)
