#!/usr/bin/python3
"""Many simulated cameras in one process, for the scale rig (scale_rig.py).

For every camera of the shard file (JSON, written by scale_rig.py):
  * GStreamer's RTSP server bound to the camera's loopback address and RTSP
    port, with /live/1 and /live/2 looping pre-encoded H.264 Annex B clips
    (no encoder: each client gets a pipeline that reads, parses and
    payloads the clip) and, when the shard file names an "audio" file, a
    looping G.711 u-law track on each (pre-made too, sent in 20 ms
    packets);
  * a plain HTTP camera API on the camera's address and HTTP port, answering
    what the module asks at start-up and for its streams (identity, health,
    time, streams, image source, stream settings, audio input and codec,
    playback URLs, updates, the event stream's keys and one analytics
    engine with one rule), without login; groups it does not know are
    answered 404, as a camera answers groups it lacks;
  * the camera's two long-lived streams, the event stream and the
    continuous analytics stream, sending a heartbeat every 30 s and nothing
    else, as this family's cameras do between events; with "long_lived":
    false in the shard file the camera says it has no metadata streams
    (Stream.Metadata.Count=0), so that the module opens neither.

Every request of the API is timed (arrival and end of its reply); the times
go to the shard's request file (JSON: {"ADDRESS:PORT": [[ARRIVED, ANSWERED
or null, PATH], ...]}) with the counts below.

It prints "READY" once everything listens, counts the access units each
stream's video payloader is given and the 20 ms blocks its audio payloader
is given (one RTP packet each, which the module takes as one audio frame;
SIGUSR1: from then on none, so that the receiver can tell frames lost from
frames in flight), and writes the counts to the stats file the shard file
names every 2 s and when it ends (SIGTERM):
  {"ADDRESS:PORT": {"/live/1": FRAMES, "/live/1 audio": FRAMES, "/live/2": FRAMES, ...}, ...}

Run with /usr/bin/python3 (GStreamer's Python bindings come from Debian).
"""

import argparse
import http.server
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def launch(clip, audio=None):
    # multifilesrc loops the file as one byte stream; h264parse times the
    # access units from the caps' frame rate; the RTSP server's sinks pace
    # them to the clock.
    video = ("multifilesrc location=%s loop=true "
             "caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=25/1 ! "
             "h264parse name=parse0 ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400" % clip)
    if not audio:
        return "( %s )" % video
    # multifilesrc hands over the whole u-law file as one buffer: it is cut
    # into 20 ms blocks (160 samples) as if it were 8-bit PCM, since
    # audiobuffersplit takes raw audio only, and labelled u-law again, so
    # that the payloader sends one block per packet.
    return ("( %s multifilesrc location=%s loop=true ! "
            "rawaudioparse format=pcm pcm-format=u8 sample-rate=8000 num-channels=1 ! "
            "audiobuffersplit name=split1 output-buffer-duration=1/50 ! "
            "capssetter caps=audio/x-mulaw,rate=8000,channels=1 join=false replace=true ! rtppcmupay name=pay1 pt=0 )"
            % (video, audio))


class Counts:
    """Access units sent per camera and mount."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frames = {}
        # Set by SIGUSR1: the cameras send nothing more, so that what the
        # module has not received once the frames in flight arrived is lost.
        self.stopped = False

    def add(self, camera, mount):
        """Counts a frame about to be sent; False once stopped (not sent)."""
        with self.lock:
            if self.stopped:
                return False
            mounts = self.frames.setdefault(camera, {})
            mounts[mount] = mounts.get(mount, 0) + 1
            return True

    def stop(self):
        with self.lock:
            self.stopped = True

    def write(self, path):
        with self.lock:
            text = json.dumps(self.frames)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


def make_factory(clip, audio, camera, mount, counts):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch(clip, audio))
    factory.set_shared(False)

    def configured(_factory, media):
        # The parser hands the payloader one access unit per buffer
        # (alignment=au), so counting its buffers counts the frames sent at
        # one call per frame, where a probe on the payloader's packets costs
        # the cameras a call per packet. The audio splitter's buffers are
        # the audio packets: one call per packet there.
        parse = media.get_element().get_by_name("parse0")
        split = media.get_element().get_by_name("split1")

        def video(_pad, info):
            if not counts.add(camera, mount):
                return Gst.PadProbeReturn.DROP
            # h264parse times the access units by their decoding time only;
            # the payloader takes the RTP time stamp from the presentation
            # time, which is the same here (no B pictures).
            buf = info.get_buffer()
            if buf is not None and buf.pts == Gst.CLOCK_TIME_NONE:
                buf.pts = buf.dts
            return Gst.PadProbeReturn.OK

        def audio(_pad, _info):
            return Gst.PadProbeReturn.OK if counts.add(camera, mount + " audio") else Gst.PadProbeReturn.DROP

        if parse is not None:
            parse.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, video)
        if split is not None:
            split.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, audio)

    factory.connect("media-configure", configured)
    return factory


def camera_routes(address, rtsp_port, tunnel=False, audio=True, long_lived=True):
    base = "rtsp://%s:%d" % (address, rtsp_port)
    # Through the HTTP tunnel: on the RTSP port, where GStreamer's server
    # tunnels too.
    suffix = "#tunnelport=%d" % rtsp_port if tunnel else ""
    on = "1" if audio else "0"

    def stream(n, size):
        s = "Stream.%d" % n
        return {s + ".Codec": "H264", s + ".Codec.Valid": '"MJPEG|H264|H265"',
                s + ".Resolution": size, s + ".Resolution.Valid": '"640x360|1920x1080"',
                s + ".FrameRate": "25", s + ".FrameRate.Valid": '"1..30"', s + ".Audio.Enabled": on}

    # The metadata streams the camera has: the event stream (1) and the
    # continuous analytics stream (5), or none, so that the module settles
    # "no metadata" at once and opens neither.
    if long_lived:
        identity_metadata = {"Stream.Metadata.Count": "1", "Stream.Metadata.1.Transport.Valid": '"HTTP|HTTPS"'}
        streams_metadata = {"Stream.Metadata.Count": "3",
                            "Stream.Metadata.5.URL": "http://camera.invalid" + CONTINUOUS,
                            "Stream.Metadata.5.Transport": "HTTP",
                            "Stream.Metadata.5.Transport.Valid": '"HTTP|HTTPS"',
                            "Stream.Metadata.5.AnalyticsEngine.3.Metadata": "1"}
    else:
        identity_metadata = streams_metadata = {"Stream.Metadata.Count": "0"}

    # (action, group or None for any) -> key/value reply; first match wins.
    return [
        ("explain", lambda g: g.startswith("DIO"),
         dict({"System.ModelName": "ScaleCam", "System.ProductCode": "SC1", "System.Version.Firmware": "1.0.0",
               "Network.MacAddress": "02:00:00:00:00:01", "Security.VideoOverHTTPS": "0",
               "DIO.Input.Count": "0", "DIO.Output.Count": "0"}, **identity_metadata)),
        ("explain", lambda g: g == "Health", {"Health.Enabled": "0", "Health.Period": "60"}),
        ("read", lambda g: g == "Time", {"Time.NTP.Enabled": "0", "Time.NTP.Server": "pool.invalid"}),
        ("read", lambda g: g == "Analytics",
         {"Analytics.Enabled": "1", "Analytics.Engine.Count": "1", "Analytics.Engine.3.Enabled": "1",
          "Analytics.Engine.3.Name": "ObjectTrackingEngineV2", "Analytics.Engine.3.Action": "1",
          "Analytics.Engine.3.Rule.Count": "1", "Analytics.Engine.3.Rule.1.Enabled": "1",
          "Analytics.Engine.3.Rule.1.Name": "Lobby"}),
        ("read", lambda g: g == "Stream.1.Metadata.StreamId", {"Stream.1.Metadata.StreamId": "1"}),
        ("read", lambda g: g == "Stream.Metadata.1.URL",
         {"Stream.Metadata.1.URL": "http://camera.invalid" + EVENTS}),
        ("read", lambda g: g == "Stream.Metadata.1.Heartbeat", {"Stream.Metadata.1.Heartbeat": "1"}),
        ("explain", lambda g: g == "Stream", dict({"Stream.Count": "2"}, **streams_metadata)),
        ("explain", lambda g: g == "Stream.1.ImageSourceId", {"Stream.1.ImageSourceId.Valid": '"1"'}),
        ("explain", lambda g: g == "Stream.1.URL", {"Stream.1.URL": base + "/live/1" + suffix, "Stream.1.Transport": "TCP"}),
        ("explain", lambda g: g == "Stream.2.URL", {"Stream.2.URL": base + "/live/2" + suffix, "Stream.2.Transport": "TCP"}),
        ("explain", lambda g: g == "Stream.1", stream(1, "1920x1080")),
        ("explain", lambda g: g == "Stream.2", stream(2, "640x360")),
        ("explain", lambda g: g == "Audio", {"Audio.In.Enabled.Valid": '"0|1"', "Audio.In.Enabled": on}),
        # The codec of the stream's audio: the module takes G711u only.
        ("explain", lambda g: g == "Stream.Audio",
         {"Stream.Audio.1.Codec": "G711u", "Stream.Audio.1.Codec.Valid": '"G711u|G711a"',
          "Stream.Audio.1.SampleRate": "8000"}),
        ("update", None, None),  # the keys echoed, as the camera confirms them
        ("read", None, {"OK": ""}),
    ]


EVENTS = "/Kalo/events.cgi"
CONTINUOUS = "/Kalo/continuous.cgi"
RULES = ('<?xml version="1.0" encoding="UTF-8"?><Rules><ObjectTrackingRuleV2 id="1"><Data>&lt;rule '
         'name=&quot;Lobby&quot; type=&quot;linger&quot;&gt;&lt;/rule&gt;</Data></ObjectTrackingRuleV2></Rules>')
HEARTBEAT_SECONDS = 30


def heartbeat():
    return ('<NotificationMessage UTCTime="%s"><Heartbeat/></NotificationMessage>\r\n'
            % time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))


def make_handler(routes, requests, stopping):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The header and the body are separate writes: without this the
        # body waits for the client's delayed acknowledgement (40 ms).
        disable_nagle_algorithm = True

        def log_message(self, *_args):
            pass

        def reply(self, status, body):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def long_lived(self, first):
            """A chunked stream: first, then a heartbeat every 30 s."""
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            doc = first
            try:
                while True:
                    data = doc.encode()
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                    self.wfile.flush()
                    if stopping.wait(HEARTBEAT_SECONDS):
                        return
                    doc = heartbeat()
            except OSError:
                return

        def do_GET(self):
            row = [time.time(), None, self.path]
            requests.append(row)  # list.append is atomic
            url = urllib.parse.urlsplit(self.path)
            if url.path in (EVENTS, CONTINUOUS):
                first = heartbeat() if url.path == EVENTS else (
                    '<?xml version="1.0" encoding="UTF-8"?><MetadataDescription><Engine Id="3"/>'
                    '<ImageSource Id="1"/><InputStream Id="s1"><ViewPort X0="0" Y0="0" X1="1" Y1="1"/>'
                    '</InputStream></MetadataDescription>\r\n')
                self.long_lived(first)
                return
            if url.path == "/Kalo/analytics.cgi":
                self.reply(200, RULES)
                row[1] = time.time()
                return
            query = urllib.parse.parse_qs(url.query)
            action = (query.get("action") or [""])[0]
            groups = query.get("group") or [""]
            body = None
            for want, match, answer in routes:
                if want == action and (match is None or match(groups[0])):
                    if answer is None:
                        answer = {k: v[0] for k, v in query.items() if k != "action"} or {"OK": ""}
                    body = "".join("%s=%s\r\n" % kv for kv in answer.items())
                    break
            if body is None:
                self.reply(404, "Error [404]\r\n")
            else:
                self.reply(200, body)
            row[1] = time.time()

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description="simulated cameras of the scale rig")
    parser.add_argument("--shard", required=True)
    args = parser.parse_args(argv)
    with open(args.shard) as f:
        shard = json.load(f)
    Gst.init(None)
    counts = Counts()
    servers = []
    requests = {}  # "ADDRESS:PORT" -> [[arrived, answered, path], ...]
    stopping = threading.Event()
    for camera in shard["cameras"]:
        address, rtsp_port, http_port = camera["address"], camera["rtsp"], camera["http"]
        if not address.startswith("127."):
            sys.exit("cameras listen on loopback only")
        key = "%s:%d" % (address, rtsp_port)
        server = GstRtspServer.RTSPServer()
        server.set_address(address)
        server.set_service(str(rtsp_port))
        points = server.get_mount_points()
        audio = shard.get("audio")
        points.add_factory("/live/1", make_factory(shard["clip1"], audio, key, "/live/1", counts))
        points.add_factory("/live/2", make_factory(shard["clip2"], audio, key, "/live/2", counts))
        # The same 1080p clip (and audio) for the clients the rig compares
        # the module with, counted apart from the module's streams.
        points.add_factory("/compare/1", make_factory(shard["clip1"], audio, key, "/compare/1", counts))
        if server.attach(None) == 0:
            sys.exit("RTSP server cannot listen on %s" % key)
        servers.append(server)
        requests[key] = []
        routes = camera_routes(address, rtsp_port, shard.get("tunnel", False), bool(audio),
                               shard.get("long_lived", True))
        httpd = http.server.ThreadingHTTPServer((address, http_port), make_handler(routes, requests[key], stopping))
        httpd.daemon_threads = True
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        servers.append(httpd)

    loop = GLib.MainLoop()

    def save():
        counts.write(shard["stats"])
        if shard.get("requests"):
            with open(shard["requests"] + ".tmp", "w") as f:
                json.dump({k: list(v) for k, v in requests.items()}, f)
            os.replace(shard["requests"] + ".tmp", shard["requests"])
        return True

    def stop():
        stopping.set()
        save()
        loop.quit()
        return False

    def stop_sending():
        counts.stop()
        save()
        return True

    GLib.timeout_add(2000, save)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, stop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, stop_sending)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
