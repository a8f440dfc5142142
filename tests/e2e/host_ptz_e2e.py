#!/usr/bin/python3
"""PTZ through the module: the test host's PTZ documents reach fakecam's
camera as camera requests, in order, paced by the device.

fakecam runs tools/fakecam/scenarios/ptz_camera.json: a camera with two image
sources ("1|2"), source 1 with a pan, tilt and zoom head (speed ranges
[-100..100], [-100..100], [-10..10]), two presets and two patterns, source 2
without PTZ, and live video on its RTSP side. --case one-view answers the
image source list with source 1 alone, listed twice ("1|1"): one image source
and one controller, the case in which the description carries the patterns.

The host configures device 1 with input 0 and stream 0 turned on, waits for
frames and for the presets in the description, then writes, one document
each and a second apart: pan right, pan stop, zoom in, zoom stop, go to
preset 2, play pattern 1 (the preset move inside the write document's "PTZ"
element, the others in its "Devices" element), area zoom, the camera's aux
command, record pattern 3 and end the recording. Then a configuration document
renames preset 2 through the device element's "PTZ" element; fakecam holds
that update request back. While it is held the host writes pan left and,
a second later, tilt down; the camera must see no move meanwhile. Once the
request is released, the camera sees the re-read of the presets and then one
move that carries both speeds (the device had a request outstanding, so the
speeds were merged); pan stop leaves the tilt moving, tilt stop stops.
Then a configuration document turns the preset tour over both presets on;
the device is turned off and on again (its image sources are read anew and
their controllers made again); the tour goes on; then it is turned off. Last
a pan, an alarm preset held while its alarm is on, the alarm's end, and a
pan again.

Checked: the PTZ requests fakecam answered (presets, patterns and PTZ paths),
start-up and commands, exactly and in order; none while the update was held;
the tour's preset moves, the restart's start-up requests, the tour's moves
again, none after it is off, then the pans and the alarm preset's move (the
ended alarm brings the camera back no more); the description showing the
tour on after the restart; the last description's "PTZ" element of device 1
with the presets read from the camera (the new name once the camera has it),
the aux command, no tour positions left and, with one view, the patterns
with the recorded one; the host's clean exit without malformed records or
sanitizer reports.
"""
import argparse
import json
import os
import re
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_stream_events_e2e as events  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/ptz_camera.json"
VALID_ROUTE = ("explain", "Stream.1.ImageSourceId")

MOVE = "/Kalo/ptzfi.cgi?action=ContinuousMove&pansp=%s&tiltsp=%s&zoomsp=%s"
STOP = MOVE % (0, 0, 0)
UPDATE = "/Kalo/presets.cgi?action=Update&id=2&name=Back%20Yard"
PTZ_PATHS = re.compile(r"^/Kalo/(ptzfi|presets|patterns)\.cgi\?")


def start_up(two_views):
    """The PTZ requests of the start-up: each controller reads its presets and
    patterns and asks its capabilities; the one with a head then explains its
    presets and patterns and reads them again."""
    source = ["/Kalo/presets.cgi?action=read", "/Kalo/patterns.cgi?action=read", "/Kalo/ptzfi.cgi?action=explain"]
    second = [url + "&ImageSourceId=2" for url in source] if two_views else []
    return source + second + ["/Kalo/presets.cgi?action=explain", "/Kalo/patterns.cgi?action=explain",
                              "/Kalo/presets.cgi?action=read", "/Kalo/patterns.cgi?action=read"]


COMMANDS = [
    MOVE % (50, 0, 0),  # opcode 34, parm 31: host speed 32 on [-100..100]
    STOP,
    MOVE % (0, 0, 5),  # opcode 17, parm 1: host speed 2 on [-10..10]
    STOP,
    "/Kalo/presets.cgi?action=Goto&id=2",
    "/Kalo/patterns.cgi?action=Play&id=1",
    # the rectangle (1, 1, 5000, 5000): its centre as offsets, the tilt sign turned, zoom 2
    "/Kalo/ptzfi.cgi?action=RelativeMove&units=fov&pan=-0.249974996&tilt=0.249974996&zoom=2",
    "/Kalo/ptzfi.cgi?action=PanShakeToDry",
    "/Kalo/patterns.cgi?action=Delete&id=3",  # recording pattern 3 clears it first
    "/Kalo/patterns.cgi?action=BeginRecord&id=3&name=Pattern%203",
    "/Kalo/patterns.cgi?action=EndRecord",
    UPDATE,  # held back
    "/Kalo/presets.cgi?action=read",  # the update's reply reads the presets again
    MOVE % (-25, -50, 0),  # pan left (opcode 33, parm 15) and tilt down (52, 31) in one request
    MOVE % (0, -50, 0),  # pan stop: the tilt goes on
    STOP,  # tilt stop
]


def document(command, in_ptz=False, children="", device=None):
    if device is None:
        device = '<Video><Input Number="0" %s>%s</Input></Video>' % (command, children)
    devices = '<Devices ID="4587520"><Device Number="1">%s</Device></Devices>' % device
    if in_ptz:
        devices = '<PTZ ID="4587520">%s</PTZ>' % devices
    return '<Orvedo>%s</Orvedo>' % devices


WRITES = [
    ("pan-right.xml", document('Opcode="34" Parm="31"')),
    ("pan-stop.xml", document('Opcode="32" Parm="0"')),
    ("zoom-in.xml", document('Opcode="17" Parm="1"')),
    ("zoom-stop.xml", document('Opcode="31" Parm="0"')),
    ("preset.xml", document('Opcode="60" Parm="2"', in_ptz=True)),
    ("pattern.xml", document('Opcode="69" Parm="1"')),
    ("area-zoom.xml", document("", children='<AreaZoom Left="1" Top="1" Width="5000" Height="5000"/>')),
    ("aux.xml", document("", device='<AuxCommands><AuxCommand Name="PanShakeToDry" Value="PanShakeToDry"/>'
                                    '</AuxCommands>')),
    ("record.xml", document('Opcode="70" Parm="3"')),
    ("record-end.xml", document('Opcode="71" Parm="0"')),
]
HELD_WRITES = [
    ("pan-left.xml", document('Opcode="33" Parm="15"')),
    ("tilt-down.xml", document('Opcode="52" Parm="31"')),
]
STOP_WRITES = [
    ("pan-stop-2.xml", document('Opcode="32" Parm="0"')),
    ("tilt-stop.xml", document('Opcode="54" Parm="0"')),
]


def ptz_config(presets, tour=""):
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1"><PTZ Enabled="1"><Presets%s>%s'
            '</Presets></PTZ></Device></Devices></Orvedo>' % (tour, presets))


# The host's PTZ configuration of input 0: preset 1 keeps its name, preset 2
# is renamed (an update request to the camera); then the tour over both
# presets (positions 1 and 2, a second's dwell and idle) on and off again.
PTZ_CONFIG = ptz_config('<Preset Number="1" Name="Door"/><Preset Number="2" Name="Back Yard"/>')
TOUR_ON = ptz_config('<Preset Number="1" Name="Door"><Tour Position="1"/></Preset>'
                     '<Preset Number="2" Name="Back Yard"><Tour Position="2"/></Preset>',
                     ' TourEnabled="1" TourDwell="1" TourIdle="1"')
TOUR_OFF = ptz_config('<Preset Number="1" Name="Door"/><Preset Number="2" Name="Back Yard"/>',
                      ' TourEnabled="0"')
TOUR_SECONDS = 4.5
# The device turned off and on again: the input reads its image sources anew
# and makes new controllers, which keep the host's tour.
DEVICE = '<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="%d"/></Devices></Orvedo>'
RESTART_SECONDS = 5
# An alarm preset: after a pan (the camera is at no preset) the preset held
# while the alarm is on (the camera goes there at once), then ended by the
# same action with an end time long past (dropped at the next tick); the pan
# that follows leaves the preset for good.
ALARM_WRITES = [
    ("pan-right-2.xml", document('Opcode="34" Parm="31"')),
    ("pan-stop-3.xml", document('Opcode="32" Parm="0"')),
    ("alarm-on.xml", document('Opcode="60" Parm="1" Time="0" Action="3" Alarm="1"')),
    ("alarm-off.xml", document('Opcode="60" Parm="1" Time="1" Action="3" Alarm="0"')),
    ("pan-right-3.xml", document('Opcode="34" Parm="31"')),
    ("pan-stop-4.xml", document('Opcode="32" Parm="0"')),
]
ALARM_TAIL = [MOVE % (50, 0, 0), STOP, "/Kalo/presets.cgi?action=Goto&id=1", MOVE % (50, 0, 0), STOP]


def ptz_requests(ports):
    """The PTZ paths fakecam answered, in order (401 challenges left out)."""
    rows, _ = s.camera_log(ports)
    return [r for r in rows if r[5] != "401" and PTZ_PATHS.match(r[3])]


def host_script(work):
    """What the host does once stream 0 runs (events.run_host starts it)."""
    lines = ['wait description within 15 <Preset Number="2" Name="Loading Dock"']
    for name, text in WRITES:
        s.write(work, name, text)
        lines += ["write 0 %s" % name, "sleep 1000"]
    s.write(work, "ptz-config.xml", PTZ_CONFIG)
    lines += ["config ptz-config.xml", "sleep 1000"]
    for name, text in HELD_WRITES:
        s.write(work, name, text)
        lines += ["write 0 %s" % name, "sleep 1000"]
    # The test releases the update meanwhile; its reply makes the presets be
    # read again, and the camera's list names preset 2 anew.
    lines += ["wait log within 30 Got response UpdateCamPreset",
              'wait description within 10 <Preset Number="2" Name="Back Yard"', "sleep 1500"]
    for name, text in STOP_WRITES:
        s.write(work, name, text)
        lines += ["write 0 %s" % name, "sleep 1000"]
    s.write(work, "tour-on.xml", TOUR_ON)
    s.write(work, "tour-off.xml", TOUR_OFF)
    s.write(work, "device-off.xml", DEVICE % 0)
    s.write(work, "device-on.xml", DEVICE % 1)
    lines += ["config tour-on.xml", "sleep %d" % (TOUR_SECONDS * 1000),
              "config device-off.xml", "sleep 1000", "config device-on.xml", "sleep %d" % (RESTART_SECONDS * 1000),
              "config tour-off.xml", "sleep 3000"]
    for name, text in ALARM_WRITES:
        s.write(work, name, text)
        lines += ["write 0 %s" % name, "sleep 1000"]
    return "\n".join(lines) + "\n"


def wait_for(predicate, timeout, host):
    end = time.time() + timeout
    while time.time() < end:
        got = predicate()
        if got:
            return got
        if host.poll() is not None:
            return predicate()
        time.sleep(0.1)
    return None


def host_sent(records, name, action="ioctl"):
    """The time (t_ms) of the host's first action record on the file name; None when there is none."""
    return next((int(r.get("t_ms", 0)) for r in records if r.get("kind") == "host" and r.get("action") == action
                 and r.get("file", "").endswith(name)), None)


def host_wrote(trace, name, action="write"):
    return host_sent(s.read_trace(trace), name, action) is not None


def check_while_held(ports, trace, host, failures):
    """Keeps the preset update outstanding until both held writes are in and
    a second of ticks has passed; no PTZ request may reach the camera meanwhile."""
    held = wait_for(lambda: [l for l in events.control(ports, "GET", "/held").splitlines() if UPDATE in l],
                    60, host)
    if not held:
        failures.append("the preset update never reached fakecam: %s" % [r[3] for r in ptz_requests(ports)])
        return
    before = len(ptz_requests(ports))
    if not wait_for(lambda: host_wrote(trace, HELD_WRITES[-1][0]), 15, host):
        failures.append("the host did not write %s" % HELD_WRITES[-1][0])
    time.sleep(1.5)
    during = ptz_requests(ports)[before:]
    if during:
        failures.append("PTZ requests reached the camera while the update was outstanding: %s"
                        % [r[3] for r in during])
    still = [l for l in events.control(ports, "GET", "/held").splitlines() if UPDATE in l]
    if not still:
        failures.append("the held update was not held until the release")
    events.control(ports, "POST", "/release")


def tour_stopped(ports, trace, host, failures):
    """The count of PTZ requests a second after the tour was turned off; only the
    alarm preset's move and the pan may follow."""
    if not wait_for(lambda: host_wrote(trace, "tour-off.xml", "ioctl"), 60, host):
        failures.append("the host did not send tour-off.xml")
        return None
    time.sleep(1.0)
    return len(ptz_requests(ports))


def check_restarted_tour(records, failures):
    """The last description before the tour was turned off, well after the
    restart, still shows the tour on over both presets."""
    off = host_sent(records, "tour-off.xml")
    texts = [t for ms, t in s.texts(records, "description") if off is not None and ms < off]
    last = texts[-1] if texts else ""
    m = re.search(r'<PTZ [^>]*><Presets Input="0" TourEnabled="(\d)" TourDwell="1" TourIdle="1"[^>]*>'
                  r'<Preset Number="1" Name="Door"><Tour Position="1" /></Preset>'
                  r'<Preset Number="2" Name="Back Yard"><Tour Position="2" /></Preset>', last)
    if not m or m.group(1) != "1":
        i = last.find("<PTZ ")
        failures.append("after the restart the description does not show the tour on: %s" % last[i:i + 600])


def check_description(records, one_view, failures):
    check_restarted_tour(records, failures)
    texts = [t for _, t in s.texts(records, "description") if '<Device Number="1"' in t]
    if not texts:
        failures.append("no description of device 1")
        return
    try:
        # The module's documents open with a declaration without version
        # ("<?xml ?>"), which TinyXML reads and expat does not.
        root = ET.fromstring(re.sub(r"^<\?xml[^>]*\?>", "", texts[-1]))
    except ET.ParseError as e:
        failures.append("the last description is no XML: %s" % e)
        return
    device = next((d for d in root.iter("Device") if d.get("Number") == "1"), None)
    ptz = device.find("PTZ") if device is not None else None
    if ptz is None:
        failures.append("device 1 has no PTZ element: %s" % texts[-1][:2000])
        return
    print("PTZ element: %s" % ET.tostring(ptz, encoding="unicode"))
    if ptz.get("Supported") != "1" or ptz.get("Enabled") != "1":
        failures.append("PTZ Supported/Enabled %s/%s, expected 1/1" % (ptz.get("Supported"), ptz.get("Enabled")))
    if ptz.get("AreaZoomEnabled") != "1":
        failures.append("no AreaZoomEnabled for the camera with pan, tilt, zoom and fov units")
    for axis in ("Pan", "Tilt", "Zoom"):
        if ptz.get(axis) is not None:
            failures.append("the PTZ element marks the available %s as missing" % axis)
    presets = ptz.find("Presets")
    got = [(p.get("Number"), p.get("Name")) for p in (presets.findall("Preset") if presets is not None else [])]
    if got != [("1", "Door"), ("2", "Back Yard")]:
        failures.append("presets in the description %s, expected Door and Back Yard" % got)
    if presets is not None and (presets.get("Input"), presets.get("MaxPresets")) != ("0", "16"):
        failures.append("Presets Input/MaxPresets %s/%s, expected 0/16"
                        % (presets.get("Input"), presets.get("MaxPresets")))
    tours = [(p.get("Number"), t.get("Position")) for p in (presets if presets is not None else [])
             for t in p.findall("Tour")]
    if tours:
        failures.append("tour positions %s left after the tour was turned off" % tours)
    aux = ptz.find("AuxCommands")
    if aux is None or [a.get("Name") for a in aux.findall("AuxCommand")] != ["PanShakeToDry"]:
        failures.append("the camera's aux command is not described: %s"
                        % (ET.tostring(aux, encoding="unicode") if aux is not None else None))
    patterns = ptz.find("Patterns")
    if not one_view:
        # Patterns are described only for an input with at most one image source.
        if patterns is not None:
            failures.append("Patterns described for an input with two image sources")
        return
    got = [(p.get("Number"), p.get("Name")) for p in (patterns.findall("Pattern") if patterns is not None else [])]
    if got != [("1", "Perimeter"), ("2", "Lobby Sweep"), ("3", "Pattern 3")]:
        failures.append("patterns in the description %s, expected Perimeter, Lobby Sweep and the recorded "
                        "Pattern 3" % got)
    if patterns is not None and (patterns.get("MaxPatterns"), patterns.get("ApplePeel")) != ("8", "0"):
        failures.append("Patterns MaxPatterns/ApplePeel %s/%s, expected 8/0"
                        % (patterns.get("MaxPatterns"), patterns.get("ApplePeel")))


def tour_steps(paths, label, seconds, failures):
    """The tour's leading requests: its first step goes to position 2 (the
    search starts after position 1), then position 1, 2, ... one a second or
    so. Returns how many there were."""
    n = 0
    while n < len(paths) and paths[n] == "/Kalo/presets.cgi?action=Goto&id=%d" % (2 - n % 2):
        n += 1
    print("tour %s: %d steps" % (label, n))
    if n < 2:
        failures.append("the tour %s made %d steps in %.1f s, expected Goto 2, 1, 2, ...: %s"
                        % (label, n, seconds, paths[:8]))
    return n


def check_tour(paths, two_views, settled, failures):
    """The tour, then the device's restart (its start-up again) and the tour
    going on with the new controller; once the tour is off only the alarm
    preset's move and the pan after it (no return to the ended alarm's
    preset once the pan left it)."""
    first = tour_steps(paths, "before the restart", TOUR_SECONDS, failures)
    again = start_up(two_views)
    if paths[first:first + len(again)] != again:
        failures.append("after the tour, the restart's start-up %s, expected %s"
                        % (paths[first:first + len(again)], again))
        return
    rest = paths[first + len(again):]
    second = tour_steps(rest, "after the restart", RESTART_SECONDS, failures)
    if rest[second:] != ALARM_TAIL:
        failures.append("after the tour, %s; expected the alarm preset's move and the pan: %s"
                        % (rest[second:], ALARM_TAIL))
    if settled is not None and paths[settled:] != ALARM_TAIL:
        failures.append("after the tour was turned off, %s; expected only %s" % (paths[settled:], ALARM_TAIL))


def check_requests(ports, two_views, settled, failures):
    rows = ptz_requests(ports)
    for r in rows:
        if r[5] != "200":
            failures.append("request %s answered %s" % (r[3], r[5]))
    paths = [r[3] for r in rows]
    expected = start_up(two_views) + COMMANDS
    check_tour(paths[len(expected):], two_views, None if settled is None else settled - len(expected), failures)
    paths = paths[:len(expected)]
    if paths != expected:
        width = max(len(paths), len(expected))
        table = "\n".join("  %-3d %-70s %s" % (i + 1, paths[i] if i < len(paths) else "-",
                                               "" if i < len(paths) and i < len(expected) and paths[i] == expected[i]
                                               else "<> " + (expected[i] if i < len(expected) else "-"))
                          for i in range(width))
        failures.append("PTZ requests seen by the camera differ from the expected ones:\n" + table)


def scenario_file(root, work, one_view):
    if not one_view:
        return SCENARIO
    with open(os.path.join(root, SCENARIO)) as f:
        scenario = json.load(f)
    for route in scenario["routes"]:
        query = route.get("query", {})
        if (query.get("action"), query.get("group")) == VALID_ROUTE:
            route["kv"] = {"Stream.1.ImageSourceId.Valid": '"1|1"'}
    return s.write(work, "ptz_camera_one_view.json", json.dumps(scenario))


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--case", choices=["two-views", "one-view"], default="two-views")
    args = ap.parse_args()
    one_view = args.case == "one-view"
    work = tempfile.mkdtemp(prefix="c3-ptz-")
    failures = []
    cam, ports = s.start_fakecam(args.root, work, scenario=scenario_file(args.root, work, one_view))
    host = None
    try:
        if "rtsp" not in ports:
            raise RuntimeError("fakecam started without its RTSP side: %s" % ports)
        events.control(ports, "POST", "/hold?path=/Kalo/presets.cgi&action=Update")
        host, trace, out = events.run_host(args, work, ports, host_script(work))
        check_while_held(ports, trace, host, failures)
        settled = tour_stopped(ports, trace, host, failures)
        events.finish_host(host, out, failures, 45)
        check_requests(ports, not one_view, settled, failures)
        check_description(s.read_trace(trace), one_view, failures)
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait(timeout=10)
        s.stop(cam)
    return s.fail(failures, "host PTZ " + args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
