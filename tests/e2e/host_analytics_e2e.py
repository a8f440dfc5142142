#!/usr/bin/python3
"""The camera's analytics through the module, against fakecam's analytics side.

fakecam runs tools/fakecam/scenarios/analytics_camera.json: the event camera
with image alarms (OutOfFocus, Tamper) and four engines: object tracking of
the second version (id 2, rules Lobby with the object class person, and
Hall), face detection of the third version (id 3, three rules), object
tracking of the first version (id 4, rule Gate), and one more of the second
version (id 5) whose rule document is not XML. The module starts from a
stored configuration holding the camera and a stored "Zone_1 - Motion" rule
of input 0.

- The camera sees the analytics read in its start-up, then the image-alarm
  update, the rule documents of engines 2, 4 and 5 in order, and the alerts
  updates of engines 3, 2 and 4 (none for engine 5), all before the event
  stream is set up.
- The description's Analytics element lists for input 0: blur, tamper, face
  detection, face temperature and face mask, the engines' rules, the
  continuous analytics rule and the stored zone rule; the rule document that
  is not XML still lets the set complete (with its level-75 line).
- On the event stream: an object alert of Lobby gives a rule metadata event
  with its object fields and the box scaled to 0..10000; a face alarm with
  two untracked faces gives two start events and one end; a blur alarm gives
  its rule alarm; a motion document of zone 1 fires the stored zone rule.
- No log line carries the password.
"""
import argparse
import os
import re
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
from host_events_e2e import answered, control, run_host, wait_until  # noqa: E402
from host_stream_events_e2e import finish_host  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/analytics_camera.json"
EXPECTED_RULES = {
    "outoffocus - Blur Detection", "Tamper - Tamper Detection", "Face Detection", "Face Temperature",
    "Face Mask off", "Lobby - Crowd", "Hall - Linger", "Gate - Enter", "AnalyticsMetadata", "Zone_1 - Motion",
}
STARTUP = [
    ("analytics read", r"^/Kalo/element\.cgi\?action=read&group=Analytics&group=Alarm$"),
    ("image alarms", r"^/Kalo/element\.cgi\?action=update&Stream\.Metadata\.1\.Alarms=1$"),
    ("rules of engine 2", r"^/Kalo/analytics\.cgi\?action=Read&EngineID=2&RuleID=\*$"),
    ("alerts of engine 3", r"AnalyticsEngine\.3\.Alerts=1$"),
    ("rules of engine 4", r"^/Kalo/analytics\.cgi\?action=Read&EngineID=4&RuleID=\*$"),
    ("rules of engine 5", r"^/Kalo/analytics\.cgi\?action=Read&EngineID=5&RuleID=\*$"),
    ("alerts of engine 2", r"AnalyticsEngine\.2\.Alerts=1$"),
    ("alerts of engine 4", r"AnalyticsEngine\.4\.Alerts=1$"),
    ("event stream set-up", r"^/Kalo/element\.cgi\?action=update&Stream\.1\.Metadata\.Enabled=1"),
]


def stored_configuration(port):
    return ('<?xml version="1.0" ?><Orvedo><Devices ID="4587520"><Device Number="1" Enabled="1" '
            'ipAddress="127.0.0.1" Port="%d" username="admin" password="secret" HttpConfig="1">'
            '<Video Inputs="1"><Input Number="0" Name="Front"/></Video></Device></Devices>'
            '<Analytics ID="4587520"><Device Number="1"><Input Number="0" DevicesID="4587520" DeviceNumber="1" '
            'InputNumber="0" ContextNumber="0"><Rule ID="1" Name="Zone_1 - Motion"/></Input></Device></Analytics>'
            '</Orvedo>' % port)


def parse(text):
    """The document, None when it does not parse (TinyXML writes a bare <?xml ?>)."""
    try:
        return ET.fromstring(re.sub(r"^<\?xml[^>]*\?>", "", text.lstrip()))
    except ET.ParseError:
        return None


def input_rules(trace):
    """{name: (host input, rule ID)} of the rules of camera input 0 (host
    inputs hold eight rule numbers each, so they spread over several) in the
    last description."""
    descriptions = s.texts(s.read_trace(trace), "description")
    if not descriptions:
        return {}
    root = parse(descriptions[-1][1])
    rules = {}
    if root is None:
        return rules
    for analytics in root.findall("Analytics"):
        for device in analytics.findall("Device[@Number='1']"):
            for host_input in device.findall("Input[@InputNumber='0']"):
                for element in host_input.findall("Rule"):
                    rules[element.get("Name")] = (host_input.get("Number"), element.get("ID"))
    return rules


def rule_events(trace):
    """((host input, rule ID), alarm, [(key, value), ...]) of every rule event of device 1."""
    out = []
    for _, text in s.texts(s.read_trace(trace), "event"):
        root = parse(text)
        if root is None:
            continue
        for host_input in root.findall("Analytics/Device[@Number='1']/Input"):
            for rule in host_input.findall("Rule"):
                fields = [(m.get("Key"), m.get("Value")) for m in rule.findall("EventMetadata")]
                out.append(((host_input.get("Number"), rule.get("ID")), rule.get("Alarm"), fields))
    return out


def post(ports, path):
    count = int(control(ports, "POST", path).strip() or "0")
    if count < 1:
        raise RuntimeError("fakecam had no event stream client for %s" % path)


def expect_events(trace, rule, count, since, host):
    """Waits for count events of rule after the first since events; returns them."""
    got = wait_until(lambda: len([e for e in rule_events(trace)[since:] if e[0] == rule]) >= count or None, 10, host)
    time.sleep(0.5)  # nothing more may follow
    return [e for e in rule_events(trace)[since:] if e[0] == rule] if got else []


def check_requests(ports, failures):
    paths = answered(ports)
    i = 0
    for label, pattern in STARTUP:
        while i < len(paths) and not re.search(pattern, paths[i]):
            i += 1
        if i == len(paths):
            failures.append("%s did not come in order: %s" % (label, paths))
            return
        i += 1
    if any("AnalyticsEngine.5.Alerts" in p for p in paths):
        failures.append("engine 5 without rules had its alerts turned on")


def run(args, work, ports, failures):
    s.write(work, "corvane3.xml", stored_configuration(ports["http"]))
    script = ["forbid log secret",
              'wait announcement <Module Name="corvane3PI"',
              'wait description within 40 Name="Lobby - Crowd"',
              "wait log within 90 The camera ended the event stream",
              "sleep 500"]
    host, trace, out = run_host(args, work, ports, script)
    try:
        if not wait_until(lambda: "events 1" in control(ports, "GET", "/events/clients") or None, 40, host):
            raise RuntimeError("the event stream was never opened: %s" % answered(ports))
        check_requests(ports, failures)
        rules = wait_until(lambda: input_rules(trace) if set(input_rules(trace)) >= EXPECTED_RULES else None, 10,
                           host) or input_rules(trace)
        if set(rules) != EXPECTED_RULES:
            failures.append("input 0's rules are %s, expected %s" % (sorted(rules), sorted(EXPECTED_RULES)))
            return
        if not s.texts(s.read_trace(trace), "log") or not any(
                "is not XML; the engine is taken to have no rules" in t
                for _, t in s.texts(s.read_trace(trace), "log")):
            failures.append("no line about engine 5's rule document")

        since = len(rule_events(trace))
        post(ports, "/analytics/object?engine=2&rule=1&type=Crowd&state=Open&id=7&label=person&box=0.1,0.2,0.3,0.4")
        got = expect_events(trace, rules["Lobby - Crowd"], 1, since, host)
        if len(got) != 1 or got[0][1] != "1":
            failures.append("the object alert gave %s" % got)
        else:
            fields = dict(got[0][2])
            wanted = {"Object.Classification": "person", "ObjectId": "7", "State": "Open",
                      "BoundingBox": "POLYGON((1000 2000, 1000 4000, 3000 4000, 3000 2000, 1000 2000))"}
            for key, value in wanted.items():
                if fields.get(key) != value:
                    failures.append("object field %s is %r, expected %r (%s)" % (key, fields.get(key), value, fields))

        since = len(rule_events(trace))
        post(ports, "/analytics/face?engine=3&rule=1&faces=2")
        got = expect_events(trace, rules["Face Detection"], 3, since, host)
        if [e[1] for e in got] != ["1", "1", "0"]:
            failures.append("the face alarm with two faces gave %s" % got)
        elif not all(any(k == "BoundingBox" for k, _ in e[2]) for e in got[:2]):
            failures.append("the face starts carry no boxes: %s" % got)

        since = len(rule_events(trace))
        post(ports, "/analytics/image?alarm=outoffocus")
        got = expect_events(trace, rules["outoffocus - Blur Detection"], 1, since, host)
        if [(e[1], e[2]) for e in got] != [("1", [])]:
            failures.append("the blur alarm gave %s" % got)

        since = len(rule_events(trace))
        post(ports, "/events/motion?state=start&zone=1")
        post(ports, "/events/motion?state=end&zone=1")
        got = expect_events(trace, rules["Zone_1 - Motion"], 2, since, host)
        if [e[1] for e in got] != ["1", "0"]:
            failures.append("motion in zone 1 gave %s" % got)

        state = control(ports, "GET", "/analytics/state")
        print("analytics side: %s" % state.strip())
        control(ports, "POST", "/events/end")
    finally:
        finish_host(host, out, failures, 120)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    s.add_host_arguments(parser)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="c3-analytics-")
    failures = []
    fakecam = None
    try:
        fakecam, ports = s.start_fakecam(args.root, work, scenario=SCENARIO)
        run(args, work, ports, failures)
    finally:
        s.stop(fakecam)
    return s.fail(failures, "analytics", work)


if __name__ == "__main__":
    s.main_guard(main)
