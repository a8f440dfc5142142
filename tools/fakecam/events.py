"""The camera's event stream side of fakecam.

With an "events" section in the scenario, fakecam answers the metadata keys
of Kalo/element.cgi that a driver sets and reads to configure the event
stream, serves the event stream itself as a long-lived chunked response in
one of three forms, and the continuous (analytics) metadata stream:

  "events": {
    "form": "xml",              xml: one NotificationMessage per line (CR LF);
                                frames: whole documents each after "<?xml";
                                alarm: JSON-like {"motion_alarm":["on"], ...}
    "path": "/Kalo/events.cgi", the event stream's path
    "url": "...",               Stream.Metadata.<id>.URL as answered; default
                                "http://camera.invalid" + path (no port: the
                                driver puts in its own address and port).
                                "{http}", "{https}", "{http_port}",
                                "{https_port}" expand to fakecam's.
    "stream_id": "1",           Stream.<n>.Metadata.StreamId; null: absent
    "heartbeat": "0",           Stream.Metadata.<id>.Heartbeat at start: "0",
                                "1", null (absent) or "error" (an error line)
    "heartbeat_interval": 0,    seconds between heartbeat documents while
                                the heartbeat is on (0: none)
    "errors": {"Stream.1.Metadata.Enabled": "[Error 400] refused"},
                                error replies to updates or reads naming the key
    "dio": {"outputs": 1},      relay outputs kept: update DIO.Output.<n>.Status,
                                explain group=DIO.Output reads them back;
                                "confirm": false leaves a switch unconfirmed;
                                "inputs": N keeps N digital inputs (normal
                                state Open, Status Open at start): explain
                                group=DIO.Input reads them, /events/input
                                changes them
    "continuous": {"path": "/Kalo/continuous.cgi", "engine": 3,
                   "transport": "HTTP", "url": "...",
                   "stream": "s1", "heartbeat_interval": 0}
                                the continuous metadata stream (group
                                Stream.Metadata.5); each connection starts
                                with a MetadataDescription of "stream";
                                heartbeat_interval: seconds between its
                                heartbeat documents (0: none)
    "flood": {"stream": "events", "rate": 2000000, "chunk": 16384}
                                a hostile camera: every connection of that
                                stream ("events" or "continuous") sends, after
                                its first documents, one document that never
                                closes (an opening followed by ever more
                                nested start tags, no closing tag and no line
                                end) at "rate" bytes per second in chunks of
                                "chunk" bytes, until it is ended or dropped
  }

Requests the side answers (after the scenario's login; every one is logged
as usual): element.cgi updates of keys containing ".Metadata." or of
DIO.Output.<n>.Status, and reads of the groups Stream.<n>.Metadata.StreamId,
Stream.Metadata.<id>.Heartbeat, Stream.Metadata.<id>.URL,
Stream.Metadata.5.URL, explain DIO.Output and DIO.Input; GET of the two
stream paths.
Everything else goes to the scenario's routes.

Control port:
  POST /events/motion?state=start|end[&zone=N][&source=ID]
  POST /events/input?number=N&state=Closed|Open (xml, frames) or on|off (alarm)
                              [&quiet=1: the kept input changes, no document
                              is sent]
  POST /events/heartbeat
  POST /events/health
  POST /events/analytics      body: elements put inside a NotificationMessage
  POST /events/push           body: sent as it is
      each of these takes split=A,B,... (byte offsets at which the document
      is cut into separate chunks) and gap_ms (pause between them, 50)
  POST /events/end            ends the event stream (terminating chunk)
  POST /events/drop           resets the event stream's connections
  POST /continuous/push       body, split, gap_ms as above
  POST /continuous/frame?stream=s1&id=7&label=car[&time=1700000000.000]
  POST /continuous/end, /continuous/drop
  GET  /events/clients        "events N" and "continuous N" lines
  GET  /events/state          JSON: the metadata keys set, heartbeat, outputs,
                              and "flooded": bytes of never-closing documents
                              sent per stream ("flood")
"""

import datetime
import json
import threading
import time

EVENT_STREAM = "events"
CONTINUOUS_STREAM = "continuous"
CONTINUOUS_GROUP = "Stream.Metadata.5"
DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'


class EventsError(Exception):
    pass


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class EventSide:
    def __init__(self, config, state):
        if not isinstance(config, dict):
            raise EventsError("the events section must be an object")
        self.state = state
        self.form = config.get("form", "xml")
        if self.form not in ("xml", "frames", "alarm"):
            raise EventsError("events form must be xml, frames or alarm")
        self.path = config.get("path", "/Kalo/events.cgi")
        self.url = config.get("url", "http://camera.invalid" + self.path)
        self.stream_id = config.get("stream_id", "1")
        self.heartbeat = config.get("heartbeat", "0")
        self.interval = float(config.get("heartbeat_interval", 0))
        self.errors = dict(config.get("errors", {}))
        dio = config.get("dio") or {}
        self.outputs = {n: "Open" for n in range(1, int(dio.get("outputs", 0)) + 1)}
        self.confirm = bool(dio.get("confirm", True))
        self.inputs = {n: "Open" for n in range(1, int(dio.get("inputs", 0)) + 1)}
        self.continuous = config.get("continuous")
        self.flood = config.get("flood")
        if self.flood is not None:
            if not isinstance(self.flood, dict) or \
                    self.flood.get("stream", EVENT_STREAM) not in (EVENT_STREAM, CONTINUOUS_STREAM):
                raise EventsError("events flood must be an object whose stream is events or continuous")
        self.keys = {}  # metadata keys set by updates
        self.flooded = {}  # stream -> bytes of never-closing documents sent
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = None
        if self.interval > 0:
            self.thread = threading.Thread(target=self._heartbeats, daemon=True)
            self.thread.start()
        self.continuous_interval = float((self.continuous or {}).get("heartbeat_interval", 0))
        if self.continuous_interval > 0:
            threading.Thread(target=self._continuous_heartbeats, daemon=True).start()

    # -- helpers ----------------------------------------------------------
    def expand(self, text):
        ports = self.state.ports
        return (text.replace("{http_port}", str(ports.get("http", 0)))
                .replace("{https_port}", str(ports.get("https", 0)))
                .replace("{http}", "http://127.0.0.1:%d" % ports.get("http", 0))
                .replace("{https}", "https://127.0.0.1:%d" % ports.get("https", 0)))

    def group(self):
        return "Stream.Metadata.%s" % (self.stream_id if self.stream_id is not None else "1")

    def heartbeat_on(self):
        with self.lock:
            return self.heartbeat == "1"

    def _heartbeats(self):
        while not self.stopping.wait(self.interval):
            if self.heartbeat_on():
                self.send(EVENT_STREAM, self.document("<Heartbeat/>"))

    def _continuous_heartbeats(self):
        while not self.stopping.wait(self.continuous_interval):
            self.send(CONTINUOUS_STREAM, self.document("<Heartbeat/>"))

    def close(self):
        self.stopping.set()

    def document(self, inner):
        """One event document of the configured form."""
        if self.form == "alarm":
            return inner
        text = '<NotificationMessage UTCTime="%s">%s</NotificationMessage>' % (utc_now(), inner)
        if self.form == "frames":
            return DECLARATION + "\n" + text
        return text + "\r\n"

    def flood_for(self, stream):
        """The never-closing document of stream as (rate, chunk, opening,
        unit) when this stream floods, else None."""
        if self.flood is None or self.flood.get("stream", EVENT_STREAM) != stream:
            return None
        rate = float(self.flood.get("rate", 2000000))
        chunk = max(1, int(self.flood.get("chunk", 16384)))
        if stream == CONTINUOUS_STREAM:
            opening = DECLARATION + '<Frame Time="%s">' % utc_now()
            unit = '<Frame Time="%s"><Objects InputStream="%s"><Object Id="7">' % (
                utc_now(), (self.continuous or {}).get("stream", "s1"))
        elif self.form == "alarm":
            opening, unit = '{"motion_alarm":["on"],"x":', '{"external_alarm_input1":{'
        else:
            opening = (DECLARATION if self.form == "frames" else "") + \
                '<NotificationMessage UTCTime="%s">' % utc_now()
            unit = '<NotificationMessage UTCTime="%s"><Health state="on">' % utc_now()
        return rate, chunk, opening.encode("utf-8"), unit.encode("utf-8")

    def count_flooded(self, stream, n):
        with self.lock:
            self.flooded[stream] = self.flooded.get(stream, 0) + n

    def send(self, stream, text, split=(), gap=0.05):
        """Sends text to every client of stream, cut at the given offsets."""
        data = text.encode("utf-8") if isinstance(text, str) else text
        cuts = sorted({c for c in split if 0 < c < len(data)})
        pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        count = 0
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(gap)
            count = self.state.send_stream(stream, ("push", piece))
        return count

    # -- camera requests --------------------------------------------------
    def error_for(self, keys):
        for key in keys:
            if key in self.errors:
                return self.errors[key]
        return None

    def handle(self, handler, path, query, url, scheme):
        """True when the request was answered here."""
        if path == self.path and handler.command == "GET":
            self.state.record(handler.command, url, scheme, "200")
            handler.serve_stream({"stream": EVENT_STREAM, "flood": self.flood_for(EVENT_STREAM)})
            return True
        if self.continuous and path == self.continuous.get("path", "/Kalo/continuous.cgi") and \
                handler.command == "GET":
            self.state.record(handler.command, url, scheme, "200")
            stream = self.continuous.get("stream", "s1")
            description = (DECLARATION + '<MetadataDescription><Engine Id="%s"/><ImageSource Id="1"/>'
                           '<InputStream Id="%s"><ViewPort X0="0" Y0="0" X1="1" Y1="1"/></InputStream>'
                           '</MetadataDescription>\r\n' % (self.continuous.get("engine", 3), stream))
            handler.serve_stream({"stream": CONTINUOUS_STREAM, "initial": [description],
                                  "flood": self.flood_for(CONTINUOUS_STREAM)})
            return True
        if path != "/Kalo/element.cgi":
            return False
        body = self.element(query)
        if body is None:
            return False
        self.state.record(handler.command, url, scheme, "200")
        handler.send_text(200, body)
        return True

    def element(self, query):
        action = query.get("action")
        if action == "update":
            keys = [k for k in query if k != "action"]
            if not keys:
                return None
            outputs = [k for k in keys if k.startswith("DIO.Output.") and k.endswith(".Status")]
            if outputs and self.outputs:
                return self.switch_outputs(query, outputs)
            if not any(".Metadata." in k or k.startswith("Stream.Metadata.") for k in keys):
                return None
            error = self.error_for(keys)
            if error:
                return error + "\r\n"
            with self.lock:
                for k in keys:
                    self.keys[k] = query[k]
                    if k == self.group() + ".Heartbeat":
                        self.heartbeat = query[k]
            return "".join("%s=%s\r\n" % (k, query[k]) for k in keys)
        if action == "explain" and query.get("group") == "DIO.Output" and self.outputs:
            with self.lock:
                lines = ["DIO.Output.Count=%d" % len(self.outputs)]
                lines += ["DIO.Output.%d.Status=%s" % (n, s) for n, s in sorted(self.outputs.items())]
            return "\r\n".join(lines) + "\r\n"
        if action == "explain" and query.get("group") == "DIO.Input" and self.inputs:
            with self.lock:
                lines = ["DIO.Input.Count=%d" % len(self.inputs)]
                for n, state in sorted(self.inputs.items()):
                    lines += ["DIO.Input.%d.Enabled=1" % n, "DIO.Input.%d.NormalState=Open" % n,
                              "DIO.Input.%d.Status=%s" % (n, state)]
            return "\r\n".join(lines) + "\r\n"
        if action != "read":
            return None
        group = query.get("group", "")
        error = self.error_for([group])
        if group.endswith(".Metadata.StreamId") and group.startswith("Stream."):
            if error:
                return error + "\r\n"
            return "%s=%s\r\n" % (group, self.stream_id) if self.stream_id is not None else "\r\n"
        if group == self.group() + ".Heartbeat":
            with self.lock:
                value = self.heartbeat
            if error or value == "error":
                return (error or "[Error 404] Heartbeat not supported") + "\r\n"
            return "%s=%s\r\n" % (group, value) if value is not None else "\r\n"
        if group == self.group() + ".URL":
            if error:
                return error + "\r\n"
            return "%s=%s\r\n" % (group, self.expand(self.url)) if self.url else "\r\n"
        if group == CONTINUOUS_GROUP + ".URL" and self.continuous:
            return self.continuous_keys()
        return None

    def continuous_keys(self):
        c = self.continuous
        with self.lock:
            transport = self.keys.get(CONTINUOUS_GROUP + ".Transport", c.get("transport", "HTTP"))
        url = self.expand(c.get("url", "http://camera.invalid" + c.get("path", "/Kalo/continuous.cgi")))
        return "%s.Metadata=1\r\n%s.Transport=%s\r\n%s.URL=%s\r\n" % (
            CONTINUOUS_GROUP, CONTINUOUS_GROUP, transport, CONTINUOUS_GROUP, url)

    def switch_outputs(self, query, keys):
        with self.lock:
            for k in keys:
                n = int(k.split(".")[2])
                if n in self.outputs and self.confirm:
                    self.outputs[n] = query[k]
        return "".join("%s=%s\r\n" % (k, query[k]) for k in keys)

    # -- control port -----------------------------------------------------
    def control(self, handler, method, path, query, body):
        """True when the control request was answered here."""
        split = [int(x) for x in query.get("split", "").split(",") if x.strip().lstrip("-").isdigit()]
        gap = float(query.get("gap_ms", "50")) / 1000.0
        if method == "GET" and path == "/events/clients":
            counts = self.state.stream_counts()
            handler.reply(200, "events %d\ncontinuous %d\n" % (counts.get(EVENT_STREAM, 0),
                                                               counts.get(CONTINUOUS_STREAM, 0)))
            return True
        if method == "GET" and path == "/events/state":
            with self.lock:
                doc = {"keys": self.keys, "heartbeat": self.heartbeat, "outputs": self.outputs,
                       "inputs": self.inputs, "flooded": dict(self.flooded)}
            handler.reply(200, json.dumps(doc) + "\n")
            return True
        if method != "POST":
            return False
        text = None
        stream = EVENT_STREAM
        if path == "/events/motion":
            text = self.motion(query)
        elif path == "/events/input":
            text = self.input(query)
            if query.get("quiet") == "1":
                handler.reply(200, "0\n")
                return True
        elif path == "/events/heartbeat":
            text = self.document("<Heartbeat/>") if self.form != "alarm" else None
        elif path == "/events/health":
            text = '<Health><Cpu Value="7"/></Health>\r\n'
        elif path == "/events/analytics":
            text = self.document(body.decode("utf-8"))
        elif path == "/events/push":
            text = body
        elif path == "/continuous/push":
            text, stream = body, CONTINUOUS_STREAM
        elif path == "/continuous/frame":
            text, stream = self.frame(query), CONTINUOUS_STREAM
        elif path in ("/events/end", "/events/drop", "/continuous/end", "/continuous/drop"):
            name = EVENT_STREAM if path.startswith("/events/") else CONTINUOUS_STREAM
            kind = "end" if path.endswith("/end") else "drop"
            handler.reply(200, "%d\n" % self.state.send_stream(name, (kind, b"")))
            return True
        else:
            return False
        if text is None:
            handler.reply(400, "not in the %s form\n" % self.form)
            return True
        handler.reply(200, "%d\n" % self.send(stream, text, split, gap))
        return True

    def motion(self, query):
        start = query.get("state", "start") == "start"
        if self.form == "alarm":
            return '{"motion_alarm":["%s"]}' % ("on" if start else "off")
        inner = ""
        if "source" in query:
            inner += '<ImageSourceId Value="%s"/>' % query["source"]
        if "zone" in query:
            inner += '<ZoneId Value="%s"/>' % query["zone"]
        name = "Motion" if start else "MotionEnd"
        return self.document("<%s>%s</%s>" % (name, inner, name))

    def input(self, query):
        number = query.get("number", "1")
        state = query.get("state", "Closed")
        kept = {"on": "Closed", "off": "Open"}.get(state, state)
        with self.lock:
            if number.isdigit() and int(number) in self.inputs:
                self.inputs[int(number)] = kept
        if self.form == "alarm":
            return '{"external_alarm_input%s":["%s"]}' % (number, state)
        return self.document('<DIO><Input Value="%s"><State Value="%s"/></Input></DIO>' % (number, state))

    def frame(self, query):
        time_text = query.get("time", "%.3f" % time.time())
        return (DECLARATION + '<Frame Time="%s"><Objects InputStream="%s"><Object>'
                '<Classification Label="%s" Confidence="0.9"/><Tracking Id="%s"/>'
                '<BoundingBox X0="0.1" Y0="0.2" X1="0.3" Y1="0.4"/></Object></Objects></Frame>\r\n'
                % (time_text, query.get("stream", "s1"), query.get("label", "car"), query.get("id", "1")))
