"""The camera's speaker endpoint of fakecam.

With a "speaker" section in the scenario, fakecam also listens for the
streamed audio upload a camera's speaker takes:

  "speaker": {"port": 3000, "address": "127.0.0.1",
              "user": "u", "password": "p",
              "reject": 0}

  port      3000 when absent; 0 picks a free port. Tests that cannot give the
            driver another port run each fakecam on its own 127.0.0.N address
            so that port 3000 never collides.
  address   the listening address, loopback only (127.0.0.0/8); fakecam's
            own address when absent.
  user, password
            Basic authentication required when both are given (401 with a
            Basic challenge otherwise).
  reject    a status (e.g. 500) answered right after the request header,
            without reading the body; 0 (default) reads the body.

Accepted: POST /Kalo/audio.cgi?codec=g711u with a chunked (or
Content-Length) body. Every body byte is recorded as it arrives, so a test
sees the audio of an upload that is still open. At the end of the body the
endpoint answers 200 and closes the connection.

Control port (fakecam's):
  GET  /speaker/log          JSON: {"posts": N, "requests": [{"line": "...",
                             "headers": [["Name", "value"], ...] (the
                             Authorization value shows only its scheme),
                             "auth": "ok|bad|none", "status": S (0 while
                             open), "ended": bool, "bytes": "<hex>"}, ...]}
  GET  /speaker/posts        "N\\n": number of POSTs seen (any auth)
  GET  /speaker/body?post=I  hex of the bytes of POST I (0-based; all POSTs
                             one after the other when absent)
  GET  /speaker/headers?post=I
                             the request line and header lines of POST I
  POST /speaker/log/clear
  POST /speaker/drop         resets the open uploads (TCP RST)
"""

import base64
import http.server
import ipaddress
import json
import socket
import socketserver
import struct
import threading
import urllib.parse

PATH = "/Kalo/audio.cgi"
# Longest chunk-size line and header block read from a client.
MAX_LINE = 1024


class SpeakerError(Exception):
    pass


class _Upload:
    def __init__(self, line, headers, auth):
        self.line = line
        self.headers = headers
        self.auth = auth
        self.status = 0
        self.ended = False
        self.data = bytearray()

    def to_json(self):
        return {"line": self.line, "headers": self.headers, "auth": self.auth, "status": self.status,
                "ended": self.ended, "bytes": bytes(self.data).hex()}


class SpeakerSide:
    def __init__(self, config, default_address="127.0.0.1"):
        if not isinstance(config, dict):
            raise SpeakerError("the speaker section must be an object")
        self.address = str(config.get("address", default_address))
        try:
            if not ipaddress.ip_address(self.address).is_loopback:
                raise SpeakerError("the speaker only listens on loopback (127.0.0.0/8)")
        except ValueError:
            raise SpeakerError("bad speaker address %r" % self.address)
        self.user = config.get("user")
        self.password = config.get("password")
        self.reject = int(config.get("reject", 0))
        self.lock = threading.Lock()
        self.uploads = []
        self.open_sockets = set()
        self.stopping = threading.Event()
        try:
            self.server = _Server((self.address, int(config.get("port", 3000))), _Handler, self)
        except OSError as e:
            raise SpeakerError("speaker port: %s" % e)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.stopping.set()
        self.drop()
        self.server.shutdown()
        self.server.server_close()

    def drop(self):
        with self.lock:
            sockets = list(self.open_sockets)
        for sock in sockets:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(sockets)

    def check_auth(self, header):
        if not self.user or self.password is None:
            return "ok"
        if not header:
            return "none"
        scheme, _, value = header.partition(" ")
        if scheme.lower() != "basic":
            return "bad"
        try:
            decoded = base64.b64decode(value.strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return "bad"
        return "ok" if decoded == "%s:%s" % (self.user, self.password) else "bad"

    # ---- control port

    def control(self, handler, method, path, query):
        """Answers a control request below /speaker; False when the path is not ours."""
        post = query.get("post")
        with self.lock:
            uploads = list(self.uploads)
        try:
            chosen = uploads if post is None else [uploads[int(post)]]
        except (ValueError, IndexError):
            chosen = None
        if method == "GET" and path == "/speaker/log":
            with self.lock:
                doc = {"posts": len(self.uploads), "requests": [u.to_json() for u in self.uploads]}
            handler.reply(200, json.dumps(doc) + "\n")
        elif method == "GET" and path == "/speaker/posts":
            handler.reply(200, "%d\n" % len(uploads))
        elif method == "GET" and path == "/speaker/body":
            if chosen is None:
                handler.reply(404, "no such post\n")
                return True
            with self.lock:
                data = b"".join(bytes(u.data) for u in chosen)
            handler.reply(200, data.hex() + "\n")
        elif method == "GET" and path == "/speaker/headers":
            if chosen is None or len(chosen) != 1:
                handler.reply(404, "no such post\n")
                return True
            upload = chosen[0]
            handler.reply(200, upload.line + "\n" + "".join("%s: %s\n" % (k, v) for k, v in upload.headers))
        elif method == "POST" and path == "/speaker/log/clear":
            with self.lock:
                self.uploads = []
            handler.reply(200, "ok\n")
        elif method == "POST" and path == "/speaker/drop":
            handler.reply(200, "%d\n" % self.drop())
        else:
            return False
        return True


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, side):
        self.side = side
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, extra=None):
        self.send_response(status)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.answer(405)

    do_PUT = do_GET
    do_DELETE = do_GET

    def do_POST(self):
        side = self.server.side
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if parsed.path != PATH or query.get("codec") != "g711u":
            self.answer(404)
            return
        # The credentials themselves are not kept: "auth" says how they fared.
        headers = [[k, v.split(" ", 1)[0] + " ***" if k.lower() == "authorization" else v]
                   for k, v in self.headers.items()]
        upload = _Upload(self.requestline, headers,
                         side.check_auth(self.headers.get("Authorization", "")))
        with side.lock:
            side.uploads.append(upload)
            side.open_sockets.add(self.connection)
        try:
            if upload.auth != "ok":
                upload.status = 401
                self.answer(401, {"WWW-Authenticate": 'Basic realm="speaker"'})
                return
            if side.reject:
                upload.status = side.reject
                self.answer(side.reject)
                return
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                complete = self.read_chunked(upload)
            else:
                complete = self.read_length(upload, int(self.headers.get("Content-Length", "0") or "0"))
            if not complete:
                self.close_connection = True
                return
            upload.status = 200
            upload.ended = True
            self.answer(200)
        except (OSError, ValueError):
            self.close_connection = True
        finally:
            with side.lock:
                side.open_sockets.discard(self.connection)

    def keep(self, upload, data):
        with self.server.side.lock:
            upload.data.extend(data)

    def read_chunked(self, upload):
        while True:
            line = self.rfile.readline(MAX_LINE)
            if not line or not line.endswith(b"\n"):
                return False
            size = int(line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                # Trailer lines up to the empty one.
                while True:
                    trailer = self.rfile.readline(MAX_LINE)
                    if not trailer or trailer in (b"\r\n", b"\n"):
                        return True
            if not self.read_length(upload, size) or self.rfile.readline(MAX_LINE) not in (b"\r\n", b"\n"):
                return False

    def read_length(self, upload, length):
        """Records length body bytes as they arrive; False when the body ends early."""
        left = length
        while left > 0:
            piece = self.rfile.read1(left) if hasattr(self.rfile, "read1") else self.rfile.read(left)
            if not piece:
                return False
            self.keep(upload, piece)
            left -= len(piece)
        return True
