#!/usr/bin/python3
"""JPEG depacketiser against a real encoder, for the Q path RTP servers use
when they send no tables in band (Q 1..99): images from GStreamer's jpegenc
at quality Q are cut into RFC 2435 payloads with that Q and no tables, run
through the depacketiser (live-probe --replay JPEG), and the rebuilt images
must decode to exactly the pixels of the originals.

    jpeg_qtables_e2e.py --probe BIN --work DIR
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

QUALITIES = (30, 50, 75, 90)
WIDTH, HEIGHT = 160, 96
FRAMES = 3
FRAGMENT = 500


def fail(text):
    print("E2E FAILED: " + text)
    sys.exit(1)


def scan_data(image):
    """The entropy-coded data of a baseline JPEG (after SOS, EOI excluded)."""
    pos = 2
    while pos + 4 <= len(image):
        if image[pos] != 0xFF:
            fail("marker expected at %d" % pos)
        code = image[pos + 1]
        length = struct.unpack(">H", image[pos + 2:pos + 4])[0]
        if code == 0xC0 and image[pos + 11] != 0x22:
            fail("encoder did not produce 4:2:0")
        if code == 0xDD:
            fail("encoder used restart markers")
        if code == 0xDA:
            data = image[pos + 2 + length:]
            return data[:-2] if data.endswith(b"\xff\xd9") else data
        pos += 2 + length
    fail("no SOS")


def records(scans, q):
    out = bytearray()
    for n, scan in enumerate(scans):
        for offset in range(0, len(scan), FRAGMENT):
            piece = scan[offset:offset + FRAGMENT]
            header = struct.pack(">BBHBBBB", 0, offset >> 16, offset & 0xFFFF, 1, q, WIDTH // 8, HEIGHT // 8)
            flags = (1 if offset + FRAGMENT >= len(scan) else 0) | (4 if offset == 0 and n > 0 else 0)
            payload = header + piece
            out += struct.pack(">BH", flags, len(payload)) + payload
    return bytes(out)


def decoded_md5(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "mjpeg", "-i", path, "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-"], capture_output=True, timeout=30)
    if out.returncode != 0 or out.stderr:
        fail("%s does not decode cleanly: %s" % (path, out.stderr.decode(errors="replace")[:400]))
    return hashlib.md5(out.stdout).hexdigest(), len(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    for q in QUALITIES:
        folder = os.path.join(args.work, "q%d" % q)
        os.makedirs(folder)
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=%d" % FRAMES, "pattern=smpte", "!",
                        "video/x-raw,format=I420,width=%d,height=%d" % (WIDTH, HEIGHT), "!",
                        "jpegenc", "quality=%d" % q, "!", "multifilesink",
                        "location=%s/frame%%d.jpg" % folder], check=True, timeout=30)
        images = [open(os.path.join(folder, "frame%d.jpg" % i), "rb").read() for i in range(FRAMES)]
        with open(os.path.join(folder, "original.mjpeg"), "wb") as f:
            f.write(b"".join(images))
        rtp = os.path.join(folder, "payloads")
        with open(rtp, "wb") as f:
            f.write(records([scan_data(i) for i in images], q))
        probe = subprocess.run([args.probe, "--replay", "JPEG", rtp, "--out", folder], capture_output=True,
                               text=True, timeout=30)
        print(probe.stdout.strip())
        if probe.returncode != 0 or "frames=%d " % FRAMES not in probe.stdout or "refused=0" not in probe.stdout:
            fail("Q %d: replay %s" % (q, probe.stdout + probe.stderr))
        want = decoded_md5(os.path.join(folder, "original.mjpeg"))
        got = decoded_md5(os.path.join(folder, "replay.mjpeg"))
        if want != got:
            fail("Q %d: rebuilt images decode to other pixels (%s vs %s)" % (q, got, want))
    print("E2E OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
