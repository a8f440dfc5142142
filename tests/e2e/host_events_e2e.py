#!/usr/bin/python3
"""The camera's event stream through the module, against fakecam's event side.

fakecam runs tools/fakecam/scenarios/event_camera.json (a camera without
health monitoring, one digital input, one relay output), with the event
stream in the form of the case; the host configures device 1 with input 0.

--case xml, frames, alarm (the form follows the camera's model name):
  after the start-up list the camera sees the metadata set-up in order
  (SetStreamMetadata, SetStreamMetadataDIO, GetMetadataStreamId,
  CheckHeartbeatSupport, SetHeartbeatSupport, GetMetadataStreamUrl) and then
  the GET of the event stream. fakecam pushes motion start and end: the host
  gets the context motion events; the digital input closing and opening: the
  trigger events. A motion start cut into pieces at awkward bytes and sent as
  separate writes reaches the host once. fakecam ends the event stream: the
  module opens it again within 3 s. With a relay output (not the alarm-text
  family, which has none) the host's write document switches output 0: the
  camera sees the DIO output update, and the output alarm event follows the
  camera's confirmation. No log line carries the password.

--case identity_error: as xml, but the camera answers the first identity read
  with an error line in place of its Stream.Metadata keys (HTTP 200); the
  module asks for the Stream.Metadata group again 10 s later, gets the keys
  and opens the event stream: the events flow.

--case input_before_stream: the digital input closes while the event
  stream's request waits at the camera (fakecam holds it), and the camera
  sends no document for it: once the stream is answered the module reads the
  inputs again, and the host gets the input's alarm.

--case heartbeat (slow): the camera sends nothing on the open stream while
  heartbeats are on; 121 to 125 s after the open the module logs the late
  heartbeat and opens the stream again.
"""
import argparse
import json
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
from host_stream_events_e2e import finish_host  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/event_camera.json"
MODELS = {"xml": "FakeCam 2000", "frames": "Merid M100", "alarm": "Brixo B1", "heartbeat": "FakeCam 2000",
          "identity_error": "FakeCam 2000", "input_before_stream": "FakeCam 2000"}
FORMS = {"xml": "xml", "frames": "frames", "alarm": "alarm", "heartbeat": "xml", "identity_error": "xml",
         "input_before_stream": "xml"}
METADATA_GROUP = "/Kalo/element.cgi?action=explain&group=Stream.Metadata"
IDENTITY_ERROR = "[Error 403]: Access to group Stream.Metadata denied"

SETUP = [
    ("SetStreamMetadata", r"^/Kalo/element\.cgi\?action=update&Stream\.1\.Metadata\.Enabled=1&"
                          r"Stream\.Metadata\.1\.Motion=1&Stream\.Metadata\.1\.Transport=HTTP$"),
    ("SetStreamMetadataDIO", r"^/Kalo/element\.cgi\?action=update&Stream\.Metadata\.1\.DIO=1$"),
    ("GetMetadataStreamId", r"^/Kalo/element\.cgi\?action=read&group=Stream\.1\.Metadata\.StreamId$"),
    ("CheckHeartbeatSupport", r"^/Kalo/element\.cgi\?action=read&group=Stream\.Metadata\.1\.Heartbeat$"),
    ("SetHeartbeatSupport", r"^/Kalo/element\.cgi\?action=update&Stream\.Metadata\.1\.Heartbeat=1$"),
    ("GetMetadataStreamUrl", r"^/Kalo/element\.cgi\?action=read&group=Stream\.Metadata\.1\.URL$"),
    ("event stream", r"^/Kalo/events\.cgi$"),
]
MOTION = r'<Device Number="1"><Video><Input Number="0" Motion="%d"'
TRIGGER = r'<Device Number="1"><Trigger><%s Number="0" Alarm="%d"'
RELAY_ON = ('<Orvedo><Devices ID="4587520"><Device Number="1"><Trigger>'
            '<Output Number="0" Time="0" Milliseconds="0" Action="3" Alarm="1"/>'
            '</Trigger></Device></Devices></Orvedo>')


def control(ports, method, path, body=b""):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["control"], path), method=method,
                                 data=body if method == "POST" else None)
    return urllib.request.urlopen(req, timeout=10).read().decode()


def device_xml(port):
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" ipAddress="127.0.0.1" '
            'Port="%d" username="admin" password="secret" HttpConfig="1">'
            '<Video Inputs="1"><Input Number="0" Name="Front"/></Video></Device></Devices></Orvedo>' % port)


def scenario_for(root, work, case):
    with open(os.path.join(root, SCENARIO)) as f:
        scenario = json.load(f)
    scenario["events"]["form"] = FORMS[case]
    if case == "heartbeat":
        scenario["events"]["heartbeat_interval"] = 0
    if case == "input_before_stream":
        scenario["events"]["dio"]["inputs"] = 1
    for route in scenario["routes"]:
        if route.get("query", {}).get("group") == "Stream.Metadata":
            route["kv"]["System.ModelName"] = MODELS[case]
            if case == "identity_error":
                # The first read (the identity) gets the error line in place
                # of the Stream.Metadata keys; every later one the keys. No
                # login on this route, so that no 401 takes up a response.
                route["auth"] = {"mode": "none"}
                lines = ["%s=%s" % (k, v) for k, v in route["kv"].items() if not k.startswith("Stream.Metadata")]
                route["responses"] = [{"body": "\r\n".join(lines + [IDENTITY_ERROR]) + "\r\n"},
                                      {"kv": route["kv"]}]
    path = os.path.join(work, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    return path


def wait_until(predicate, timeout, host=None):
    end = time.time() + timeout
    while time.time() < end:
        got = predicate()
        if got:
            return got
        if host is not None and host.poll() is not None:
            return predicate()
        time.sleep(0.05)
    return None


def events_matching(trace, pattern):
    return [ms for ms, text in s.texts(s.read_trace(trace), "event") if re.search(pattern, text)]


def logs_matching(trace, pattern):
    return [ms for ms, text in s.texts(s.read_trace(trace), "log") if re.search(pattern, text)]


def answered(ports):
    rows, _ = s.camera_log(ports)
    return [r[3] for r in rows if r[5] != "401"]


def stream_gets(ports):
    return [p for p in answered(ports) if p == "/Kalo/events.cgi"]


def check_setup(ports, failures):
    paths = answered(ports)
    first = next((i for i, p in enumerate(paths) if re.match(SETUP[0][1], p)), None)
    if first is None:
        failures.append("no SetStreamMetadata reached the camera: %s" % paths)
        return
    startup = [i for i, p in enumerate(paths) if "group=Time" in p or "group=DIO&group=Network" in p]
    if not startup or max(startup) > first:
        failures.append("the metadata set-up began before the start-up list ended: %s" % paths)
    i = first
    for label, pattern in SETUP:
        while i < len(paths) and not re.match(pattern, paths[i]):
            i += 1
        if i == len(paths):
            failures.append("%s did not follow in order: %s" % (label, paths[first:]))
            return
        i += 1


def push(ports, command, query=""):
    count = int(control(ports, "POST", "/events/%s%s" % (command, query)).strip() or "0")
    if count < 1:
        raise RuntimeError("fakecam had no event stream client for %s" % command)


def expect_event(trace, pattern, before, failures, label, host):
    got = wait_until(lambda: len(events_matching(trace, pattern)) > before, 10, host)
    if not got:
        failures.append("no %s event reached the host" % label)


def case_events(args, work, ports, case, failures):
    form = FORMS[case]
    relay = form != "alarm"
    script = ["forbid log secret",
              'wait announcement <Module Name="corvane3PI"',
              'wait description <Devices ID="4587520"',
              "config devices.xml",
              'wait description within 10 <Device Number="1"',
              "wait log within 30 Restarted metadata alerts on device",
              "wait log within 40 The camera ended the event stream",
              "wait log within 10 Restarted metadata alerts on device"]
    if relay:
        s.write(work, "relay-on.xml", RELAY_ON)
        script += ["write 0 relay-on.xml", "wait event within 20 " + TRIGGER % ("Output", 1)]
    script += ["sleep 1000"]
    host, trace, out = run_host(args, work, ports, script)
    try:
        if not wait_until(lambda: stream_gets(ports), 30, host):
            raise RuntimeError("the event stream was never opened: %s" % answered(ports))
        wait_until(lambda: "events 1" in control(ports, "GET", "/events/clients"), 5, host)
        check_setup(ports, failures)
        if case == "identity_error":
            check_identity_retry(ports, trace, failures)

        pattern = MOTION % 1
        before = len(events_matching(trace, pattern))
        push(ports, "motion", "?state=start")
        expect_event(trace, pattern, before, failures, "motion start", host)
        push(ports, "motion", "?state=end")
        expect_event(trace, MOTION % 0, 0, failures, "motion end", host)

        on, off = ("on", "off") if form == "alarm" else ("Closed", "Open")
        pattern = TRIGGER % ("Input", 1)
        push(ports, "input", "?number=1&state=%s" % on)
        expect_event(trace, pattern, 0, failures, "digital input alarm", host)
        before = len(events_matching(trace, TRIGGER % ("Input", 0)))
        push(ports, "input", "?number=1&state=%s" % off)
        expect_event(trace, TRIGGER % ("Input", 0), before, failures, "digital input end", host)

        # A motion start cut at awkward bytes (inside tags, before the line
        # end) and written piece by piece reaches the host once.
        before = len(events_matching(trace, MOTION % 1))
        push(ports, "motion", "?state=start&split=1,2,13,20,40,61,70,85,97,98,99,100,101,102,103,104,105")
        expect_event(trace, MOTION % 1, before, failures, "split motion start", host)
        time.sleep(1.0)
        got = len(events_matching(trace, MOTION % 1)) - before
        if got != 1:
            failures.append("the split document gave %d motion starts, expected one" % got)

        gets = len(stream_gets(ports))
        ended = time.time()
        control(ports, "POST", "/events/end")
        if not wait_until(lambda: len(stream_gets(ports)) > gets, 3.0, host):
            failures.append("the ended event stream was not opened again within 3 s")
        else:
            print("event stream reopened %.2f s after its end" % (time.time() - ended))

        if relay:
            if not wait_until(lambda: events_matching(trace, TRIGGER % ("Output", 1)), 25, host):
                failures.append("no output alarm event after the relay switch")
            paths = answered(ports)
            update = next((i for i, p in enumerate(paths)
                           if p == "/Kalo/element.cgi?action=update&DIO.Output.1.Status=Closed"), None)
            if update is None:
                failures.append("the camera saw no DIO output update: %s" % paths[-10:])
            elif "/Kalo/element.cgi?action=explain&group=DIO.Output" not in paths[update:]:
                failures.append("the output update was not confirmed by a read of the outputs")
            state = json.loads(control(ports, "GET", "/events/state"))
            if state.get("outputs", {}).get("1") != "Closed":
                failures.append("fakecam's relay output is %s" % state.get("outputs"))
    finally:
        finish_host(host, out, failures, 90)


def check_identity_retry(ports, trace, failures):
    """The group asked for again after the error line, before the stream."""
    if not logs_matching(trace, "The camera answered with an error line in place of its metadata keys; "
                                "the Stream.Metadata group is asked for again in 10 s"):
        failures.append("no log line says the metadata group is asked for again")
    paths = answered(ports)
    identity = next((i for i, p in enumerate(paths) if "group=DIO&group=Network" in p), None)
    again = next((i for i, p in enumerate(paths) if p == METADATA_GROUP), None)
    stream = next((i for i, p in enumerate(paths) if p == "/Kalo/events.cgi"), None)
    if identity is None or again is None or stream is None or not identity < again < stream:
        failures.append("expected the identity read, the Stream.Metadata group and then the event stream: %s"
                        % paths)


def case_input_before_stream(args, work, ports, failures):
    control(ports, "POST", "/hold?path=/Kalo/events.cgi")
    script = ["forbid log secret",
              'wait announcement <Module Name="corvane3PI"',
              'wait description <Devices ID="4587520"',
              "config devices.xml",
              "wait event within 60 " + TRIGGER % ("Input", 1),
              "sleep 500"]
    host, trace, out = run_host(args, work, ports, script)
    try:
        if not wait_until(lambda: "GET" in control(ports, "GET", "/held"), 30, host):
            raise RuntimeError("the event stream's request never reached the camera: %s" % answered(ports))
        control(ports, "POST", "/events/input?number=1&state=Closed&quiet=1")
        time.sleep(0.5)
        if events_matching(trace, TRIGGER % ("Input", 1)):
            failures.append("an input alarm reached the host before the event stream was answered")
        control(ports, "POST", "/release")
        # The read joins the back of the device's queue (the video stream's
        # start-up requests may be ahead of it).
        if not wait_until(lambda: events_matching(trace, TRIGGER % ("Input", 1)), 40, host):
            failures.append("the input closed before the stream opened never reached the host")
        paths = answered(ports)
        stream = next((i for i, p in enumerate(paths) if p == "/Kalo/events.cgi"), None)
        if stream is None or "/Kalo/element.cgi?action=explain&group=DIO.Input" not in paths[stream:]:
            failures.append("the inputs were not read after the stream was answered: %s" % paths)
    finally:
        finish_host(host, out, failures, 60)


def case_heartbeat(args, work, ports, failures):
    script = ["forbid log secret",
              'wait announcement <Module Name="corvane3PI"',
              'wait description <Devices ID="4587520"',
              "config devices.xml",
              "wait log within 30 Restarted metadata alerts on device",
              "wait log within 140 Heartbeat latency is 12[1-5] seconds",
              "wait log within 10 Restarted metadata alerts on device",
              "sleep 1000"]
    host, trace, out = run_host(args, work, ports, script)
    try:
        if not wait_until(lambda: stream_gets(ports), 30, host):
            raise RuntimeError("the event stream was never opened")
        opened = time.time()
        if not wait_until(lambda: len(stream_gets(ports)) >= 2, 140, host):
            failures.append("the silent stream was not opened again")
            return
        after = time.time() - opened
        print("silent stream reopened %.1f s after the open" % after)
        opens = logs_matching(trace, "Restarted metadata alerts on device")
        if len(opens) < 2 or not 121000 <= opens[1] - opens[0] <= 125999:
            failures.append("the reopen came %s ms after the open, expected 121-125 s"
                            % (opens[1] - opens[0] if len(opens) > 1 else None))
    finally:
        finish_host(host, out, failures, 60)


def run_host(args, work, ports, script):
    s.write(work, "devices.xml", device_xml(ports["http"]))
    cmd, trace = s.host_command(args, work, "\n".join(script) + "\n")
    out = open(os.path.join(work, "host.out"), "w+")
    return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work), trace, out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    s.add_host_arguments(parser)
    parser.add_argument("--case", choices=sorted(MODELS), required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="c3-events-%s-" % args.case)
    failures = []
    fakecam = None
    try:
        fakecam, ports = s.start_fakecam(args.root, work, scenario=scenario_for(args.root, work, args.case))
        if args.case == "heartbeat":
            case_heartbeat(args, work, ports, failures)
        elif args.case == "input_before_stream":
            case_input_before_stream(args, work, ports, failures)
        else:
            case_events(args, work, ports, args.case, failures)
    finally:
        s.stop(fakecam)
    return s.fail(failures, "events %s" % args.case, work)


if __name__ == "__main__":
    s.main_guard(main)
