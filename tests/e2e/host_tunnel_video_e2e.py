#!/usr/bin/python3
"""Live video through the module with the stream tunnelled over HTTP or
HTTPS (the device address option "transport" rtsph or rtsphs).

fakecam runs tools/fakecam/scenarios/live_camera.json, changed here so that
its stream URLs name the tunnel port (its RTSP port: GStreamer's server
tunnels on it) and, for https, so that its RTSP side speaks TLS with the key
of its HTTPS API. The device of the https case talks to the API over HTTPS
only (HttpConfig 3), so it pins that key, and its tunnel holds the pin; it
reaches fakecam on 127.0.0.2 through forwarders (the module talks plain HTTP
to a camera on 127.0.0.1, as to one on its own server).

Checked: the host's scenario passes; stream 0's H.264 frames reach the host
(the checks of host_live_video_e2e.py); the RTSP side saw DESCRIBE, SETUP and
PLAY (its login is Digest, inside the tunnel); the written file decodes; the
module's log names the tunnel transport.
"""
import argparse
import json
import os
import re
import sys
import tempfile
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import host_live_video_e2e as live  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/live_camera.json"


def tunnel_scenario(root, work, https):
    with open(os.path.join(root, SCENARIO)) as f:
        scenario = json.load(f)
    for route in scenario["routes"]:
        for key, value in route.get("kv", {}).items():
            if key.endswith(".URL"):
                route["kv"][key] = value + "#tunnelport={rtsp}"
    scenario["rtsp"]["tls"] = https
    return s.write(work, "tunnel_camera.json", json.dumps(scenario))


def device_xml(address, port, https):
    option = "rtsphs" if https else "rtsph"
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" '
            'ipAddress="%s#transport=%s" Port="%d" username="admin" password="secret" HttpConfig="%d">'
            '<Video Inputs="1"><Input Number="0" Name="Live"/></Video>%s'
            '</Device></Devices></Orvedo>' % (address, option, port, 3 if https else 1, live.CHANNEL_ON))


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--https", action="store_true")
    args = ap.parse_args()
    streams = [live.STREAM0]
    work = tempfile.mkdtemp(prefix="c3-tunnel-video-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    failures = []
    scenario = tunnel_scenario(args.root, work, args.https)
    cam, ports = s.start_fakecam(args.root, work, scenario=scenario)
    forwarders = []
    try:
        if args.https:
            api = s.Forwarder("127.0.0.2", 0, ports["https"])
            forwarders = [api, s.Forwarder("127.0.0.2", ports["rtsp"], ports["rtsp"])]
            s.write(work, "devices.xml", device_xml("127.0.0.2", api.port, True))
        else:
            s.write(work, "devices.xml", device_xml("127.0.0.1", ports["http"], False))
        script = ("wait announcement <Module Name=\"corvane3PI\"\n"
                  "wait description <Devices ID=\"4587520\"\n"
                  "config devices.xml\n"
                  "wait description within 10 <Device Number=\"1\"\n"
                  "frames device:1,sub:0,stream:0 %d within 25\n" % live.FRAMES)
        output, trace, started = live.run_host(args, work, script, media, failures, timeout=60)
        if "Using Transport CurlTransport" not in output:
            failures.append("the stream did not use the tunnel transport (see host.out)")
        live.check_frames(s.read_trace(trace), started, streams, failures)
        rtsp = urllib.request.urlopen("http://127.0.0.1:%d/rtsp/log" % ports["control"], timeout=5).read().decode()
        for method in ("DESCRIBE", "SETUP", "PLAY"):
            if not re.search(r"^%s rtsp://127\.0\.0\.[12](:\d+)?/live/1\b" % method, rtsp, re.M):
                failures.append("RTSP side saw no %s of /live/1: %s" % (method, rtsp))
    finally:
        for f in forwarders:
            f.close()
        s.stop(cam)
    live.check_media(media, streams, failures)
    return s.fail(failures, "host tunnel video", work)


if __name__ == "__main__":
    s.main_guard(main)
