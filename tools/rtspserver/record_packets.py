#!/usr/bin/python3
"""Records RTP packets from GStreamer payloaders as depacketiser fuzz seeds.

    record_packets.py OUTDIR

Writes OUTDIR/<codec>/<name> files in the depacketiser fuzz input form: a
sequence of records [flags: 1 byte][length: 2 bytes, big-endian][payload],
flags bit 0 the RTP marker, bit 1 a loss before the packet, bit 2 a new RTP
timestamp. The H.265 and AAC seeds begin with one configuration byte
(0). Run with /usr/bin/python3.
"""

import os
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

VIDEO = "videotestsrc num-buffers=%d pattern=ball ! video/x-raw,format=I420,width=%d,height=%d,framerate=25/1"
AUDIO = "audiotestsrc num-buffers=%d samplesperbuffer=160 ! audioconvert ! audioresample ! %s"

SEEDS = {
    ("h264", "single_stap"): VIDEO % (6, 64, 48) + " ! x264enc tune=zerolatency sliced-threads=false "
    "speed-preset=ultrafast ! rtph264pay config-interval=-1 aggregate-mode=zero-latency",
    ("h264", "fua"): VIDEO % (3, 160, 120) + " ! x264enc tune=zerolatency speed-preset=ultrafast ! "
    "rtph264pay mtu=200",
    ("h265", "single_ap"): VIDEO % (4, 64, 64) + " ! x265enc tune=zerolatency speed-preset=ultrafast ! "
    "rtph265pay config-interval=-1 aggregate-mode=zero-latency",
    ("h265", "fu"): VIDEO % (2, 128, 96) + " ! x265enc tune=zerolatency speed-preset=ultrafast ! "
    "rtph265pay mtu=300",
    ("jpeg", "inband_tables"): VIDEO % (3, 64, 48) + " ! jpegenc ! rtpjpegpay mtu=400",
    ("mpeg4", "frames"): VIDEO % (6, 64, 48) + " ! avenc_mpeg4 max-bframes=0 ! rtpmp4vpay mtu=300",
    ("aac", "hbr"): AUDIO % (20, "audio/x-raw,format=F32LE,rate=16000,channels=1") + " ! avenc_aac ! rtpmp4gpay",
    ("simple", "pcmu"): AUDIO % (4, "audio/x-raw,rate=8000,channels=1") + " ! mulawenc ! rtppcmupay",
}


# Targets whose first input byte chooses a configuration (0: DONL absent for
# H.265, AAC-hbr for AAC).
PREFIXED = ("h265", "aac")


def record(launch, limit=48):
    pipeline = Gst.parse_launch(launch + " ! appsink name=sink sync=false emit-signals=false")
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    out = bytearray()
    last_ts = None
    count = 0
    while count < limit:
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            break
        pkt = bytes(info.data)
        buf.unmap(info)
        if len(pkt) < 12:
            continue
        cc = pkt[0] & 0x0F
        pos = 12 + 4 * cc
        if pkt[0] & 0x10:
            ext_len = struct.unpack(">H", pkt[pos + 2:pos + 4])[0]
            pos += 4 + 4 * ext_len
        end = len(pkt)
        if pkt[0] & 0x20:
            end -= pkt[-1]
        payload = pkt[pos:end]
        ts = struct.unpack(">I", pkt[4:8])[0]
        flags = (1 if pkt[1] & 0x80 else 0) | (4 if last_ts is not None and ts != last_ts else 0)
        last_ts = ts
        out += struct.pack(">BH", flags, len(payload)) + payload
        count += 1
    pipeline.set_state(Gst.State.NULL)
    return bytes(out)


def main():
    Gst.init(None)
    root = sys.argv[1]
    for (codec, name), launch in SEEDS.items():
        folder = os.path.join(root, "depacketiser_%s" % codec)
        os.makedirs(folder, exist_ok=True)
        data = record(launch)
        if codec in PREFIXED:
            data = b"\x00" + data
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print("%s/%s: %d bytes" % (codec, name, len(data)))


if __name__ == "__main__":
    main()
