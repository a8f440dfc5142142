#!/usr/bin/python3
"""The input-wide settings of stream 0 through the module, end to end.

fakecam runs tools/fakecam/scenarios/primary_camera.json: one camera on
127.61.0.11 (its HTTP API reached through a forwarder on that address, its
RTSP side and its speaker endpoint on port 3000 listening there), one stream
whose RTSP mount carries H.264 with PCMU audio, and answers for every
start-up read of the primary context: image settings, stream audio codec,
speaker, privacy zones, rotation, motion, WDR/exposure and ZoneCodec regions.
Each of those reads answers with the camera's state before the test's edit
on its first hit and with the edited state from then on.

The host configures the device with input 0 and turns stream 0 on, writes
audio to sub-address 17 twice, then sends one configuration document at a time,
each time waiting for the description that shows the camera's new state:
brightness, a privacy mask, the motion sensitivity, the exposure profile,
WDR, the ROI regions, the speaker switch, the mirror (the stream starts
again) and the stream's audio switch (the stream starts again).

Checked:
- at each start of stream 0 (the first and the two restarts) fakecam saw the
  context's own three requests followed by the eight start-up reads in their
  order, and the RTSP side set up both the video and the audio track;
- the description in force before the edits carries the image attributes,
  the privacy Mask, the ROI (MaxSmartRegions and ROI children), the motion
  mask, sensitivity and options, Mirror/Rotation, WDR with its options, the
  exposure profiles, both AudioChannel elements and the Audio element;
- every edit reached fakecam as the exact update URLs, each once, followed
  by its re-read (a restarting edit by the stream's start right after), and
  a later description shows the camera's new state;
- the bytes of two writes in a row to sub-address 17 arrived at the speaker
  endpoint byte for byte, in one POST with Basic authentication, chunked,
  audio/basic, and nothing of a write to sub-address 18;
- the camera's PCMU audio reached the host as 160-byte audio records from
  sub-address 16 (input 0 + 16) with the audio codec bits, a description
  told BufSizeSamples 160, and the file the host wrote decodes as 8 kHz
  mu-law;
- the host closed cleanly and the password shows in no log line.

A reconnection after the RTSP side dropped (the data time-out) keeps the
playback URL and sends none of these reads; that road is the stream events
test's.

--edits NAME,... runs only some edits, to look at one area (the camera's
answers assume all of them in their order, so the restart counts may then
differ).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e_support as s  # noqa: E402
import e2e_common as c  # noqa: E402
import host_live_video_e2e as live  # noqa: E402
import host_stream_events_e2e as events  # noqa: E402

SCENARIO = "tools/fakecam/scenarios/primary_camera.json"
ADDRESS = "127.61.0.11"
FRAMES = 25
AUDIO_FRAMES = 100  # 20 ms each
# Two host writes in a row (one second, then three seconds of 8 kHz mu-law):
# one upload carries both, in order.
SPEAKER_WRITES = [bytes((i * 37 + 11) & 0xFF for i in range(8000)),
                  bytes((i * 101 + 7) & 0xFF for i in range(24000))]
SPEAKER_BYTES = b"".join(SPEAKER_WRITES)

E = r"^/Kalo/element\.cgi\?action=explain&group="
U = "/Kalo/element.cgi?action=update&"

# Every start of stream 0: the context's own three requests (transport,
# stream configuration, playback URL), then the eight start-up reads; the
# edits' re-reads are some of those reads.
STREAM_START = live.start_requests(live.STREAM0)
READS = dict(live.PRIMARY_START_REQUESTS)
IMAGE_READ = READS["image settings"]
PRIVACY_READ = READS["privacy zones"]
ROTATION_READ = READS["rotation"]
MOTION_READ = READS["motion"]
WDR_READ = READS["wdr"]
ROI_READ = READS["roi"]
SPEAKER_READ = READS["audio out settings"]

# Stream events of stream 0 of input 0.
CONNECTED = events.CHANNEL + 'Connected="1"'


def doc(body):
    return '<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1">%s</Device></Devices></Orvedo>' % body


def input_doc(children, attributes=""):
    return doc('<Video><Input Number="0" Name="Live"%s>%s</Input></Video>' % (attributes, children))


def encoder_doc(children):
    return doc('<Codec><Encoder Number="0">%s</Encoder></Codec>' % children)


# The host's edits: (name, document, exact update URLs in order, the re-read,
# a pattern the description shows once the camera's new state is read).
EDITS = [
    # 60 of 0..100 is 153 of 0..255 (255 * 60 / 100).
    ("brightness", input_doc("", ' Brightness="60"'),
     [U + "ImageSource.Sensor.Brightness=153"], IMAGE_READ,
     r'<Input [^>]*Brightness="60" Contrast="50" Saturation="50" Sharpness="53"'),
    # Zone 1 in pixels of the largest resolution (640x480) to per cent.
    ("privacy mask", input_doc('<Mask Left="320" Top="240" Width="160" Height="120"/>'),
     [U + "PrivacyZone.1.Enabled=1&PrivacyZone.1.Window=(50,50,75,75)"], PRIVACY_READ,
     r'<Mask Left="320" Top="240" Width="160" Height="120"\s*/>'),
    # Five levels over 1..10 take two values each (the last one the rest):
    # 9 is in the fourth. The re-read finds the camera's mask changed to its
    # top half (15 of 30 rows of 40 cells: 75 bytes, 100 six-bit characters).
    ("motion sensitivity", encoder_doc('<Channel Number="0" Enabled="1" Sensitivity="9"/>'),
     [U + "Motion.1.Enabled=1&Motion.1.Sensitivity=High"], MOTION_READ,
     r'<Channel Number="0"[^>]* Mask="_{100} {100}" Sensitivity="9"'),
    # The camera's answer to the update tells its new profile; no re-read.
    ("exposure profile", input_doc('<Template ID="1"><Property Name="ExposureProfiles" Value="Indoor"/></Template>'),
     [U + "ImageSource.Exposure.Mode=Indoor"], None,
     r'<Property Name="ExposureProfiles" Default="Auto" Value="Indoor"'),
    ("WDR", input_doc('<WDR Auto="DigitalWDR" Value="6"/>'),
     [U + "ImageSource.Exposure.Auto.WdrMode=DigitalWDR&ImageSource.Exposure.Auto.WdrLevel=6"], WDR_READ,
     r'<WDR Auto="DigitalWDR" Min="0" Max="10" Value="6"'),
    # Region 1 over the whole image with the camera's top priority; region 2
    # (no element) switched off.
    ("ROI", encoder_doc('<Channel Number="0" Enabled="1" MaxSmartRegions="2">'
                        '<ROI Left="1" Top="1" Width="10000" Height="10000"/></Channel>'),
     [U + "ZoneCodec.ROI.1.Enabled=1&ZoneCodec.ROI.1.Name=ROI%201&ZoneCodec.ROI.1.Priority=5"
          "&ZoneCodec.ROI.1.Window=(0,0,100,100)",
      U + "ZoneCodec.ROI.2.Enabled=0&ZoneCodec.ROI.2.Name=name&ZoneCodec.ROI.2.Priority=4"
          "&ZoneCodec.ROI.2.Window=(0,0,0,0)"], ROI_READ,
     r'<ROI Left="1" Top="1" Width="10000" Height="10000"\s*/>'),
    ("speaker switch", encoder_doc('<AudioChannel Number="1" Enabled="0"/>'),
     [U + "Audio.Out.Enabled=0"], SPEAKER_READ,
     r'<AudioChannel Enabled="0" Standard="0" SampleRate="8000" BufSizeSamples="512" ID="4587793" Number="1"'),
]
# Edits after which the stream starts again.
RESTARTING = ("stream audio", "mirror")
# Then the mirror, which closes the stream; it starts again afterwards.
MIRROR = ("mirror", input_doc('<Mirror Value="1"/>'),
          [U + "ImageSource.Sensor.Rotation=MIRROR_HORIZ"], ROTATION_READ,
          r'<Mirror Steps="0,1,2,3" Value="1"\s*/>')
# Then the stream's audio off: the switch, the input's audio read, and the
# stream starts again (the camera reports its audio off from its third
# start on: the first, after the mirror, after this switch).
STREAM_AUDIO = ("stream audio", encoder_doc('<AudioChannel Number="0" Enabled="0"/>'),
                [U + "Stream.1.Audio.Enabled=0&Audio.In.Enabled=0"], E + r"Audio$",
                r'<AudioChannel Number="0" Enabled="0" Standard="0" SampleRate="8000"')

# What the first description of device 1 carries (after the start-up reads).
FIRST_DESCRIPTION = [
    ("image", r'<Input [^>]*Brightness="50" Contrast="50" Saturation="50" Sharpness="53"'),
    ("privacy mask", r'<Mask Left="160" Top="120" Width="320" Height="240"\s*/>'),
    ("ROI count", r'<Channel Number="0"[^>]* MaxSmartRegions="2"'),
    # Camera (10,10,50,50) per cent: 10 * 9999 / 100 + 1 = 1000.9 and so on.
    ("ROI region", r'<ROI Left="1001" Top="1001" Width="4001" Height="4001"\s*/>'),
    # 40 x 30 cells over 320 x 240 pixels.
    ("motion mask", r'<Channel Number="0"[^>]* MaskWidth="8" MaskHeight="8" MaskPitch="\d+" Mask="[^"]+"'),
    ("motion sensitivity", r'<Channel Number="0"[^>]* Sensitivity="\d+"'),
    ("motion options", r'<MotionOptions MaskWindows="1"><Option Name="Sensitivity" Min="1" Max="10"\s*/>'),
    ("mirror", r'<Mirror Steps="0,1,2,3" Value="0"\s*/>'),
    ("rotation", r'<Rotation Steps="-90,0,90" Value="0"\s*/>'),
    ("WDR", r'<WDR Auto="Off"><Option Value="Off"\s*/><Option Value="DigitalWDR"\s*/></WDR>'),
    ("exposure profiles", r'<Property Name="ExposureProfiles"'),
    # The address words of sub-addresses 16 and 17 of device 1: 0x460110, 0x460111.
    ("audio in channel", r'<AudioChannel Number="0" Enabled="1" Standard="0" SampleRate="8000" '
                         r'BufSizeSamples="\d+" ID="4587792"\s*/>'),
    ("speaker channel", r'<AudioChannel Enabled="1" Standard="0" SampleRate="8000" BufSizeSamples="512" '
                        r'ID="4587793" Number="1"\s*/>'),
    ("audio element", r'<Audio[^>]* Outputs="1" Inputs="2"'),
]


def flat(text):
    """A description as one line without the pretty-printer's line breaks."""
    return re.sub(r">\s+<", "><", text)


def find_sequence(paths, at, steps):
    """(index after them, None) when steps match one after the other from at;
    (None, what differs) otherwise."""
    for label, pattern in steps:
        if at >= len(paths) or not re.match(pattern, paths[at]):
            return None, "expected the %s, got %s" % (label, paths[at] if at < len(paths) else "nothing")
        at += 1
    return at, None


def check_starts(paths, failures):
    """Every start of stream 0: the context's three requests, then the eight
    start-up reads. Returns the index after each start."""
    starts = [i for i, p in enumerate(paths) if re.match(STREAM_START[0][1], p)]
    ends = []
    for n, i in enumerate(starts):
        end, why = find_sequence(paths, i, STREAM_START)
        if end is None:
            failures.append("stream start %d (request %d): %s; from there: %s" % (n + 1, i, why, paths[i:i + 14]))
        ends.append(end)
    return starts, ends


def check_edit(paths, edit, failures, after):
    """The edit's update URLs in order, each exactly once, then its re-read.
    Returns the index after the re-read."""
    name, _doc, updates, reread, _shown = edit
    first = next((i for i in range(after, len(paths)) if paths[i] == updates[0]), None)
    if first is None:
        failures.append("%s: the update %s never reached fakecam; after request %d: %s"
                        % (name, updates[0], after, paths[after:after + 6]))
        return after
    steps = [("update %d" % (k + 1), "^" + re.escape(u) + "$") for k, u in enumerate(updates)]
    end, why = find_sequence(paths, first, steps + ([("re-read", reread)] if reread else []))
    if end is None:
        failures.append("%s: %s: %s" % (name, why, paths[first:first + 8]))
        return first + 1
    for u in updates:
        if paths.count(u) != 1:
            failures.append("%s: %s sent %d times" % (name, u, paths.count(u)))
    return end


def check_descriptions(records, edits, failures):
    """The description in force when the first edit was sent, then one per edit."""
    edit_at = next((int(r.get("t_ms", 0)) for r in records if r.get("kind") == "host"
                    and r.get("action") == "ioctl" and r.get("file", "").endswith("edit0.xml")), None)
    described = [(ms, flat(t)) for ms, t in s.texts(records, "description") if '<Device Number="1"' in t]
    before = [d for ms, d in described if edit_at is None or ms <= edit_at]
    if not before:
        failures.append("no description of device 1 before the edits")
        return
    first = before[-1]
    for label, pattern in FIRST_DESCRIPTION:
        if not re.search(pattern, first):
            failures.append("the described start-up state has no %s (/%s/)" % (label, pattern))
    if any(f.startswith("the described start-up state") for f in failures):
        failures.append("that description: %s" % first)
    for name, _doc, _updates, _reread, shown in edits:
        if not any(re.search(shown, d) for _, d in described):
            failures.append("%s: no description shows /%s/" % (name, shown))


def check_speaker(ports, failures):
    log = json.loads(events.control(ports, "GET", "/speaker/log"))
    requests = log.get("requests", [])
    good = [r for r in requests if r.get("auth") == "ok"]
    if len(good) != 1:
        failures.append("speaker: %d authenticated uploads, expected one: %s"
                        % (len(good), [(r.get("line"), r.get("auth"), r.get("status")) for r in requests]))
    if not good:
        return
    upload = good[0]
    if not re.match(r"^POST /Kalo/audio\.cgi\?codec=g711u HTTP/1\.1$", upload.get("line", "")):
        failures.append("speaker: request line %r" % upload.get("line"))
    got = bytes.fromhex(upload.get("bytes", ""))
    print("speaker: %s, %d bytes, status %s" % (upload.get("line"), len(got), upload.get("status")))
    if got != SPEAKER_BYTES:
        diff = next((i for i in range(min(len(got), len(SPEAKER_BYTES))) if got[i] != SPEAKER_BYTES[i]), None)
        failures.append("speaker: %d bytes arrived, %d written, first difference at %s"
                        % (len(got), len(SPEAKER_BYTES), diff))
    headers = {k.lower(): v for k, v in upload.get("headers", [])}
    # No 100-continue exchange before the body.
    if (headers.get("content-type") != "audio/basic" or headers.get("transfer-encoding", "").lower() != "chunked"
            or "expect" in headers):
        failures.append("speaker: headers %s" % upload.get("headers"))


def check_camera_audio(records, media, failures):
    audio = [r for r in records if r.get("kind") == "record" and r.get("type") == "audio"]
    if len(audio) < AUDIO_FRAMES:
        failures.append("%d audio records, expected at least %d" % (len(audio), AUDIO_FRAMES))
        return
    subs = sorted({(r.get("source_device"), r.get("source_sub"), r.get("source_stream")) for r in audio})
    if subs != [(1, 16, 0)]:
        failures.append("audio from %s, expected device 1, sub-address 16, stream 0" % subs)
    codecs = sorted({r.get("codec_bits") for r in audio})
    if codecs != ["0x000080"]:
        failures.append("audio codec bits %s, expected 0x000080" % codecs)
    # The RTSP side packs 20 ms (160 samples) a packet; the description
    # follows the frame length.
    lengths = sorted({int(r.get("length", 0)) for r in audio})
    if lengths != [160]:
        failures.append("audio frame lengths %s, expected 160" % lengths)
    described = [flat(t) for _, t in s.texts(records, "description") if '<Device Number="1"' in t]
    if not any(re.search(r'<AudioChannel Number="0" Enabled="1" Standard="0" SampleRate="8000" '
                         r'BufSizeSamples="160" ID="4587792"', d) for d in described):
        failures.append("no description tells the audio frame length 160 (BufSizeSamples)")
    path = os.path.join(media, "dev1-sub16-stream0-audio.audio")
    if not os.path.exists(path):
        failures.append("no audio file %s (have %s)" % (path, os.listdir(media)))
        return
    args = ["-f", "mulaw", "-ar", "8000", "-ac", "1"]
    duration = c.probe_audio(path, "pcm_mulaw", args, 8000)
    print("camera audio: %d records, %s lasts %.2f s" % (len(audio), os.path.basename(path), duration))
    if duration < AUDIO_FRAMES * 0.02:
        failures.append("audio file %s lasts %.2f s" % (path, duration))
    c.check_decodes_cleanly("audio", path, args)


def check_rtsp(ports, restarts, failures):
    """Every start set up both tracks of the mount: video and PCMU audio."""
    log = events.control(ports, "GET", "/rtsp/log")
    mount = r"rtsp://%s:%d/live/1" % (re.escape(ADDRESS), ports["rtsp"])
    for track in ("stream=0", "stream=1"):
        seen = re.findall(r"^SETUP %s/%s$" % (mount, track), log, re.M)
        if len(seen) < restarts:
            failures.append("RTSP side saw %d SETUP of %s, expected %d: %s" % (len(seen), track, restarts, log))
    return log


def start_fakecam(root, work):
    """fakecam on its address. When it does not start, its own message is
    printed and the start is tried once more (a previous run's camera may
    still hold the speaker port for a moment)."""
    try:
        return s.start_fakecam(root, work, scenario=SCENARIO)
    except RuntimeError:
        probe = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tools/fakecam/fakecam.py"),
                                  "--scenario", os.path.join(root, SCENARIO)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            _, err = probe.communicate(timeout=3)
            print("fakecam did not start: %s" % err.strip()[-2000:])
        except subprocess.TimeoutExpired:
            s.stop(probe)
            print("fakecam did not start the first time; it does now")
        time.sleep(1)
        return s.start_fakecam(root, work, scenario=SCENARIO)


def script(work, edits):
    steps = ["forbid log secret",
             "wait announcement <Module Name=\"corvane3PI\"",
             "wait description <Devices ID=\"4587520\"",
             "config devices.xml",
             "frames device:1,sub:0,stream:0 %d within 20" % FRAMES,
             # The ZoneCodec regions are the last of the start-up reads.
             "wait description within 15 MaxSmartRegions=\"2\"",
             # Audio for another sub-address goes nowhere.
             "write device:1,sub:18 other.g711",
             "write device:1,sub:17 speaker0.g711",
             "write device:1,sub:17 speaker1.g711"]
    frames = FRAMES
    for n, (name, text, _updates, _reread, shown) in enumerate(edits):
        s.write(work, "edit%d.xml" % n, text)
        steps += ["# %s" % name, "config edit%d.xml" % n, "wait description within 15 " + shown]
        if name in RESTARTING:
            # The stream starts again: its connection, then frames again.
            frames += 2 * FRAMES
            steps += ["wait event within 20 " + CONNECTED,
                      "frames device:1,sub:0,stream:0 %d within 20" % frames]
    steps += ["sleep 1000"]
    return "\n".join(steps) + "\n"


def main():
    ap = argparse.ArgumentParser()
    s.add_host_arguments(ap)
    ap.add_argument("--edits", default="",
                    help="comma-separated edit names to run (all when empty), for looking at one area")
    args = ap.parse_args()
    edits = EDITS + [MIRROR, STREAM_AUDIO]
    if args.edits:
        wanted = args.edits.split(",")
        edits = [e for e in edits if e[0] in wanted]
    work = tempfile.mkdtemp(prefix="c3-primary-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    failures = []
    cam, ports = start_fakecam(args.root, work)
    forwarder = None
    try:
        if "rtsp" not in ports or "speaker" not in ports:
            raise RuntimeError("fakecam started without its RTSP side or speaker: %s" % ports)
        forwarder = s.Forwarder(ADDRESS, 0, ports["http"])
        s.write(work, "devices.xml", live.device_xml(forwarder.port, [live.STREAM0], ADDRESS))
        s.write(work, "other.g711", "U" * 1000)
        for n, data in enumerate(SPEAKER_WRITES):
            with open(os.path.join(work, "speaker%d.g711" % n), "wb") as f:
                f.write(data)
        script_text = script(work, edits)
        cmd, trace = s.host_command(args, work, script_text, seconds=1)
        cmd += ["--media-dir", media]
        out = open(os.path.join(work, "host.out"), "w+")
        host = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work)
        try:
            try:
                host.wait(timeout=60)
            except subprocess.TimeoutExpired:
                failures.append("host still running")
        finally:
            if host.poll() is None:
                host.kill()
                host.wait(timeout=10)
        out.seek(0)
        output = out.read()
        if host.returncode != 0:
            failures.append("corvane3-host exited %s (see host.out): %s" % (host.returncode, "\n".join(
                l for l in output.splitlines() if "scenario:" in l)[-3000:]))
        if "MALFORMED" in output:
            failures.append("the host saw malformed records")
        failures += s.sanitizer_reports(output)

        records = s.read_trace(trace)
        rows, text = s.camera_log(ports)
        s.write(work, "fakecam.log", text)
        paths = [r[3] for r in rows if r[5] != "401"]
        for r in rows:
            if r[5] not in ("200", "401"):
                failures.append("request %s answered %s" % (r[3], r[5]))
        starts, ends = check_starts(paths, failures)
        # The first start and one after each restarting edit, right after
        # that edit's re-read.
        restarts = 1 + sum(1 for e in edits if e[0] in RESTARTING)
        if len(starts) != restarts:
            failures.append("stream 0 started %d times, expected %d: %s"
                            % (len(starts), restarts, starts))
        at = ends[0] if ends and ends[0] is not None else 0
        for edit in edits:
            at = check_edit(paths, edit, failures, at)
            if edit[0] in RESTARTING:
                if at not in starts:
                    failures.append("%s: the stream did not start again right after the re-read: %s"
                                    % (edit[0], paths[at:at + 4]))
                else:
                    at = ends[starts.index(at)] or at
        s.write(work, "rtsp.log", check_rtsp(ports, restarts, failures))
        check_descriptions(records, edits, failures)
        check_speaker(ports, failures)
        check_camera_audio(records, media, failures)
    finally:
        if forwarder:
            forwarder.close()
        s.stop(cam)
    return s.fail(failures, "host primary settings", work)


if __name__ == "__main__":
    s.main_guard(main)
