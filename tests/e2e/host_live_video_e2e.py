#!/usr/bin/python3
"""Live video from the simulated camera through the module to the test host.

fakecam runs tools/fakecam/scenarios/live_camera.json: one camera with two
streams on one image source, its stream URLs served by the RTSP side in the
same process (H.264 320x240 for the first stream, H.265 320x240 for the
second). The host configures device 1 with input 0, turns stream 0 on through
the device element's "Video"/"Input" and "Codec"/"Encoder"/"Channel" children
(with --with-stream1 also stream 1 through a "Context" element of number 1)
and waits for their frames; --media-dir writes what arrives.

Checked:
- the host's scenario passes and it closes cleanly (exit 0, no malformed
  record);
- every video record comes from device 1, sub-address 0 (input 0) and one of
  the turned-on streams (bits 28-31), H.264 with codec bits 0x40, H.265 with
  0; each stream's first frame is a key frame and its time is within a second
  of the wall clock;
- each stream's requests reached the camera in their order (transport update,
  stream configuration, playback URL; for stream 0 then the eight reads of
  the input-wide settings), all answered (those eight 404, the scenario has
  none of their groups), and the RTSP side was asked DESCRIBE, SETUP and
  PLAY on its mount;
- each written file starts with the parameter sets and a key-frame slice and
  ffprobe/ffmpeg decode it as H.264 (H.265) 320x240.
"""
import argparse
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
import e2e_common as c  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/live_camera.json"
FRAMES = 50
WIDTH, HEIGHT = 320, 240


class Stream:
    """One camera stream as the host should see it: its context number (the
    stream field, bits 28-31 of the address word, above the plug-in byte,
    device 1 and sub-address 0 for input 0), the camera's stream group, the
    fakecam mount, the codec bits and the written file."""

    def __init__(self, number, token, mount, bits, ext, fmt, codec, nal):
        self.number = number
        self.address = (number << 28) | 0x00460100
        self.token = token
        self.mount = mount
        self.bits = bits
        self.ext = ext
        self.fmt = fmt
        self.codec = codec
        # (NAL type of a byte after a start code, parameter-set types, key-slice
        # types, every slice type)
        self.nal = nal


H264 = (lambda b: b & 0x1F, {7, 8}, {5}, {1, 5})
H265 = (lambda b: (b >> 1) & 0x3F, {32, 33, 34}, {16, 17, 18, 19, 20, 21}, set(range(0, 22)))
STREAM0 = Stream(0, "Stream.1", "/live/1", "0x000040", "h264", "h264", "h264", H264)
STREAM1 = Stream(1, "Stream.2", "/live/2", "0x000000", "h265", "hevc", "hevc", H265)


def stream_requests(stream):
    token = re.escape(stream.token)
    return [
        ("transport update", r"^/Kalo/element\.cgi\?action=update&%s\.Transport=TCP$" % token),
        ("stream configuration", r"^/Kalo/element\.cgi\?action=explain&group=%s$" % token),
        ("playback url", r"^/Kalo/element\.cgi\?action=explain&group=%s\.URL&group=%s\.Transport$"
         % (token, token)),
    ]


# What every start of stream 0 (the input's primary stream) reads after the
# stream's own requests, in this order: image adjustments, audio input, audio
# output, privacy zones, rotation, motion, WDR and exposure, ZoneCodec ROI.
# live_camera.json describes none of these groups, so fakecam answers them
# 404; the module goes on without them.
PRIMARY_START_REQUESTS = [
    ("image settings", r"^/Kalo/element\.cgi\?action=explain&group=ImageSource$"),
    ("audio settings", r"^/Kalo/element\.cgi\?action=explain&group=Stream\.Audio$"),
    ("audio out settings", r"^/Kalo/element\.cgi\?action=explain&group=Audio\.Out$"),
    ("privacy zones", r"^/Kalo/element\.cgi\?action=explain&group=PrivacyZone$"),
    ("rotation", r"^/Kalo/element\.cgi\?action=explain&group=ImageSource\.Sensor\.Rotation$"),
    ("motion", r"^/Kalo/element\.cgi\?action=explain&group=Motion$"),
    ("wdr", r"^/Kalo/element\.cgi\?action=explain&group=ImageSource\.Exposure\.Auto\.WdrMode"
            r"&group=ImageSource\.Exposure\.Auto\.WdrLevel&group=ImageSource\.Exposure\.Mode$"),
    ("roi", r"^/Kalo/element\.cgi\?action=explain&group=ZoneCodec$"),
]


def start_requests(stream):
    """Every request of one start of the stream, in order."""
    return stream_requests(stream) + (PRIMARY_START_REQUESTS if stream.number == 0 else [])


def unanswered_ok(path, status):
    """A request whose non-200 answer the scenario explains: the primary
    stream's reads of groups live_camera.json leaves out."""
    return status == "404" and any(re.match(p, path) for _, p in PRIMARY_START_REQUESTS)


CHANNEL_ON = '<Codec><Encoder Number="0"><Channel Number="0" Enabled="1"/></Encoder></Codec>'


def device_xml(port, streams, address="127.0.0.1"):
    # Stream 0 is turned on by the device element's own "Video"/"Input" and
    # "Codec" children, any other stream by a "Context" element of its number.
    more = "".join('<Context Number="%d"><Video><Input Number="0" Name="Stream %d"/></Video>%s</Context>'
                   % (st.number, st.number, CHANNEL_ON) for st in streams if st.number != 0)
    return ('<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" ipAddress="%s" '
            'Port="%d" username="admin" password="secret" HttpConfig="1">'
            '<Video Inputs="1"><Input Number="0" Name="Live"/></Video>%s%s'
            '</Device></Devices></Orvedo>' % (address, port, CHANNEL_ON, more))


def nal_types(data, nal_type):
    """NAL unit types of an Annex B byte stream, in order."""
    types = []
    for m in re.finditer(b"\x00\x00\x01", data):
        if m.end() < len(data):
            types.append(nal_type(data[m.end()]))
    return types


def check_frames(records, started, streams, failures):
    video = [r for r in records if r.get("kind") == "record" and r.get("type") == "video"]
    sources = sorted({r.get("source") for r in video})
    wanted = sorted("0x%08x" % st.address for st in streams)
    if sources != wanted:
        failures.append("video from %s, expected %s" % (sources, wanted))
    for st in streams:
        mine = [r for r in video if r.get("source") == "0x%08x" % st.address]
        name = "stream %d" % st.number
        if len(mine) < FRAMES:
            failures.append("%s: %d video records, expected at least %d" % (name, len(mine), FRAMES))
            continue
        first = mine[0]
        if (first.get("source_device"), first.get("source_sub"), first.get("source_stream")) != (1, 0, st.number):
            failures.append("%s: first frame address fields %s" % (name, first))
        codecs = sorted({r.get("codec_bits") for r in mine})
        if codecs != [st.bits]:
            failures.append("%s: codec bits %s, expected %s" % (name, codecs, st.bits))
        if first.get("frame_type") != 1:
            failures.append("%s: first frame is not a key frame: %s" % (name, first))
        received = started + int(first.get("t_ms", 0)) / 1000.0
        stamp = int(first.get("seconds", 0)) + int(first.get("milliseconds", 0)) / 1000.0
        if abs(stamp - received) > 1.0:
            failures.append("%s: first frame time %.3f is %.3f s off the wall clock"
                            % (name, stamp, stamp - received))
        keys = sum(1 for r in mine if r.get("frame_type") == 1)
        if keys < 2:
            failures.append("%s: %d key frames in %d frames (one every 25 is sent)" % (name, keys, len(mine)))


def check_camera(ports, streams, failures):
    rows, text = s.camera_log(ports)
    answered = [r for r in rows if r[5] != "401"]
    for r in answered:
        if r[5] != "200" and not unanswered_ok(r[3], r[5]):
            failures.append("request %s answered %s" % (r[3], r[5]))
    paths = [r[3] for r in answered]
    rtsp = urllib.request.urlopen("http://127.0.0.1:%d/rtsp/log" % ports["control"], timeout=5).read().decode()
    for st in streams:
        at = 0
        for label, pattern in start_requests(st):
            hit = next((i for i in range(at, len(paths)) if re.match(pattern, paths[i])), None)
            if hit is None:
                failures.append("stream %d: the %s request never came (after request %d): %s"
                                % (st.number, label, at, paths))
                break
            at = hit + 1
        for method in ("DESCRIBE", "SETUP", "PLAY"):
            if not re.search(r"^%s rtsp://127\.0\.0\.1:%d%s\b" % (method, ports["rtsp"], re.escape(st.mount)),
                             rtsp, re.M):
                failures.append("RTSP side saw no %s of %s: %s" % (method, st.mount, rtsp))


def check_media(media, streams, failures):
    for st in streams:
        path = os.path.join(media, "dev1-sub0-stream%d-video.%s" % (st.number, st.ext))
        if not os.path.exists(path):
            failures.append("no media file %s (have %s)" % (path, os.listdir(media)))
            continue
        nal_type, params, keys, slices = st.nal
        with open(path, "rb") as f:
            types = nal_types(f.read(), nal_type)
        first_slice = next((i for i, t in enumerate(types) if t in slices), None)
        if first_slice is None or types[first_slice] not in keys or not params <= set(types[:first_slice]):
            failures.append("%s does not open with the parameter sets and a key-frame slice: NAL types %s"
                            % (path, types[:12]))
        info = c.probe_video(path, st.fmt)
        if (info.get("codec_name"), info.get("width"), info.get("height")) != (st.codec, WIDTH, HEIGHT):
            failures.append("ffprobe %s: %s, expected %s %dx%d" % (path, info, st.codec, WIDTH, HEIGHT))
        if int(info.get("nb_read_frames", 0)) < FRAMES:
            failures.append("ffprobe decoded %s frames of %s, expected at least %d"
                            % (info.get("nb_read_frames"), path, FRAMES))
        errors = c.decode_errors(["-f", st.fmt, "-i", path])
        if errors:
            failures.append("ffmpeg decode errors in %s: %s" % (path, errors[:500]))


def run_host(args, work, script, media, failures, timeout=50):
    """Runs the host's scenario, writing what arrives into media; returns its
    output, the trace file and when it started."""
    cmd, trace = s.host_command(args, work, script, seconds=1)
    cmd += ["--media-dir", media]
    started = time.time()
    out = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=timeout)
    output = out.stdout + out.stderr
    s.write(work, "host.out", output)
    if out.returncode != 0:
        failures.append("corvane3-host exited %d (see host.out)" % out.returncode)
    if "MALFORMED" in output:
        failures.append("the host saw malformed records")
    failures += s.sanitizer_reports(output)
    return output, trace, started


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--with-stream1", action="store_true",
                    help="also turn on stream 1 (H.265) through a Context element")
    args = ap.parse_args()
    streams = [STREAM0, STREAM1] if args.with_stream1 else [STREAM0]
    work = tempfile.mkdtemp(prefix="c3-live-video-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    failures = []
    cam, ports = s.start_fakecam(args.root, work, scenario=SCENARIO)
    try:
        if "rtsp" not in ports:
            raise RuntimeError("fakecam started without its RTSP side: %s" % ports)
        s.write(work, "devices.xml", device_xml(ports["http"], streams))
        script = ("wait announcement <Module Name=\"corvane3PI\"\n"
                  "wait description <Devices ID=\"4587520\"\n"
                  "config devices.xml\n"
                  "wait description within 10 <Device Number=\"1\"\n"
                  + "".join("frames device:1,sub:0,stream:%d %d within 20\n" % (st.number, FRAMES)
                            for st in streams))
        _output, trace, started = run_host(args, work, script, media, failures)
        check_frames(s.read_trace(trace), started, streams, failures)
        check_camera(ports, streams, failures)
    finally:
        s.stop(cam)
    check_media(media, streams, failures)
    return s.fail(failures, "host live video", work)


if __name__ == "__main__":
    s.main_guard(main)
