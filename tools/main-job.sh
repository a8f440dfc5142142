#!/usr/bin/env bash
# The main job: the built module under the test host against the simulated
# camera. fakecam serves one camera on loopback (HTTP API and real RTSP from
# GStreamer); corvane3-host loads the module, sends a configuration document
# naming that camera with stream 0 of input 0 turned on, shows what the module
# reports (documents, logs, live frame statistics) and closes it; then the
# camera's HTTP and RTSP request logs are printed. The camera opens its event
# stream and its continuous analytics stream (heartbeats only, as a camera
# sends between events); a few seconds in, fakecam pushes a motion start and,
# two seconds later, its end, and the host waits for both motion events.
# Usage: main-job.sh BUILD_DIR [SECONDS] [MEDIA_DIR]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-14}
media=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
cam_pid=""
push_pid=""
cleanup() {
  [ -n "$push_pid" ] && kill "$push_pid" 2>/dev/null || true
  [ -n "$cam_pid" ] && kill "$cam_pid" 2>/dev/null && wait "$cam_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$root/tools/fakecam/fakecam.py" \
  --scenario "$root/tools/fakecam/scenarios/live_camera.json" >"$work/fakecam.json" &
cam_pid=$!
for _ in $(seq 100); do [ -s "$work/fakecam.json" ] && break; sleep 0.1; done
http=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$work/fakecam.json")
control=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control"])' "$work/fakecam.json")

cat >"$work/devices.xml" <<XML
<Orvedo Delta="1"><Devices ID="4587520"><Device Number="1" Enabled="1" ipAddress="127.0.0.1" Port="$http" username="admin" password="secret" HttpConfig="1"><Video Inputs="1"><Input Number="0" Name="Live"/></Video><Codec><Encoder Number="0"><Channel Number="0" Enabled="1"/></Encoder></Codec></Device></Devices></Orvedo>
XML
cat >"$work/main.scenario" <<'SCRIPT'
wait announcement <Module Name="corvane3PI"
wait description <Devices ID="4587520"
config devices.xml
wait description within 10 <Device Number="1"
frames device:1,sub:0,stream:0 25 within 20
wait event within 15 <Device Number="1"><Video><Input Number="0" Motion="1"
wait event within 10 <Device Number="1"><Video><Input Number="0" Motion="0"
SCRIPT

# The motion: once the event stream is open and the video runs, start, then end.
/usr/bin/python3 - "$control" <<'PY' &
import sys, time, urllib.request
control = "http://127.0.0.1:%s" % sys.argv[1]
def call(method, path):
    request = urllib.request.Request(control + path, data=b"" if method == "POST" else None, method=method)
    return urllib.request.urlopen(request, timeout=5).read().decode()
deadline = time.time() + 30
while time.time() < deadline and "events 1" not in call("GET", "/events/clients"):
    time.sleep(0.2)
time.sleep(3)
call("POST", "/events/motion?state=start")
time.sleep(2)
call("POST", "/events/motion?state=end")
PY
push_pid=$!

media_args=()
[ -n "$media" ] && mkdir -p "$media" && media_args=(--media-dir "$(cd "$media" && pwd)")
echo "fakecam on 127.0.0.1:$http"
"$build/tools/corvane3-host/corvane3-host" --module "$build/libcorvane3PI.so" --workdir "$work" \
  --script "$work/main.scenario" --seconds "$seconds" --trace "$work/trace.jsonl" "${media_args[@]}"
echo
echo "camera request log (method, URL, authentication, status):"
/usr/bin/python3 - "$control" <<'PY'
import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/log" % sys.argv[1], timeout=5).read().decode(), end="")
print("RTSP requests:")
print(urllib.request.urlopen("http://127.0.0.1:%s/rtsp/log" % sys.argv[1], timeout=5).read().decode(), end="")
PY
