"""The camera's analytics side of fakecam.

With an "analytics" section in the scenario, fakecam answers the analytics and
alarm read of Kalo/element.cgi, the updates that turn on the image alarms and
an engine's alerts in the event metadata stream, and the rule documents of
Kalo/analytics.cgi; through the control port a test pushes object, face and
image alarm documents onto the event stream (this needs the "events" side):

  "analytics": {
    "enabled": true,            Analytics.Enabled
    "count": null,              Analytics.Engine.Count as answered (default:
                                the number of engines; any text)
    "outoffocus": {"enabled": "1", "status": "0"},   OutOfFocus.Enabled/Status
    "tamper": {"enabled": "0"},                      (either left out: no keys)
    "padding": 0,               bytes of filler lines ("Analytics.Padding.<n>=...")
                                put in front of the Analytics group (a reply
                                far larger than a camera's)
    "engines": [
      {"id": 2, "name": "ObjectTrackingEngineV2",    Analytics.Engine.<id>.*
       "rules": [{"id": 1, "name": "Lobby", "type": "crowdformation",
                  "enabled": true, "classes": ["person"]}],
       "document": "text",      the rule document answered as it is
       "status": 500,           the rule document refused with this status
       "alerts": "1"}           the value the alerts update answers
    ]
  }

An engine's rule document (analytics.cgi?action=Read&EngineID=<id>&RuleID=*)
holds one element per rule, ObjectTrackingRuleV1 for an
"ObjectTrackingEngineV1" engine and ObjectTrackingRuleV2 otherwise, each
with its id and a Data child holding the escaped inner document
<rule name=".." type=".."><parameter name="objectClass">..</parameter></rule>
(parameters only in version 2).

Control port:
  POST /analytics/object?engine=E&rule=R[&type=Crowd][&state=Open][&id=7]
                        [&label=person][&box=X0,Y0,X1,Y1]
                        an ObjectAlert of engine E's rule R with one object
                        (view port 0,0-1,1)
  POST /analytics/face?engine=E&rule=K[&faces=N][&tracked=1][&end=1]
                        a FaceAlarm (FaceAlarmEnd with end=1) of rule kind K
                        with N faces (tracked: with Tracking ids 1..N)
  POST /analytics/image?alarm=outoffocus|outoffocusend|tamper
  POST /analytics/config       body: a new analytics section (JSON)
  GET  /analytics/state        JSON: the alerts and alarms turned on, the
                               rule documents served (engine ids in order)
"""

import json
import threading
import time
from xml.sax.saxutils import escape, quoteattr

READ_GROUPS = ("Analytics", "Alarm")


class AnalyticsError(Exception):
    pass


def check_config(config):
    if not isinstance(config, dict):
        raise AnalyticsError("the analytics section must be an object")
    engines = config.get("engines", [])
    if not isinstance(engines, list):
        raise AnalyticsError("analytics engines must be a list")
    for engine in engines:
        if not isinstance(engine, dict) or "id" not in engine or "name" not in engine:
            raise AnalyticsError("every analytics engine needs an id and a name")
    return config


class AnalyticsSide:
    def __init__(self, config, state):
        self.state = state
        self.lock = threading.Lock()
        self.config = check_config(config)
        self.alerts = []       # keys of the alerts and alarm updates, in order
        self.documents = []    # engine ids whose rule document was served

    # -- camera requests --------------------------------------------------
    def handle(self, handler, path, query, url, scheme):
        """True when the request was answered here."""
        if path == "/Kalo/analytics.cgi" and query.get("action") == "Read":
            self.rule_document(handler, query.get("EngineID", ""), url, scheme)
            return True
        if path != "/Kalo/element.cgi":
            return False
        action = query.get("action")
        if action == "read" and self.is_analytics_read(handler.path):
            body = self.configuration()
            self.state.record(handler.command, url, scheme, "200")
            handler.send_text(200, body)
            return True
        if action == "update":
            keys = [k for k in query if k != "action"]
            if keys and all(self.alert_key(k) for k in keys):
                body = "".join("%s=%s\r\n" % (k, self.alert_answer(k, query[k])) for k in keys)
                with self.lock:
                    self.alerts.extend(keys)
                self.state.record(handler.command, url, scheme, "200")
                handler.send_text(200, body)
                return True
        return False

    @staticmethod
    def is_analytics_read(raw_path):
        # The read names both groups (the query dict keeps only the last).
        groups = [p.split("=", 1)[1] for p in raw_path.partition("?")[2].split("&") if p.startswith("group=")]
        return len(groups) == 2 and groups[0] == "Analytics" and groups[1].split(".")[0] == "Alarm"

    @staticmethod
    def alert_key(key):
        parts = key.split(".")
        if key.startswith("Stream.Metadata.") and key.endswith(".Alarms"):
            return True
        return len(parts) == 6 and key.startswith("Stream.Metadata.") and parts[3] == "AnalyticsEngine" \
            and parts[5] == "Alerts"

    def engine(self, engine_id):
        with self.lock:
            for engine in self.config.get("engines", []):
                if str(engine.get("id")) == str(engine_id):
                    return engine
        return None

    def alert_answer(self, key, value):
        parts = key.split(".")
        if len(parts) == 6:
            engine = self.engine(parts[4])
            if engine is not None and "alerts" in engine:
                return str(engine["alerts"])
        return value

    def configuration(self):
        with self.lock:
            config = self.config
        lines = []
        for alarm, prefix in (("outoffocus", "OutOfFocus"), ("tamper", "Tamper")):
            settings = config.get(alarm)
            if isinstance(settings, dict):
                if "enabled" in settings:
                    lines.append("%s.Enabled=%s" % (prefix, settings["enabled"]))
                if "status" in settings:
                    lines.append("%s.Status=%s" % (prefix, settings["status"]))
        padding = int(config.get("padding", 0))
        filler = 0
        while padding > 0:
            line = "Analytics.Padding.%d=%s" % (filler, "0123456789abcdef" * 4)
            lines.append(line)
            padding -= len(line) + 2
            filler += 1
        enabled = config.get("enabled", True)
        lines.append("Analytics.Enabled=%s" % ("1" if enabled is True else ("0" if enabled is False else enabled)))
        engines = config.get("engines", [])
        count = config.get("count")
        lines.append("Analytics.Engine.Count=%s" % (len(engines) if count is None else count))
        for engine in engines:
            prefix = "Analytics.Engine.%s" % engine["id"]
            lines.append("%s.Enabled=%s" % (prefix, engine.get("enabled", "1")))
            lines.append("%s.Name=%s" % (prefix, engine["name"]))
            lines.append("%s.Action=%s" % (prefix, engine.get("action", 1)))
            rules = engine.get("rules", [])
            lines.append("%s.Rule.Count=%s" % (prefix, engine.get("rule_count", max([r["id"] for r in rules] or [0]))))
            for rule in rules:
                key = "%s.Rule.%s" % (prefix, rule["id"])
                lines.append("%s.Enabled=%s" % (key, "1" if rule.get("enabled", True) else "0"))
                lines.append("%s.Name=%s" % (key, rule.get("name", "")))
        return "".join(line + "\r\n" for line in lines)

    def rule_document(self, handler, engine_id, url, scheme):
        engine = self.engine(engine_id)
        with self.lock:
            self.documents.append(engine_id)
        if engine is None:
            self.state.record(handler.command, url, scheme, "404")
            handler.send_text(404, "Error [404] no engine %s\r\n" % engine_id)
            return
        status = int(engine.get("status", 200))
        if status != 200:
            self.state.record(handler.command, url, scheme, str(status))
            handler.send_text(status, "Error [%d]\r\n" % status)
            return
        body = engine.get("document")
        if body is None:
            body = self.build_document(engine)
        self.state.record(handler.command, url, scheme, "200")
        handler.send_text(200, body, {"Content-Type": "text/xml"})

    @staticmethod
    def build_document(engine):
        version = 1 if engine["name"] == "ObjectTrackingEngineV1" else 2
        element = "ObjectTrackingRuleV%d" % version
        parts = ['<?xml version="1.0" encoding="UTF-8"?>', "<Rules>"]
        for rule in engine.get("rules", []):
            parameters = ""
            if version == 2:
                parameters = "".join('<parameter name="objectClass">%s</parameter>' % escape(c)
                                     for c in rule.get("classes", []))
            inner = "<rule name=%s type=%s>%s</rule>" % (quoteattr(rule.get("name", "")),
                                                         quoteattr(rule.get("type", "foreground")), parameters)
            parts.append('<%s id="%s"><Data>%s</Data></%s>' % (element, rule["id"],
                                                               escape(inner, {'"': "&quot;"}), element))
        parts.append("</Rules>")
        return "".join(parts)

    # -- control port -----------------------------------------------------
    def control(self, handler, method, path, query, body):
        """True when the control request was answered here."""
        if method == "GET" and path == "/analytics/state":
            with self.lock:
                doc = {"alerts": self.alerts, "documents": self.documents}
            handler.reply(200, json.dumps(doc) + "\n")
            return True
        if method != "POST":
            return False
        if path == "/analytics/config":
            try:
                config = check_config(json.loads(body.decode("utf-8")))
            except (ValueError, AnalyticsError) as e:
                handler.reply(400, "bad analytics section: %s\n" % e)
                return True
            with self.lock:
                self.config = config
            handler.reply(200, "ok\n")
            return True
        builders = {"/analytics/object": self.object_alert, "/analytics/face": self.face_alarm,
                    "/analytics/image": self.image_alarm}
        if path not in builders:
            return False
        events = self.state.events
        if events is None or events.form == "alarm":
            handler.reply(400, "analytics documents need the events side in the xml or frames form\n")
            return True
        inner = builders[path](query)
        if inner is None:
            handler.reply(400, "bad analytics document request\n")
            return True
        handler.reply(200, "%d\n" % events.send("events", events.document(inner)))
        return True

    @staticmethod
    def frame_time():
        return "%.3f" % time.time()

    def object_alert(self, query):
        engine = query.get("engine", "2")
        box = query.get("box", "0.1,0.2,0.3,0.4").split(",")
        if len(box) != 4:
            return None
        rule = '<Rule Id=%s' % quoteattr(query.get("rule", "1"))
        if "type" in query:
            rule += " Type=%s" % quoteattr(query["type"])
        rule += "/>"
        state = '<State Value=%s/>' % quoteattr(query["state"]) if "state" in query else ""
        return ('<MetadataDescription><Engine Id=%s/><InputStream><ViewPort X0="0" Y0="0" X1="1" Y1="1"/>'
                '</InputStream></MetadataDescription><ObjectAlert><Frame Time="%s"/>%s%s<Objects><Object>'
                '<Classification Label=%s Confidence="0.9"/><Tracking Id=%s/>'
                '<BoundingBox X0=%s Y0=%s X1=%s Y1=%s/></Object></Objects></ObjectAlert>'
                % (quoteattr(engine), self.frame_time(), state, rule, quoteattr(query.get("label", "person")),
                   quoteattr(query.get("id", "7")), quoteattr(box[0]), quoteattr(box[1]), quoteattr(box[2]),
                   quoteattr(box[3])))

    def face_alarm(self, query):
        try:
            count = int(query.get("faces", "1"))
        except ValueError:
            return None
        tracked = query.get("tracked") == "1"
        faces = ""
        for n in range(1, count + 1):
            tracking = '<Tracking Id="%d"/>' % n if tracked else ""
            faces += '<Face>%s<BoundingBox X0="%d" Y0="10" X1="%d" Y1="30"/></Face>' % (tracking, 10 * n, 10 * n + 20)
        name = "FaceAlarmEnd" if query.get("end") == "1" else "FaceAlarm"
        return ('<Analytics><%s><Engine Id=%s/><Rule Id=%s/><Frame Time="%s"/><Faces>%s</Faces>'
                '<InputStreamProperties><ViewPort X0="0" Y0="0" X1="100" Y1="100"/></InputStreamProperties>'
                '</%s></Analytics>' % (name, quoteattr(query.get("engine", "3")), quoteattr(query.get("rule", "1")),
                                       self.frame_time(), faces, name))

    @staticmethod
    def image_alarm(query):
        names = {"outoffocus": "OutOfFocus", "outoffocusend": "OutOfFocusEnd", "tamper": "Tamper"}
        alarm = names.get(query.get("alarm", ""))
        return "<Alarms><%s/></Alarms>" % alarm if alarm else None
