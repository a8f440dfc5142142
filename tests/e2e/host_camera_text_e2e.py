#!/usr/bin/python3
"""Text from the camera that is not XML 1.0 reaches the host as XML 1.0.

fakecam runs the analytics camera (tools/fakecam/scenarios/analytics_camera.json)
with its continuous metadata stream on, and sends a frame whose object label
holds a control character, bytes that are not UTF-8 (a lone lead byte, a
byte that never starts a character, an encoded surrogate), U+FFFF, a
reference to a control character, text that looks like a character
reference, and a valid multi-byte character.

- Every event and description document the host receives parses with
  Python's strict XML reader (expat; the bare declaration TinyXML writes is
  taken off first, as in the analytics test).
- The continuous analytics rule's metadata event carries the label with the
  control characters dropped, each ill-formed part and U+FFFF as U+FFFD, and
  the rest unchanged.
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
from host_analytics_e2e import SCENARIO, expect_events, input_rules, rule_events, stored_configuration  # noqa: E402
from host_events_e2e import control, run_host, wait_until  # noqa: E402
from host_stream_events_e2e import finish_host  # noqa: E402

# As the camera writes it in its frame document (the reader turns "&#x02;"
# into the control character, "&amp;#x01;" into the text "&#x01;").
LABEL = b"Per\x01so&#x02;n \xc3( \xff \xed\xa0\x80 \xef\xbf\xbf &amp;#x01; \xe6\x9d\xb1"
WANTED = "Person \ufffd( \ufffd \ufffd\ufffd\ufffd \ufffd &#x01; \u6771"
FRAME = (b'<?xml version="1.0" encoding="UTF-8"?><Frame Time="%.3f"><Objects InputStream="s1"><Object>'
         b'<Classification Label="' + LABEL + b'" Confidence="0.9"/><Tracking Id="7"/>'
         b'<BoundingBox X0="0.1" Y0="0.2" X1="0.3" Y1="0.4"/></Object></Objects></Frame>\r\n')


def scenario(root, work):
    """The analytics camera with its continuous metadata stream."""
    with open(os.path.join(root, SCENARIO)) as f:
        data = json.load(f)
    data["events"]["continuous"] = {"path": "/Kalo/continuous.cgi", "engine": 3, "stream": "s1"}
    for route in data["routes"]:
        if route.get("query") == {"action": "explain", "group": "Stream"}:
            route["kv"].update({"Stream.Metadata.Count": "3", "Stream.Metadata.5.URL": "/Kalo/continuous.cgi",
                                "Stream.Metadata.5.Transport.Valid": "\"HTTP|HTTPS\"",
                                "Stream.Metadata.5.Transport": "HTTP",
                                "Stream.Metadata.5.AnalyticsEngine.3.Metadata": "1"})
    path = os.path.join(work, "scenario.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


def strict_faults(trace):
    """Documents of the run that the strict reader refuses."""
    faults = []
    for kind in ("event", "description"):
        for _, text in s.texts(s.read_trace(trace), kind):
            try:
                ET.fromstring(re.sub(r"^<\?xml \?>", "", text.lstrip()).encode("utf-8", "surrogateescape"))
            except (ET.ParseError, UnicodeEncodeError) as e:
                faults.append("%s document refused (%s): %r" % (kind, e, text[:300]))
    return faults


def run(args, work, ports, failures):
    s.write(work, "corvane3.xml", stored_configuration(ports["http"]))
    script = ["forbid log secret",
              'wait announcement <Module Name="corvane3PI"',
              'wait description within 40 Name="Lobby - Crowd"',
              "wait event within 60 Object\\.Classification",
              "sleep 500"]
    host, trace, out = run_host(args, work, ports, script)
    try:
        if not wait_until(lambda: "continuous 1" in control(ports, "GET", "/events/clients") or None, 40, host):
            raise RuntimeError("the continuous metadata stream was never opened")
        rules = wait_until(lambda: input_rules(trace) if "AnalyticsMetadata" in input_rules(trace) else None, 10,
                           host)
        if not rules:
            failures.append("no continuous analytics rule in the description")
            return
        since = len(rule_events(trace))
        if int(control(ports, "POST", "/continuous/push", FRAME % time.time()).strip() or "0") < 1:
            raise RuntimeError("fakecam had no continuous stream client")
        got = expect_events(trace, rules["AnalyticsMetadata"], 1, since, host)
        if len(got) != 1:
            failures.append("the object alert gave %s" % got)
        else:
            label = dict(got[0][2]).get("Object.Classification")
            if label != WANTED:
                failures.append("the label reached the host as %r, expected %r" % (label, WANTED))
    finally:
        finish_host(host, out, failures, 120)
    failures.extend(strict_faults(trace))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    s.add_host_arguments(parser)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="c3-camera-text-")
    failures = []
    fakecam = None
    try:
        fakecam, ports = s.start_fakecam(args.root, work, scenario=scenario(args.root, work))
        run(args, work, ports, failures)
    finally:
        s.stop(fakecam)
    return s.fail(failures, "camera text", work)


if __name__ == "__main__":
    s.main_guard(main)
