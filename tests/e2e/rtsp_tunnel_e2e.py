#!/usr/bin/python3
"""End-to-end check of the RTSP session tunnelled over HTTP and HTTPS
(tools/rtsp-probe --transport http|https) against GStreamer's RTSP server,
which tunnels on its RTSP port (over TLS when it has a certificate).

    rtsp_tunnel_e2e.py --probe BIN --server PY --mount M --transport http|https
                       [--auth none|basic|digest|both]
                       [--case stream|wrong-ca|renewal] --work DIR

stream: the probe streams for a few seconds through one tunnel and tears
down; its files must decode and hold what the mount carries (the checks of
rtsp_probe_e2e.py), the server must have seen the TEARDOWN. For https the
probe trusts the server's certificate through --ca. wrong-ca: the probe
trusts another certificate: the TLS check fails, no frame arrives.
renewal: the tunnel's HTTP/1.0 form with a low POST renewal threshold: the
stream must run across at least three POSTs.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import e2e_common
import rtsp_probe_e2e
from e2e_common import fail, stop_server

STREAM_SECONDS = rtsp_probe_e2e.STREAM_SECONDS


def make_certificate(work, name):
    """A self-signed certificate for 127.0.0.1 (name.pem, name.key)."""
    cert = os.path.join(work, name + ".pem")
    key = os.path.join(work, name + ".key")
    out = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                          "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        fail("openssl: " + out.stderr[-300:])
    return cert, key


def tunnel_counts(output):
    match = re.search(r"TUNNEL gets=(\d+) posts=(\d+)", output)
    if not match:
        fail("the probe reported no tunnel")
    return int(match.group(1)), int(match.group(2))


def check_stream(probe, out, started, ended, mount):
    if probe.returncode != 0 or "TEARDOWN ok" not in probe.stdout:
        fail("probe exited %d: %s" % (probe.returncode, probe.stderr[-800:]))
    if "TRANSPORT 6 CurlTransport" not in probe.stdout and "TRANSPORT 7 CurlTransport" not in probe.stdout:
        fail("the session did not use the tunnel transport")
    video, audio = rtsp_probe_e2e.EXPECT[mount]
    frames = rtsp_probe_e2e.check_frames(out, video is not None, audio is not None, started, ended,
                                         rtsp_probe_e2e.REORDER_START.get(mount, 0))
    if video:
        match = re.search(r"VIDEO frames=\d+ file=(\S+)", probe.stdout)
        rtsp_probe_e2e.check_video(match.group(1), video, frames)
    if audio:
        match = re.search(r"AUDIO frames=\d+ file=(\S+)", probe.stdout)
        rtsp_probe_e2e.check_audio(match.group(1), audio)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--mount", required=True, choices=sorted(rtsp_probe_e2e.EXPECT))
    parser.add_argument("--transport", choices=["http", "https"], required=True)
    parser.add_argument("--auth", choices=["none", "basic", "digest", "both"], default="none")
    parser.add_argument("--case", default="stream", choices=["stream", "wrong-ca", "renewal"])
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    server_args = ["--log", os.path.join(args.work, "requests.log"), "--lifetime", "60"]
    probe_args = []
    if args.transport == "https":
        cert, key = make_certificate(args.work, "server")
        server_args += ["--tls-cert", cert, "--tls-key", key]
        trusted = cert if args.case != "wrong-ca" else make_certificate(args.work, "other")[0]
        probe_args += ["--ca", trusted]
    if args.case == "renewal":
        probe_args += ["--http10", "--post-renewal", "400"]

    server, port = e2e_common.start_server(args.server, server_args, args.auth, os.path.join(args.work, "server.err"))
    try:
        probe, out, started, ended = rtsp_probe_e2e.run_probe(args, port, args.mount, STREAM_SECONDS, args.work,
                                                              probe_args)
        time.sleep(0.3)
    finally:
        stop_server(server)
    requests = [m for _, m in rtsp_probe_e2e.requests(os.path.join(args.work, "requests.log"))]

    if args.case == "wrong-ca":
        if probe.returncode == 0:
            fail("the probe succeeded although it trusted another certificate")
        if not re.search(r"VIDEO frames=0 ", probe.stdout) or not re.search(r"AUDIO frames=0 ", probe.stdout):
            fail("frames arrived through an unchecked tunnel")
        if not re.search(r"TRANSPORT ERROR (60|35|51) ", probe.stdout):
            fail("no TLS error reported")
        if requests:
            fail("the server saw RTSP requests: %s" % requests)
    else:
        check_stream(probe, out, started, ended, args.mount)
        if "TEARDOWN" not in requests:
            fail("the server saw no TEARDOWN")
        gets, posts = tunnel_counts(probe.stdout)
        if gets != 1:
            fail("%d GET requests for one tunnel" % gets)
        if args.case == "renewal" and posts < 3:
            fail("only %d POSTs with a renewal threshold of 400 bytes" % posts)
    print("E2E OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
