#!/usr/bin/python3
"""The loopback RTSP test server (tools/rtspserver) with a request log and a
settable session time-out, for the RTSP session's end-to-end tests.

    rtsp_session_server.py --log FILE [--timeout S] [--user U --password P
                           --auth basic|digest|both] [--tls-cert PEM --tls-key PEM]
                           [--lifetime S]

Prints "READY <port>" once it listens. Every RTSP request is appended to FILE
as "<seconds since start> <METHOD>" (flushed at once), so a test can see the
keep-alives and the TEARDOWN its client sent.
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rtspserver"))
import rtsp_server  # noqa: E402
from rtsp_server import GLib  # noqa: E402

_METHODS = {
    "options-request": "OPTIONS",
    "describe-request": "DESCRIBE",
    "setup-request": "SETUP",
    "play-request": "PLAY",
    "get-parameter-request": "GET_PARAMETER",
    "set-parameter-request": "SET_PARAMETER",
    "teardown-request": "TEARDOWN",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--timeout", type=int, default=0, help="session time-out in seconds (0: server default)")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth", default="basic", choices=["basic", "digest", "both"])
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()

    started = time.monotonic()
    log = open(args.log, "a", buffering=1)

    def note(method):
        log.write("%.3f %s\n" % (time.monotonic() - started, method))

    server, port = rtsp_server.create_server(0, "127.0.0.1", args.user, args.password, args.auth,
                                             tls_cert=args.tls_cert, tls_key=args.tls_key)

    def on_client(_server, client):
        for signal_name, method in _METHODS.items():
            client.connect(signal_name, lambda _c, _ctx, m=method: note(m))
        if args.timeout > 0:
            client.connect("new-session", lambda _c, session: session.set_timeout(args.timeout))

    server.connect("client-connected", on_client)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(min(max(args.lifetime, 1.0), 600.0) * 1000), loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("READY %d" % port, flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
