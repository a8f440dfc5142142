#!/usr/bin/python3
"""Simulated camera for loopback tests.

One process serves:
  * an HTTP and an HTTPS listener (self-signed certificate made at start with
    `openssl`) answering from a scenario file (JSON): canned key=value replies
    per path and query, Basic and Digest authentication, delays, HTTP errors,
    connection resets, redirects and long-lived chunked streams;
  * a "refused" port: a port on which nothing listens;
  * with --start-off, a camera that is switched off: its HTTP and HTTPS ports
    are held but refuse connections until POST /power-on;
  * a control listener (plain HTTP) through which tests push stream documents,
    end streams, swap the scenario and read the request log.

On start it prints one JSON line to stdout:
  {"http": P, "https": P, "control": P, "refused": P, "cert": PATH}
(plus "rtsp": P with an "rtsp" section) and then serves until it receives
SIGTERM or POST /quit on the control port.

Scenario file (every key optional):
{
  "auth":   {"mode": "none|basic|digest|any", "user": "u", "password": "p",
             "realm": "fakecam", "qop": true},
  "routes": [ ROUTE, ... ],             first match wins
  "default": RESPONSE                     when no route matches (404)
  "rtsp":   RTSP                          serve stream URLs (see below)
  "speaker": ...                         the speaker endpoint (speaker.py)
  "storage": ...                         the storage card (storage.py)
  "events": ..., "analytics": ...        event stream and analytics sides
                                         (events.py, analytics.py)
}
ROUTE = RESPONSE plus matching keys:
  "path": "/Kalo/element.cgi"            exact path
  "query": {"action": "read"}           these query pairs must be present
  "method": "GET"                        any method when absent
  "listener": "http" | "https"           either when absent
  "responses": [RESPONSE, ...]           successive hits take the next one;
                                         the last one repeats
RESPONSE:
  "status": 200, "reason": "OK"
  "body": "text"  or  "kv": {"key": "value"} (lines "key=value\\r\\n")
  "headers": {"Name": "value"}
  "delay_ms": 0                          before the reply is written
  "reset": true                          close the connection with a TCP RST
  "close": true                          close without any reply
  "redirect": "/path" or "http://..."    302 with Location ("{http}" and
                                         "{https}" expand to the base URLs)
  "auth": {...}                          per-route authentication override
  "repeat": n                            the body n times over
  "template": true                       "{path}" and "{query}" in the body
                                         become the request's
  "echo": true                           reply "METHOD <request body>"
  "stream": "name"                       a chunked response that stays open;
                                         documents pushed to "name" are sent
                                         as chunks
  "initial": ["doc", ...]                chunks sent right after the header
  "silent": true                         stream: send no header at all
  "hold": true                           every hit waits (after its login
                                         passed) until POST /release

RTSP = an RTSP server (GStreamer's, tools/rtspserver) in this process, on
its own GLib main loop thread; only with this section is GStreamer loaded:
  "port": 0                              0: a free loopback port
  "address": "127.0.0.1"                 loopback only
  "auth": "none|basic|digest|both"       "none" when absent
  "user": "u", "password": "p"           needed unless auth is "none"
  "mounts": ["h264", "h265aac", ...]     mounts of tools/rtspserver (all when
                                         absent), or {"/path": "h264", ...}
                                         to serve them under other paths
  "tls": true                            the port speaks TLS only (RTSPS and
                                         the HTTPS tunnel) with the HTTPS
                                         listener's certificate and key
With it, every reply body, header value and redirect target expands "{rtsp}"
to the RTSP port and "{host}" to its address, so a stream URI route can answer
"rtsp://{host}:{rtsp}/h264". The section is read at start only; a scenario
swapped in later keeps the running RTSP side.

Control listener:
  GET  /log              one line per request: METHOD URL AUTH STATUS
  GET  /log/times        one line per request: ARRIVED ANSWERED METHOD URL
                         STATUS, wall-clock seconds; ANSWERED is when its
                         reply was written ("-" while a long-lived stream runs)
  POST /log/clear
  GET  /streams          lines "name count" of connected stream clients
  POST /push?stream=N    body = one document, sent as one chunk to every
                         client of stream N
  POST /end?stream=N     ends stream N (terminating chunk)
  POST /drop?stream=N    resets the connections of stream N
  POST /scenario         body = a new scenario (JSON)
  GET  /rtsp             "running PORT" or "stopped PORT" (404 without RTSP)
  POST /rtsp/stop        closes the RTSP listener, its clients and sessions
  POST /rtsp/start       listens again on the same port
  GET  /rtsp/log         one line per RTSP request seen: METHOD URL
  POST /rtsp/log/clear
  POST /hold?path=P[&k=v...]   from now on a request for path P whose query
                         has these pairs waits (after its login passed) until
                         POST /release; it is logged once it is answered
  GET  /held             one line per waiting request: METHOD URL
  POST /release          ends every hold and lets the waiting requests go on
                         (answered as their route says); body: how many
  POST /power-on         (--start-off) the HTTP and HTTPS ports start to
                         accept; "on" (also when they already did)
  POST /quit
With an "events" section (events.py) the event stream side adds its keys,
streams and /events/, /continuous/ commands; with an "analytics" section
(analytics.py) the analytics side adds the analytics read, the alerts updates,
the engines' rule documents and /analytics/ commands.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import queue
import re
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


class State:
    """Everything the listeners share, under one lock."""

    def __init__(self, scenario):
        self.lock = threading.Lock()
        self.scenario = scenario
        self.hits = {}
        self.log = []
        # (arrived, answered, method, url, status) per request logged, wall
        # clock seconds; answered is when the reply was written (for a
        # long-lived stream: when it ended, None while it runs)
        self.times = []
        self.recorded = threading.local()  # the entry the handler's thread logged last
        self.streams = {}  # name -> list of queue.Queue
        self.ports = {}
        self.nonces = set()
        self.rtsp = None  # RtspSide when the scenario has an "rtsp" section
        self.speaker = None  # SpeakerSide (speaker.py) when it has a "speaker" section
        self.storage = None  # StorageSide (storage.py) when it has a "storage" section
        self.events = None  # EventSide (events.py) when it has an "events" section
        self.analytics = None  # AnalyticsSide (analytics.py) when it has an "analytics" section
        self.holds = []  # (path, query pairs) of POST /hold
        self.held = []  # (method, url) of the requests waiting for POST /release
        self.releases = 0
        self.released = threading.Condition(self.lock)
        self.power_on = None  # starts the camera listeners held off by --start-off

    def set_scenario(self, scenario):
        with self.lock:
            self.scenario = scenario
            self.hits = {}

    def record(self, method, url, auth, status):
        with self.lock:
            self.log.append((method, url, auth, status))
            self.recorded.entry = [method, url, auth, status]

    def match(self, method, path, query, listener):
        with self.lock:
            routes = self.scenario.get("routes", [])
            for index, route in enumerate(routes):
                if "path" in route and route["path"] != path:
                    continue
                if "method" in route and route["method"].upper() != method:
                    continue
                if "listener" in route and route["listener"] != listener:
                    continue
                wanted = route.get("query", {})
                if any(query.get(k) != str(v) for k, v in wanted.items()):
                    continue
                responses = route.get("responses")
                if responses:
                    hit = self.hits.get(index, 0)
                    self.hits[index] = hit + 1
                    chosen = dict(responses[min(hit, len(responses) - 1)])
                    for key in ("auth",):
                        if key in route and key not in chosen:
                            chosen[key] = route[key]
                    return chosen
                return route
            return self.scenario.get("default", {"status": 404, "body": "Error [404]\r\n"})

    def hold_wanted(self, route, path, query):
        with self.lock:
            return bool(route.get("hold")) or any(
                p == path and all(query.get(k) == v for k, v in pairs.items()) for p, pairs in self.holds)

    def wait_released(self, method, url, stopping):
        """A held request waits here until POST /release (or the end)."""
        entry = (method, url)
        with self.released:
            generation = self.releases
            self.held.append(entry)
            while self.releases == generation and not stopping.is_set():
                self.released.wait(0.2)
            self.held.remove(entry)

    def release(self):
        with self.released:
            count = len(self.held)
            self.holds = []
            self.releases += 1
            self.released.notify_all()
        return count

    def default_auth(self):
        with self.lock:
            return self.scenario.get("auth", {"mode": "none"})

    def add_stream(self, name):
        q = queue.Queue()
        with self.lock:
            self.streams.setdefault(name, []).append(q)
        return q

    def remove_stream(self, name, q):
        with self.lock:
            clients = self.streams.get(name, [])
            if q in clients:
                clients.remove(q)

    def send_stream(self, name, item):
        with self.lock:
            clients = list(self.streams.get(name, []))
        for q in clients:
            q.put(item)
        return len(clients)

    def stream_counts(self):
        with self.lock:
            return {name: len(c) for name, c in self.streams.items()}

    def expand(self, text):
        """"{rtsp}" and "{host}" of the RTSP side; text as it is without one."""
        if self.rtsp is None or not isinstance(text, str):
            return text
        return text.replace("{rtsp}", str(self.rtsp.port)).replace("{host}", self.rtsp.address)


class RtspError(Exception):
    pass


# RTSP requests the log names, by the client signal that reports them.
RTSP_SIGNALS = (
    ("options-request", "OPTIONS"),
    ("describe-request", "DESCRIBE"),
    ("setup-request", "SETUP"),
    ("play-request", "PLAY"),
    ("pause-request", "PAUSE"),
    ("teardown-request", "TEARDOWN"),
    ("get-parameter-request", "GET_PARAMETER"),
    ("set-parameter-request", "SET_PARAMETER"),
)


class RtspSide:
    """GStreamer's RTSP server (tools/rtspserver) run on a GLib main loop in
    its own thread. Everything that touches the server runs in that thread;
    other threads hand work over with call()."""

    def __init__(self, config, certificate=None):
        if not isinstance(config, dict):
            raise RtspError("the rtsp section must be an object")
        tls = config.get("tls", False)
        if tls is not False and tls is not True:
            raise RtspError("rtsp tls must be true or false")
        if tls and certificate is None:
            raise RtspError("rtsp tls needs the HTTPS listener's certificate (no --no-https)")
        self.address = str(config.get("address", "127.0.0.1"))
        if not self.address.startswith("127."):
            raise RtspError("the RTSP side only listens on loopback (127.0.0.0/8)")
        port = config.get("port", 0)
        if not isinstance(port, int) or isinstance(port, bool) or not 0 <= port <= 65535:
            raise RtspError("bad RTSP port %r" % (port,))
        auth = config.get("auth", "none")
        if auth not in ("none", "basic", "digest", "both"):
            raise RtspError("bad RTSP auth %r" % (auth,))
        user = config.get("user")
        password = config.get("password")
        if auth != "none" and (not isinstance(user, str) or not user or not isinstance(password, str)):
            raise RtspError("RTSP auth %s needs a user and a password" % auth)

        here = os.path.dirname(os.path.abspath(__file__))
        sys.path.insert(0, os.path.join(here, "..", "rtspserver"))
        try:
            import rtsp_server  # GStreamer only comes in here
        except (ImportError, ValueError) as e:
            raise RtspError("GStreamer's RTSP server cannot be loaded (run with /usr/bin/python3): %s" % e)
        self.GLib = rtsp_server.GLib
        self.GstRtspServer = rtsp_server.GstRtspServer

        mounts = config.get("mounts")
        if mounts is None:
            mounts = sorted(rtsp_server.MOUNTS)
        if isinstance(mounts, list):
            mounts = {"/" + str(name).lstrip("/"): str(name) for name in mounts}
        if not isinstance(mounts, dict) or not mounts:
            raise RtspError("rtsp mounts must be a non-empty list or object")
        table = {}
        for path, name in mounts.items():
            key = "/" + str(name).lstrip("/")
            if key not in rtsp_server.MOUNTS:
                raise RtspError("unknown RTSP mount %r (known: %s)" % (name, " ".join(sorted(rtsp_server.MOUNTS))))
            if not str(path).startswith("/"):
                raise RtspError("RTSP mount path %r must start with /" % (path,))
            table[str(path)] = rtsp_server.MOUNTS[key][0]

        self.lock = threading.Lock()
        self.log = []
        self.source_id = 0
        self.server, _ = rtsp_server.create_server(port, self.address, user if auth != "none" else None,
                                                    password, auth if auth != "none" else "basic", table,
                                                    attach=False,
                                                    tls_cert=certificate[0] if tls else None,
                                                    tls_key=certificate[1] if tls else None)
        self.server.connect("client-connected", self._on_client)
        self.port = port
        self.loop = self.GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        self.call(self._start)
        if not self.source_id:
            self.close()
            raise RtspError("the RTSP server could not listen on %s:%d" % (self.address, port))

    def call(self, fn, timeout=10.0):
        """Runs fn in the GLib thread and returns its result."""
        done = threading.Event()
        result = []

        def run():
            try:
                result.append((True, fn()))
            except Exception as e:  # handed back to the caller
                result.append((False, e))
            done.set()
            return False

        self.GLib.idle_add(run)
        if not done.wait(timeout):
            raise RtspError("the RTSP thread did not answer")
        ok, value = result[0]
        if not ok:
            raise value
        return value

    def _on_client(self, _server, client):
        for signal_name, method in RTSP_SIGNALS:
            client.connect(signal_name, lambda _c, ctx, m=method: self._note(m, ctx))

    def _note(self, method, ctx):
        url = "-"
        try:
            parsed = ctx.request.parse_request()
            url = parsed[2] or "-"
        except Exception:
            pass
        # A login a client put into the URL stays out of the log.
        url = re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://[^/@:]*):[^/@]*@", r"\1:***@", url)
        with self.lock:
            self.log.append((method, url))

    def _start(self):
        if self.source_id:
            return True
        # Port 0 only the first time: afterwards the port the first attach bound.
        self.server.set_service(str(self.port))
        try:
            self.source_id = self.server.attach(None)
        except self.GLib.Error:  # the port is taken
            self.source_id = 0
        if self.source_id:
            self.port = self.server.get_bound_port()
        return bool(self.source_id)

    def _stop(self):
        if not self.source_id:
            return
        self.GLib.source_remove(self.source_id)  # closes the listening socket
        self.source_id = 0
        remove = self.GstRtspServer.RTSPFilterResult.REMOVE
        self.server.client_filter(lambda *_a: remove)
        pool = self.server.get_session_pool()
        if pool is not None:
            pool.filter(lambda *_a: remove)

    def running(self):
        return self.call(lambda: bool(self.source_id))

    def start(self):
        return self.call(self._start)

    def stop(self):
        self.call(self._stop)

    def log_lines(self):
        with self.lock:
            return ["%s %s\n" % entry for entry in self.log]

    def clear_log(self):
        with self.lock:
            self.log = []

    def close(self):
        try:
            self.call(self._stop, timeout=5.0)
        except Exception:
            pass
        self.loop.quit()
        self.thread.join(timeout=5.0)


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_auth_params(text):
    params = {}
    i = 0
    n = len(text)
    while i < n:
        while i < n and text[i] in " ,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        key = text[i:eq].strip().lower()
        i = eq + 1
        if i < n and text[i] == '"':
            end = text.find('"', i + 1)
            if end < 0:
                end = n
            params[key] = text[i + 1:end]
            i = end + 1
        else:
            end = text.find(",", i)
            if end < 0:
                end = n
            params[key] = text[i:end].strip()
            i = end
    return params


class CameraHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakecam/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    # -- helpers ---------------------------------------------------------
    @property
    def state(self):
        return self.server.state

    def full_url(self):
        listener = self.server.listener
        port = self.server.server_address[1]
        return "%s://127.0.0.1:%d%s" % (listener, port, self.path)

    def auth_scheme(self):
        value = self.headers.get("Authorization", "")
        return value.split(" ", 1)[0] if value else "-"

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            n = int(length)
            return self.rfile.read(n) if n > 0 else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return data
        return b""

    def send_text(self, status, body, headers=None, reason=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status, reason)
        for name, value in (headers or {}).items():
            if isinstance(value, list):
                for v in value:
                    self.send_header(name, v)
            else:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def reset_connection(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        try:
            self.connection.close()
        except OSError:
            pass

    def check_auth(self, auth):
        """None when the request may pass; else the challenge headers."""
        mode = auth.get("mode", "none")
        if mode == "none":
            return None
        user = auth.get("user", "")
        password = auth.get("password", "")
        realm = auth.get("realm", "fakecam")
        given = self.headers.get("Authorization", "")
        scheme, _, rest = given.partition(" ")
        scheme = scheme.lower()
        if scheme == "basic" and mode in ("basic", "any"):
            try:
                decoded = base64.b64decode(rest.strip()).decode("utf-8")
            except Exception:
                decoded = ""
            if decoded == "%s:%s" % (user, password):
                return None
        if scheme == "digest" and mode in ("digest", "any"):
            p = parse_auth_params(rest)
            if p.get("username") == user and p.get("realm") == realm and p.get("nonce") in self.state.nonces:
                ha1 = md5("%s:%s:%s" % (user, realm, password))
                ha2 = md5("%s:%s" % (self.command, p.get("uri", "")))
                if "qop" in p:
                    expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""),
                                                          p["qop"], ha2))
                else:
                    expected = md5("%s:%s:%s" % (ha1, p["nonce"], ha2))
                if p.get("response") == expected and p.get("uri", "") == self.path:
                    return None
        challenges = []
        if mode in ("digest", "any"):
            nonce = secrets.token_hex(16)
            with self.state.lock:
                self.state.nonces.add(nonce)
            if auth.get("qop", True):
                challenges.append('Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (realm, nonce))
            else:
                challenges.append('Digest realm="%s", nonce="%s"' % (realm, nonce))
        if mode in ("basic", "any"):
            challenges.append('Basic realm="%s"' % realm)
        return {"WWW-Authenticate": challenges}

    # -- dispatch --------------------------------------------------------
    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        request_body = self.read_body()
        url = self.full_url()
        scheme = self.auth_scheme()
        if self.state.storage is not None and self.state.storage.handles(parsed.path, query):
            self.state.storage.serve(self, parsed.path, query, url, scheme)
            return
        route = self.state.match(self.command, parsed.path, query, self.server.listener)

        delay = route.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if route.get("reset"):
            self.state.record(self.command, url, scheme, "RST")
            self.reset_connection()
            return
        if route.get("close"):
            self.state.record(self.command, url, scheme, "CLOSE")
            self.close_connection = True
            return

        auth = route.get("auth", self.state.default_auth())
        challenge = self.check_auth(auth)
        if challenge is not None:
            self.state.record(self.command, url, scheme, "401")
            self.send_text(401, "Error [401]\r\n", challenge)
            return

        if self.state.hold_wanted(route, parsed.path, query):
            self.state.wait_released(self.command, url, self.server.stopping)

        if self.state.analytics is not None and self.state.analytics.handle(self, parsed.path, query, url, scheme):
            return
        if self.state.events is not None and self.state.events.handle(self, parsed.path, query, url, scheme):
            return

        if "redirect" in route:
            target = self.state.expand(route["redirect"])
            target = target.replace("{http}", "http://127.0.0.1:%d" % self.state.ports["http"])
            target = target.replace("{https}", "https://127.0.0.1:%d" % self.state.ports["https"])
            status = route.get("status", 302)
            self.state.record(self.command, url, scheme, str(status))
            self.send_text(status, "", {"Location": target})
            return

        if "stream" in route:
            self.state.record(self.command, url, scheme, str(route.get("status", 200)))
            self.serve_stream(route)
            return

        status = route.get("status", 200)
        if route.get("echo"):
            body = self.command.encode("utf-8") + b" " + request_body
        elif "kv" in route:
            body = "".join("%s=%s\r\n" % (k, v) for k, v in route["kv"].items())
        else:
            body = route.get("body", "")
        if route.get("repeat"):
            body = body * int(route["repeat"])
        if route.get("template") and isinstance(body, str):
            body = body.replace("{path}", parsed.path).replace("{query}", parsed.query)
        body = self.state.expand(body)
        headers = route.get("headers")
        if headers and self.state.rtsp is not None:
            headers = {k: ([self.state.expand(x) for x in v] if isinstance(v, list) else self.state.expand(v))
                       for k, v in headers.items()}
        self.state.record(self.command, url, scheme, str(status))
        self.send_text(status, body, headers, route.get("reason"))

    def serve_stream(self, route):
        name = route["stream"]
        q = self.state.add_stream(name)
        try:
            if not route.get("silent"):
                self.send_response(route.get("status", 200))
                headers = {"Content-Type": "text/plain"}
                headers.update(route.get("headers", {}))
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for doc in route.get("initial", []):
                    self.write_chunk(doc)
                self.wfile.flush()
            flood = route.get("flood")
            if flood is not None:
                self.flood_stream(q, name, flood)
                return
            while True:
                try:
                    item = q.get(timeout=0.2)
                except queue.Empty:
                    if self.server.stopping.is_set():
                        return
                    continue
                kind, doc = item
                if kind == "push":
                    if not route.get("silent"):
                        self.write_chunk(doc)
                        self.wfile.flush()
                elif kind == "end":
                    if not route.get("silent"):
                        self.wfile.write(b"0\r\n\r\n")
                        self.wfile.flush()
                    return
                elif kind == "drop":
                    self.reset_connection()
                    return
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        finally:
            self.state.remove_stream(name, q)

    def flood_stream(self, q, name, flood):
        """Sends a never-closing document (events.py "flood") paced at its
        rate; stops at an "end" or "drop" in the queue (other items are
        sent into the document as they come) or when the server stops.
        Returns what ended it."""
        rate, chunk, opening, unit = flood
        data = opening
        started = time.monotonic()
        sent = 0
        while not self.server.stopping.is_set():
            while len(data) < chunk:
                data += unit * max(1, (chunk - len(data)) // len(unit) + 1)
            piece, data = data[:chunk], data[chunk:]
            self.write_chunk(piece)
            self.wfile.flush()
            sent += len(piece)
            if self.state.events is not None:
                self.state.events.count_flooded(name, len(piece))
            try:
                kind, doc = q.get_nowait()
                if kind == "end":
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    return "end"
                if kind == "drop":
                    self.reset_connection()
                    return "drop"
                self.write_chunk(doc)
            except queue.Empty:
                pass
            ahead = sent / rate - (time.monotonic() - started) if rate > 0 else 0
            if ahead > 0:
                time.sleep(ahead)
        return "stopped"

    def write_chunk(self, doc):
        data = doc.encode("utf-8") if isinstance(doc, str) else doc
        if not data:
            return
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")

    def timed_any(self):
        """handle_any with the request's arrival and the end of its reply kept."""
        arrived = time.time()
        self.state.recorded.entry = None
        row = [arrived, None, self.command, self.path, "-"]
        with self.state.lock:
            self.state.times.append(row)
        try:
            self.handle_any()
        finally:
            entry = self.state.recorded.entry
            with self.state.lock:
                row[1] = time.time()
                if entry is not None:
                    row[3], row[4] = entry[1], entry[3]

    do_GET = timed_any
    do_POST = timed_any
    do_PUT = timed_any
    do_DELETE = timed_any
    do_HEAD = timed_any


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        if path.startswith("/speaker/") and state.speaker is not None:
            if state.speaker.control(self, "GET", path, dict(urllib.parse.parse_qsl(parsed.query))):
                return
        if path.startswith("/storage/") and state.storage is not None:
            if state.storage.control(self, "GET", path, dict(urllib.parse.parse_qsl(parsed.query))):
                return
        if path.startswith("/events/") and state.events is not None:
            if state.events.control(self, "GET", path, dict(urllib.parse.parse_qsl(parsed.query)), b""):
                return
        if path.startswith("/analytics/") and state.analytics is not None:
            if state.analytics.control(self, "GET", path, dict(urllib.parse.parse_qsl(parsed.query)), b""):
                return
        if path == "/log":
            with state.lock:
                lines = ["%s %s %s %s\n" % entry for entry in state.log]
            self.reply(200, "".join(lines))
        elif path == "/log/times":
            with state.lock:
                lines = ["%.6f %s %s %s %s\n" % (a, "-" if d is None else "%.6f" % d, m, u, st)
                         for a, d, m, u, st in state.times]
            self.reply(200, "".join(lines))
        elif path == "/held":
            with state.lock:
                lines = ["%s %s\n" % entry for entry in state.held]
            self.reply(200, "".join(lines))
        elif path == "/streams":
            counts = state.stream_counts()
            self.reply(200, "".join("%s %d\n" % (k, v) for k, v in sorted(counts.items())))
        elif path == "/rtsp/log" and state.rtsp is not None:
            self.reply(200, "".join(state.rtsp.log_lines()))
        elif path == "/rtsp" and state.rtsp is not None:
            try:
                running = state.rtsp.running()
            except RtspError as e:
                self.reply(500, "%s\n" % e)
                return
            self.reply(200, "%s %d\n" % ("running" if running else "stopped", state.rtsp.port))
        else:
            self.reply(404, "unknown\n")

    def do_POST(self):
        state = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        stream = query.get("stream", "")
        if parsed.path.startswith("/speaker/") and state.speaker is not None:
            if state.speaker.control(self, "POST", parsed.path, query):
                return
        if parsed.path.startswith("/storage/") and state.storage is not None:
            if state.storage.control(self, "POST", parsed.path, query, body):
                return
        if parsed.path.startswith(("/events/", "/continuous/")) and state.events is not None:
            if state.events.control(self, "POST", parsed.path, query, body):
                return
        if parsed.path.startswith("/analytics/") and state.analytics is not None:
            if state.analytics.control(self, "POST", parsed.path, query, body):
                return
        if parsed.path == "/log/clear":
            with state.lock:
                state.log = []
                state.times = []
            self.reply(200, "ok\n")
        elif parsed.path == "/push":
            self.reply(200, "%d\n" % state.send_stream(stream, ("push", body)))
        elif parsed.path == "/end":
            self.reply(200, "%d\n" % state.send_stream(stream, ("end", b"")))
        elif parsed.path == "/drop":
            self.reply(200, "%d\n" % state.send_stream(stream, ("drop", b"")))
        elif parsed.path == "/hold" and query.get("path", "").startswith("/"):
            pairs = {k: v for k, v in query.items() if k != "path"}
            with state.lock:
                state.holds.append((query["path"], pairs))
            self.reply(200, "ok\n")
        elif parsed.path == "/release":
            self.reply(200, "%d\n" % state.release())
        elif parsed.path == "/power-on":
            state.power_on()
            self.reply(200, "on\n")
        elif parsed.path == "/scenario":
            try:
                state.set_scenario(json.loads(body.decode("utf-8")))
                self.reply(200, "ok\n")
            except ValueError as e:
                self.reply(400, "bad scenario: %s\n" % e)
        elif parsed.path.startswith("/rtsp/") and state.rtsp is not None:
            self.rtsp_control(state.rtsp, parsed.path)
        elif parsed.path == "/quit":
            self.reply(200, "bye\n")
            threading.Thread(target=self.server.quit, daemon=True).start()
        else:
            self.reply(404, "unknown\n")


    def rtsp_control(self, rtsp, path):
        try:
            if path == "/rtsp/stop":
                rtsp.stop()
                self.reply(200, "stopped %d\n" % rtsp.port)
            elif path == "/rtsp/start":
                if rtsp.start():
                    self.reply(200, "running %d\n" % rtsp.port)
                else:
                    self.reply(503, "port %d is taken\n" % rtsp.port)
            elif path == "/rtsp/log/clear":
                rtsp.clear_log()
                self.reply(200, "ok\n")
            else:
                self.reply(404, "unknown\n")
        except RtspError as e:
            self.reply(500, "%s\n" % e)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, state, listener, stopping, ssl_context=None, listening=True):
        self.state = state
        self.listener = listener
        self.stopping = stopping
        self.ssl_context = ssl_context
        super().__init__(address, handler, bind_and_activate=False)
        # Bound but not listening, the port refuses connections and no other
        # process can take it.
        try:
            self.server_bind()
            if listening:
                self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            # The handshake happens on the first read, in the handler's
            # thread, so a slow or plain-HTTP client blocks nobody else.
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


_refused_socket = None


def free_refused_port():
    """A port that refuses connections for as long as fakecam runs: the
    socket stays bound but never listens, so no other process on the machine
    (a parallel test's server asking for a free port) can take the port."""
    global _refused_socket
    _refused_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    _refused_socket.bind(("127.0.0.1", 0))
    return _refused_socket.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description="simulated camera")
    parser.add_argument("--scenario", help="scenario file (JSON)")
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--no-https", action="store_true")
    parser.add_argument("--start-off", action="store_true",
                        help="the HTTP and HTTPS ports refuse connections until POST /power-on")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when stdin reaches its end (the starting test is gone)")
    args = parser.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, "r", encoding="utf-8") as f:
            scenario = json.load(f)
    state = State(scenario)
    workdir = tempfile.mkdtemp(prefix="fakecam-")
    cert, key = ("", "") if args.no_https else make_certificate(workdir)
    if isinstance(scenario, dict) and "rtsp" in scenario:
        try:
            state.rtsp = RtspSide(scenario["rtsp"], None if args.no_https else (cert, key))
        except RtspError as e:
            sys.stderr.write("fakecam: %s\n" % e)
            sys.exit(2)
    if isinstance(scenario, dict) and "speaker" in scenario:
        from speaker import SpeakerError, SpeakerSide
        try:
            state.speaker = SpeakerSide(scenario["speaker"])
        except SpeakerError as e:
            sys.stderr.write("fakecam: %s\n" % e)
            sys.exit(2)
    # Optional scenario sections, each served by a module of its own.
    sides = (("storage", "storage", "StorageSide", "StorageError", False),
             ("events", "events", "EventSide", "EventsError", True),
             ("analytics", "analytics", "AnalyticsSide", "AnalyticsError", True))
    for section, module_name, side_name, error_name, takes_state in sides:
        if not isinstance(scenario, dict) or section not in scenario:
            continue
        module = __import__(module_name)
        error = getattr(module, error_name)
        side = getattr(module, side_name)
        try:
            made = side(scenario[section], state) if takes_state else side(scenario[section])
        except (error, ValueError, TypeError) as e:
            sys.stderr.write("fakecam: %s\n" % e)
            sys.exit(2)
        setattr(state, section, made)
    stopping = threading.Event()
    servers = []

    on = not args.start_off
    http_server = Server(("127.0.0.1", args.http_port), CameraHandler, state, "http", stopping, listening=on)
    servers.append(http_server)
    state.ports["http"] = http_server.server_address[1]

    if not args.no_https:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        https_server = Server(("127.0.0.1", args.https_port), CameraHandler, state, "https", stopping, context,
                              listening=on)
        servers.append(https_server)
        state.ports["https"] = https_server.server_address[1]
    else:
        state.ports["https"] = 0

    control = Server(("127.0.0.1", args.control_port), ControlHandler, state, "control", stopping)
    servers.append(control)

    done = threading.Event()

    def quit_all():
        stopping.set()
        done.set()

    control.quit = quit_all
    signal.signal(signal.SIGTERM, lambda *a: quit_all())
    signal.signal(signal.SIGINT, lambda *a: quit_all())

    serving = []
    power_lock = threading.Lock()

    def serve(server):
        serving.append(server)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def power_on():
        with power_lock:
            for s in servers:
                if s not in serving and not stopping.is_set():
                    s.server_activate()
                    serve(s)

    state.power_on = power_on
    for s in servers:
        if on or s is control:
            serve(s)

    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            quit_all()
        threading.Thread(target=watch_stdin, daemon=True).start()

    ready = {"http": state.ports["http"], "https": state.ports["https"],
             "control": control.server_address[1], "refused": free_refused_port(), "cert": cert}
    if state.rtsp is not None:
        ready["rtsp"] = state.rtsp.port
    if state.speaker is not None:
        ready["speaker"] = state.speaker.port
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()

    while not done.wait(0.2):
        if os.getppid() == 1:  # the test that started us is gone
            break
    with power_lock:
        stopping.set()
    for s in servers:
        if s in serving:  # shutdown() waits for a serve_forever() that ran
            s.shutdown()
        s.server_close()
    if state.rtsp is not None:
        state.rtsp.close()
    if state.speaker is not None:
        state.speaker.close()
    if state.storage is not None:
        state.storage.close()
    if state.events is not None:
        state.events.close()
    for name in ("cert.pem", "key.pem"):
        try:
            os.remove(os.path.join(workdir, name))
        except OSError:
            pass
    try:
        os.rmdir(workdir)
    except OSError:
        pass


if __name__ == "__main__":
    main()
