#!/usr/bin/python3
"""Loopback RTSP test server built on GStreamer's RTSP server.

Serves synthetic test streams on fixed mount paths, optionally behind Basic
and/or Digest authentication, and exits after a bounded lifetime. Run alone:

    rtsp_server.py --port P [--user U --password P --auth basic|digest|both]
                   [--tls-cert PEM --tls-key PEM] [--lifetime S] [--address A]

With a TLS certificate the port speaks TLS only: RTSPS, and RTSP tunnelled
over HTTPS (tunnelling over plain HTTP is on the same port without one).

It prints "READY <port>" on stdout once it listens (port 0 picks a free
port). Other test tools import it (create_server / MOUNTS) to serve stream
URLs from their own process; run it with /usr/bin/python3 (GStreamer's
Python bindings come from Debian).
"""

import argparse
import ctypes
import ctypes.util
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

# Video test pattern at a given size, 25 frames per second. The encoder
# caps pin the size so every client sees the same stream.
def _video(width, height, fmt="I420"):
    return ("videotestsrc is-live=true pattern=ball ! "
            "video/x-raw,format=%s,width=%d,height=%d,framerate=25/1" % (fmt, width, height))


def _audio(caps):
    return "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! " + caps


# Mount path -> (launch description, what it carries). Picture sizes differ
# per mount so a test can tell streams apart; every video stream is 25 fps.
# Quirks handled here:
#  - x264enc with tune=zerolatency cuts every frame into slices unless
#    sliced-threads=false;
#  - JPEG needs I420 raw caps or DESCRIBE is answered 503;
#  - avenc_mpeg4 stamps its output badly: the "restamp" element name tells
#    create_server to copy the input times onto the output (see _restamp);
#  - rtpmp4vpay, rtpg726pay and the PCM payloaders pack several frames per
#    packet unless max-ptime is one frame (20 ms for audio, 40 ms video);
#  - avenc_aac wants float input (audioconvert before it).
MOUNTS = {
    "/h264": (
        "( " + _video(320, 240) + " ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast "
        "key-int-max=25 bframes=0 ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
        "H.264 320x240 without B-frames"),
    "/h264b": (
        "( " + _video(352, 288) + " ! x264enc speed-preset=ultrafast key-int-max=25 bframes=2 b-adapt=false "
        "rc-lookahead=4 sliced-threads=false ! video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 )",
        "H.264 352x288 with B-frames"),
    "/h264small": (
        "( " + _video(640, 480) + " ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast "
        "key-int-max=25 bitrate=2000 ! rtph264pay name=pay0 pt=96 mtu=400 )",
        "H.264 640x480 in 400-byte packets (FU-A)"),
    "/h265aac": (
        "( " + _video(320, 240) + " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
        "rtph265pay name=pay0 pt=96 config-interval=-1 "
        + _audio("audio/x-raw,format=F32LE,rate=16000,channels=1") + " ! avenc_aac ! "
        "rtpmp4gpay name=pay1 pt=97 )",
        "H.265 320x240 with AAC 16 kHz"),
    "/jpegpcma": (
        "( " + _video(320, 240) + " ! jpegenc quality=80 ! rtpjpegpay name=pay0 pt=26 "
        + _audio("audio/x-raw,rate=8000,channels=1") + " ! alawenc ! rtppcmapay name=pay1 pt=8 "
        "max-ptime=20000000 min-ptime=20000000 )",
        "JPEG 320x240 with PCMA"),
    "/mpeg4l16": (
        "( " + _video(352, 288) + " ! avenc_mpeg4 name=restamp max-bframes=0 gop-size=25 ! "
        "rtpmp4vpay name=pay0 pt=96 config-interval=-1 max-ptime=40000000 "
        + _audio("audio/x-raw,format=S16BE,rate=8000,channels=1") + " ! rtpL16pay name=pay1 pt=97 "
        "max-ptime=20000000 min-ptime=20000000 )",
        "MPEG-4 Visual 352x288 with L16 8 kHz"),
    "/h264pcmu": (
        "( " + _video(320, 240) + " ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast "
        "key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        + _audio("audio/x-raw,rate=8000,channels=1") + " ! mulawenc ! rtppcmupay name=pay1 pt=0 "
        "max-ptime=20000000 min-ptime=20000000 )",
        "H.264 320x240 with PCMU"),
    "/g726": (
        "( " + _audio("audio/x-raw,format=S16LE,rate=8000,channels=1") + " ! avenc_g726 bitrate=32000 ! "
        "rtpg726pay name=pay0 pt=97 max-ptime=20000000 min-ptime=20000000 )",
        "G.726 32 kbit/s audio only"),
}

_AUTH_METHODS = {"basic": 1, "digest": 2, "both": 3}  # GstRTSPAuthMethod bits


def _restamp(element):
    """Copies the input buffer times of element onto its output buffers."""
    pending = []

    def on_sink(_pad, info):
        buf = info.get_buffer()
        if buf is not None:
            pending.append((buf.pts, buf.duration))
            del pending[:-64]
        return Gst.PadProbeReturn.OK

    def on_src(_pad, info):
        buf = info.get_buffer()
        if buf is not None and pending:
            pts, duration = pending.pop(0)
            buf.pts = pts
            buf.dts = pts
            buf.duration = duration
        return Gst.PadProbeReturn.OK

    element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_sink)
    element.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_src)


def _on_media_configure(_factory, media):
    element = media.get_element()
    if isinstance(element, Gst.Bin):
        found = element.get_by_name("restamp")
        if found is not None:
            _restamp(found)


def _set_methods(auth, methods):
    """gst_rtsp_auth_set_supported_methods: the Python enum refuses 3 (both)."""
    if methods != 3:
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod(methods))
        return
    lib = ctypes.CDLL(ctypes.util.find_library("gstrtspserver-1.0") or "libgstrtspserver-1.0.so.0")
    lib.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.gst_rtsp_auth_set_supported_methods.restype = None
    lib.gst_rtsp_auth_set_supported_methods(hash(auth), methods)


def make_factory(launch, role=None):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(False)
    factory.connect("media-configure", _on_media_configure)
    if role is not None:
        structure = Gst.Structure.new_empty(role)
        structure.set_value("media.factory.access", True)
        structure.set_value("media.factory.construct", True)
        factory.add_role_from_structure(structure)
    return factory


def create_server(port=0, address="127.0.0.1", user=None, password=None, auth="basic", mounts=None,
                  attach=True, tls_cert=None, tls_key=None):
    """Makes and attaches a server; returns (server, bound port).

    mounts maps mount paths to launch descriptions (default: the launch texts
    of MOUNTS). With a user, every mount needs that login. The server is
    attached to GLib's default main context: the caller runs a GLib.MainLoop
    (or iterates that context from its own loop) and keeps the server object
    alive for as long as it serves.

    With tls_cert and tls_key (PEM files) every connection is TLS.

    With attach=False the server is only set up and the returned port is 0:
    the caller attaches it itself (server.attach returns the source id whose
    removal closes the listening socket again, so it can stop and restart).
    """
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(str(port))
    role = None
    rtsp_auth = None
    if user is not None:
        role = "user"
        rtsp_auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", role)
        methods = _AUTH_METHODS[auth]
        if methods & 1:
            rtsp_auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password or ""), token)
        if methods & 2:
            rtsp_auth.add_digest(user, password or "", token)
        _set_methods(rtsp_auth, methods)
    if tls_cert is not None:
        if rtsp_auth is None:
            # An auth object without logins: everyone gets the role that
            # may play every mount.
            role = "user"
            rtsp_auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", role)
            rtsp_auth.set_default_token(token)
        rtsp_auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(tls_cert, tls_key or tls_cert))
    if rtsp_auth is not None:
        server.set_auth(rtsp_auth)
    table = mounts if mounts is not None else {k: v[0] for k, v in MOUNTS.items()}
    points = server.get_mount_points()
    for path, launch in table.items():
        points.add_factory(path, make_factory(launch, role))
    if not attach:
        return server, 0
    if server.attach(None) == 0:
        raise RuntimeError("RTSP server could not listen on %s:%s" % (address, port))
    return server, server.get_bound_port()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback RTSP test server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth", choices=sorted(_AUTH_METHODS), default="basic")
    parser.add_argument("--tls-cert", help="PEM certificate: the port speaks TLS")
    parser.add_argument("--tls-key", help="PEM key of the certificate (default: in the certificate file)")
    parser.add_argument("--lifetime", type=float, default=60.0, help="seconds before exiting (at most 3600)")
    parser.add_argument("--list", action="store_true", help="print the mounts and exit")
    args = parser.parse_args(argv)
    if args.list:
        for path, (_launch, what) in MOUNTS.items():
            print("%-12s %s" % (path, what))
        return 0
    if not args.address.startswith("127."):
        parser.error("the test server only listens on loopback (127.0.0.0/8)")
    lifetime = min(max(args.lifetime, 1.0), 3600.0)
    _server, port = create_server(args.port, args.address, args.user, args.password, args.auth,
                                  tls_cert=args.tls_cert, tls_key=args.tls_key)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(lifetime * 1000), loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("READY %d" % port, flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
