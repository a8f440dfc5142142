"""The camera's storage card of fakecam.

With a "storage" section in the scenario, fakecam answers the card API of
Kalo/storage.cgi and the record group, and serves the card's recordings for
download:

  "storage": {"sensors": 1, "record": [1], "card": "mounted",
              "commands": ["Explain", "DevStatus", "Read", "DownloadUrl"],
              "url_base": "http://10.0.0.9:8080", "path": "/sd/",
              "files": [FILE, ...]}

  sensors   how many sensors the camera has (1 when absent); with more than
            one the record keys carry the sensor ("Record.2.Enabled") and
            the storage requests take "StorageId".
  record    Record.Enabled per sensor (1 for every sensor when absent).
  card      "mounted", "unmounted" (STATUS=unmounted) or "missing"
            ("SD Card not present").
  commands  the command names the explain lists.
  url_base  what download URLs begin with (scheme, host, port); the address
            the request came to when absent. A camera behind NAT names an
            address of its own: tests set one that is not reachable.
  path      where the recordings are served ("/sd/" when absent).
  files     the recordings on the card:
            FILE = {"start": EPOCH, "seconds": 10, "sensor": 1,
                    "trigger": "motion_detected", "size": 20000,
                    "name": optional, "index": optional}
            start is seconds since 1970 (UTC, fractions allowed); the name
            is "<index>-Sensor<sensor>-<trigger>-<Ddd_Mmm_DD_YYYY>-
            <HH_MM_SS>-0.mp4" from the start time when not given.

A recording's bytes are sha256(name) repeated and cut to its size, so a test
can tell a downloaded file from any other.

Requests (fakecam's login applies):
  GET /Kalo/element.cgi?action=read&group=Record      record group
  GET /Kalo/storage.cgi?action=Explain                commands and params
  GET /Kalo/storage.cgi?action=DevStatus[&StorageId=N]
  GET /Kalo/storage.cgi?action=Read&type=video[&StorageId=N]&startTime=T&endTime=T
        the recordings whose time overlaps [startTime, endTime], one line
        each: name=...,type=video,datetime=END,size=N; "No files
        available." when there are none
  GET /Kalo/storage.cgi?action=DownloadUrl&name=NAME[&StorageId=N]
        "<url_base><path><name>" and CR LF, "Error [404] ..." for an
        unknown name
  GET <path><name>                                     the recording

Control port (fakecam's):
  GET  /storage/files                 JSON: every recording with its name,
                                      start, end, size, sensor, trigger
  POST /storage/files[?replace=1]     body: a JSON list of FILE, added (or
                                      in place of the card's)
  POST /storage/card?state=S          mounted | unmounted | missing
  POST /storage/fail?action=A&line=L  action A (Explain, DevStatus, Read,
                                      DownloadUrl) answers the line L (200);
       &status=N                      ... or answers HTTP status N
       (neither: A answers normally again)
  POST /storage/download?mode=M[&name=N]
                                      how downloads go (of recording N, else
                                      all): normal, stall (half the body,
                                      then nothing until the end), cut (half
                                      the body, then the connection closes),
                                      404, empty (200 without a body), extra
                                      (the body and more)
"""

import calendar
import hashlib
import json
import threading
import time
import urllib.parse

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
MODES = ("normal", "stall", "cut", "404", "empty", "extra")


class StorageError(Exception):
    pass


def content(name, size):
    """The bytes of a recording: sha256(name) repeated, cut to size."""
    digest = hashlib.sha256(name.encode("utf-8")).digest()
    return (digest * (size // len(digest) + 1))[:size]


def iso(seconds):
    whole = int(seconds // 1)
    millis = int(round((seconds - whole) * 1000))
    if millis >= 1000:
        whole, millis = whole + 1, 0
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".%03dZ" % millis


def parse_iso(text):
    """Seconds of "YYYY-MM-DDThh:mm:ss[.fff]Z"; None when it does not read."""
    try:
        base, _, fraction = text.rstrip("Z").partition(".")
        t = time.strptime(base, "%Y-%m-%dT%H:%M:%S")
        return calendar.timegm(t) + (float("0." + fraction) if fraction else 0.0)
    except ValueError:
        return None


def file_name(index, sensor, trigger, start):
    t = time.gmtime(int(start))
    date = "%s_%s_%02d_%04d" % (DAYS[t.tm_wday], MONTHS[t.tm_mon - 1], t.tm_mday, t.tm_year)
    clock = "%02d_%02d_%02d" % (t.tm_hour, t.tm_min, t.tm_sec)
    return "%d-Sensor%d-%s-%s-%s-0.mp4" % (index, sensor, trigger, date, clock)


class StorageSide:
    def __init__(self, config):
        if not isinstance(config, dict):
            raise StorageError("the storage section must be an object")
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sensors = int(config.get("sensors", 1))
        if self.sensors < 1:
            raise StorageError("storage sensors must be 1 or more")
        self.record = [int(x) for x in config.get("record", [1] * self.sensors)]
        self.card = config.get("card", "mounted")
        if self.card not in ("mounted", "unmounted", "missing"):
            raise StorageError("bad card state %r" % (self.card,))
        self.commands = [str(c) for c in config.get("commands", ["Explain", "DevStatus", "Read", "DownloadUrl"])]
        self.url_base = config.get("url_base")
        self.path = str(config.get("path", "/sd/"))
        if not self.path.startswith("/") or not self.path.endswith("/"):
            raise StorageError("storage path must start and end with /")
        self.files = []
        self.fails = {}  # action -> ("line", text) or ("status", n)
        self.modes = {}  # name or "" -> mode
        self.add_files(config.get("files", []))

    def close(self):
        self.stopping.set()

    # ---- the card's recordings

    def add_files(self, files, replace=False):
        if not isinstance(files, list):
            raise StorageError("files must be a list")
        made = []
        for f in files:
            if not isinstance(f, dict) or "start" not in f:
                raise StorageError("a file needs a start")
            start = float(f["start"])
            sensor = int(f.get("sensor", 1))
            trigger = str(f.get("trigger", "motion_detected"))
            made.append({"start": start, "end": start + float(f.get("seconds", 10)), "sensor": sensor,
                         "trigger": trigger, "size": int(f.get("size", 20000)), "name": f.get("name"),
                         "index": f.get("index")})
        with self.lock:
            if replace:
                self.files = []
            for f in made:
                if f["index"] is None:
                    f["index"] = len(self.files) + 1
                if not f["name"]:
                    f["name"] = file_name(int(f["index"]), f["sensor"], f["trigger"], f["start"])
                self.files.append(f)

    def find(self, name):
        with self.lock:
            return next((dict(f) for f in self.files if f["name"] == name), None)

    # ---- camera requests

    def handles(self, path, query):
        if path == "/Kalo/storage.cgi":
            return True
        if path == "/Kalo/element.cgi" and query.get("action") == "read" and query.get("group") == "Record":
            return True
        return path.startswith(self.path) and len(path) > len(self.path)

    def serve(self, handler, path, query, url, scheme):
        """Answers a camera request that handles() took (after fakecam's login)."""
        state = handler.state
        challenge = handler.check_auth(state.default_auth())
        if challenge is not None:
            state.record(handler.command, url, scheme, "401")
            handler.send_text(401, "Error [401]\r\n", challenge)
            return
        if path.startswith(self.path):
            self.serve_download(handler, urllib.parse.unquote(path[len(self.path):]), url, scheme)
            return
        if path == "/Kalo/element.cgi":
            status, body = 200, self.record_group()
        else:
            action = query.get("action", "")
            with self.lock:
                fail = self.fails.get(action)
            if fail is not None and fail[0] == "status":
                status, body = fail[1], "Error [%d]\r\n" % fail[1]
            elif fail is not None:
                status, body = 200, fail[1] + "\r\n"
            else:
                status, body = self.answer(handler, action, query)
        state.record(handler.command, url, scheme, str(status))
        handler.send_text(status, body)

    def record_group(self):
        lines = []
        for sensor in range(1, self.sensors + 1):
            prefix = "Record." if self.sensors == 1 else "Record.%d." % sensor
            enabled = self.record[sensor - 1] if sensor - 1 < len(self.record) else 1
            lines += ["%sEnabled=%d" % (prefix, enabled), "%sStreamId=1" % prefix, "%sDuration.Pre=5" % prefix,
                      "%sDuration.Post=10" % prefix]
        return "".join(line + "\r\n" for line in lines)

    def answer(self, handler, action, query):
        if action == "Explain":
            return 200, ("Commands:\r\n" + "".join(c + "\r\n" for c in self.commands) + "\r\n" +
                         "Params:\r\n"
                         "name.Valid=text\r\n"
                         "startTime.Valid=YYYY-MM-DDThh:mm:ssZ\r\n"
                         "endTime.Valid=YYYY-MM-DDThh:mm:ssZ\r\n"
                         "type.Valid=\"video|image\"\r\n"
                         "transport.Valid=\"http|https\"\r\n"
                         "protocol.Valid=\"http\"\r\n")
        if action == "DevStatus":
            with self.lock:
                card = self.card
            if card == "missing":
                return 200, "SD Card not present\r\n"
            return 200, ("DISK=/dev/mmcblk0p1,FILETYPE=vfat,TOTALSIZE=7.4G,FREESPACE=3.2G,STATUS=%s\r\n"
                         % ("mounted" if card == "mounted" else "unmounted"))
        if action == "Read":
            start = parse_iso(query.get("startTime", ""))
            end = parse_iso(query.get("endTime", ""))
            if start is None or end is None:
                return 400, "Error [400] startTime and endTime are needed\r\n"
            sensor = query.get("StorageId")
            with self.lock:
                files = [dict(f) for f in self.files if f["end"] >= start and f["start"] <= end and
                         (sensor is None or str(f["sensor"]) == sensor)]
            if not files:
                return 200, "No files available.\r\n"
            return 200, "".join("name=%s,type=video,datetime=%s,size=%d\r\n" % (f["name"], iso(f["end"]), f["size"])
                                for f in files)
        if action == "DownloadUrl":
            name = query.get("name", "")
            if self.find(name) is None:
                return 200, "Error [404] no recording %s\r\n" % name
            base = self.url_base
            if not base:
                host = handler.headers.get("Host") or "127.0.0.1:%d" % handler.server.server_address[1]
                base = "%s://%s" % (handler.server.listener, host)
            return 200, "%s%s%s\r\n" % (base.rstrip("/"), self.path, urllib.parse.quote(name))
        return 400, "Error [400] unknown action %s\r\n" % action

    def serve_download(self, handler, name, url, scheme):
        f = self.find(name)
        with self.lock:
            mode = self.modes.get(name, self.modes.get("", "normal"))
        if f is None or mode == "404":
            handler.state.record(handler.command, url, scheme, "404")
            handler.send_text(404, "Error [404]\r\n")
            return
        data = content(name, f["size"])
        if mode == "empty":
            data = b""
        elif mode == "extra":
            data += b"more"
        handler.state.record(handler.command, url, scheme, "200" if mode in ("normal", "empty", "extra") else mode)
        if mode in ("normal", "empty", "extra"):
            handler.send_text(200, data, {"Content-Type": "video/mp4"})
            return
        # stall and cut: the header promises the whole body, half of it comes.
        handler.send_response(200)
        handler.send_header("Content-Type", "video/mp4")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data[:len(data) // 2])
        handler.wfile.flush()
        if mode == "cut":
            handler.close_connection = True
            return
        while not self.stopping.is_set() and not handler.server.stopping.is_set():
            time.sleep(0.1)
        handler.close_connection = True

    # ---- control port

    def control(self, handler, method, path, query, body=b""):
        """Answers a control request below /storage; False when it is not ours."""
        try:
            if method == "GET" and path == "/storage/files":
                with self.lock:
                    files = [{k: f[k] for k in ("name", "start", "end", "size", "sensor", "trigger")}
                             for f in self.files]
                handler.reply(200, json.dumps(files) + "\n")
            elif method == "POST" and path == "/storage/files":
                self.add_files(json.loads(body.decode("utf-8") or "[]"), query.get("replace") == "1")
                handler.reply(200, "ok\n")
            elif method == "POST" and path == "/storage/card":
                wanted = query.get("state", "")
                if wanted not in ("mounted", "unmounted", "missing"):
                    handler.reply(400, "bad card state\n")
                    return True
                with self.lock:
                    self.card = wanted
                handler.reply(200, "ok\n")
            elif method == "POST" and path == "/storage/fail":
                action = query.get("action", "")
                with self.lock:
                    if "status" in query:
                        self.fails[action] = ("status", int(query["status"]))
                    elif "line" in query:
                        self.fails[action] = ("line", query["line"])
                    else:
                        self.fails.pop(action, None)
                handler.reply(200, "ok\n")
            elif method == "POST" and path == "/storage/download":
                mode = query.get("mode", "normal")
                if mode not in MODES:
                    handler.reply(400, "bad mode\n")
                    return True
                with self.lock:
                    self.modes[query.get("name", "")] = mode
                handler.reply(200, "ok\n")
            else:
                return False
        except (ValueError, StorageError) as e:
            handler.reply(400, "%s\n" % e)
        return True
