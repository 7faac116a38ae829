#!/usr/bin/env bash
# A first look at the service: builds it, starts the simulated host bridge
# (tavu-host-sim) and the service on free ports with a throw-away data folder,
# deploys the model onto the simulated pod that is online and draws the
# deployment on one line, as the service's event stream pushes it, until it
# ends. Then it prints the end state and the
# Pi Agent file, stops both programs and removes the folder.
#   scripts/demo.sh
#   scripts/demo.sh --restart       # kills the service halfway and starts it again
#   DEMO_SPEED=24 scripts/demo.sh   # the simulator's own pace, about two minutes
# DEMO_SPEED is the simulator's -speed (simulated seconds per real second).
# Exits 0 when the deployment succeeded, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
restart=0
case ${1:-} in
  "") ;;
  --restart) restart=1 ;;
  *)
    echo "usage: scripts/demo.sh [--restart]" >&2
    exit 2
    ;;
esac
"$root/scripts/setup.sh"
for tool in curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing; install it with: sudo apt-get install $tool" >&2
    exit 1
  fi
done
bin=$("$root/scripts/build_release.sh")

# 100 takes about a minute for the whole deployment and still shows the
# 137 GB download moving for about 14 s.
speed=${DEMO_SPEED:-100}
user=demo
export PYTHONIOENCODING=utf-8

work=$(mktemp -d "${TMPDIR:-/tmp}/tavu-demo.XXXXXX")
sim_pid=
service_pid=
drawing=0  # a progress line is on the terminal without its line feed

# Ends a child: SIGTERM (the service then cancels its runs and writes its
# records), SIGKILL after five seconds.
stop_child() {
  local pid=$1
  if [[ -z $pid ]] || ! kill "$pid" 2>/dev/null; then
    return 0
  fi
  for _ in {1..50}; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  if ((drawing)); then
    printf '\n'
  fi
  stop_child "$service_pid"
  stop_child "$sim_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Prints the last lines of both programs' output, for a failure report.
show_logs() {
  local name
  for name in sim service; do
    if [[ -s $work/$name.log ]]; then
      echo "--- last lines of the $name output:" >&2
      tail -n 15 "$work/$name.log" >&2
    fi
  done
}

die() {
  if ((drawing)); then
    printf '\n'
    drawing=0
  fi
  echo "demo: $*" >&2
  show_logs
  exit 1
}

# The error text of the answer in $work/body, or the body itself.
answer_error() {
  python3 -c '
import json, sys
text = sys.stdin.read()
try:
    body = json.loads(text)
except ValueError:
    body = None
print(body["error"] if isinstance(body, dict) and "error" in body else text.strip() or "(empty body)")
' <"$work/body"
}

# Calls the service as the demo user: call METHOD PATH [curl arguments...].
# The answer's body goes to $work/body, its status to stdout ("000" when the
# service could not be reached).
call() {
  local method=$1 path=$2 code
  shift 2
  code=$(curl -sS --noproxy '*' --max-time 60 -o "$work/body" -w '%{http_code}' -X "$method" \
    -H "X-NB-User-ID: $user" "$@" "$service_url$path" 2>"$work/curl.err") || code=000
  echo "$code"
}

# Waits until URL answers 200 while the child PID lives.
wait_ready() {
  local name=$1 pid=$2 url=$3
  for _ in {1..300}; do
    if ! kill -0 "$pid" 2>/dev/null; then
      die "the $name exited during start-up"
    fi
    if curl -fsS --noproxy '*' --max-time 2 -o /dev/null "$url" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  die "the $name did not answer $url within 30 s"
}

# Two free ports on the loopback address: the simulator's and the service's.
ports=$(python3 -c '
import socket
probes = [socket.socket() for _ in range(2)]
for probe in probes:
    probe.bind(("127.0.0.1", 0))
print(*(probe.getsockname()[1] for probe in probes))
for probe in probes:
    probe.close()
')
read -r sim_port service_port <<<"$ports"
sim_url=http://127.0.0.1:$sim_port
service_url=http://127.0.0.1:$service_port
mkdir "$work/data"

echo "demo: simulated host bridge on $sim_url (-speed $speed), service on $service_url"
# Extra flags for either program, for trying a fault: for example
# DEMO_SIM_FLAGS='-stall download:40' DEMO_SERVICE_FLAGS='-stall-limit 10s'.
read -ra sim_flags <<<"${DEMO_SIM_FLAGS:-}"
read -ra service_flags <<<"${DEMO_SERVICE_FLAGS:-}"
"$bin/tools/host-sim/tavu-host-sim" -host 127.0.0.1 -port "$sim_port" -speed "$speed" \
  "${sim_flags[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_ready "simulated host bridge" "$sim_pid" "$sim_url/model-host/v1/capabilities"

start_service() {
  "$bin/tavu52-brisk-nbx" -port "$service_port" -backend-url "$sim_url" \
    -data-dir "$work/data" "${service_flags[@]}" >>"$work/service.log" 2>&1 &
  service_pid=$!
  wait_ready service "$service_pid" "$service_url/api/v1/health"
}
start_service

# The user's pods; the deployment goes to the first one that is online.
code=$(call GET /api/v1/devices)
[[ $code == 200 ]] || die "listing the pods answered $code: $(answer_error)"
pod=$(python3 -c '
import json, sys
for device in json.load(sys.stdin):
    if device.get("online"):
        print(device["serialNumber"], device.get("name") or device["serialNumber"], sep="\t")
        break
' <"$work/body")
[[ -n $pod ]] || die "no pod is online"
serial=${pod%%$'\t'*}
pod_name=${pod#*$'\t'}

request=$(python3 -c 'import json, sys; print(json.dumps({"serialNumber": sys.argv[1], "mode": "single-stream"}))' "$serial")
code=$(call POST /api/v1/deployments -H 'Content-Type: application/json' --data-binary "$request")
[[ $code == 202 ]] || die "creating the deployment answered $code: $(answer_error)"
id=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])' <"$work/body")
echo "demo: deploying onto $pod_name ($serial), deployment $id"

# Follows the deployment through the service's event stream (no polling) and
# draws each state it pushes on one line; with "terminal" as the first
# argument the line is cut to the terminal's width, so that a carriage return
# always goes back to its start. Keeps the latest record in $work/record and
# the last event id in $work/last-event-id, which a reconnect sends back.
# Exits 0 at a final status, 3 when the stream ends first (the service went
# away), 4 at the restart point when the second argument is "restart": the
# download under way at 20 % or more.
follow='
import http.client, json, os, sys, unicodedata, urllib.parse

output, restart, work, url, user, deployment = sys.argv[1:7]
parts = urllib.parse.urlsplit(url)
headers = {"X-NB-User-ID": user}
try:
    with open(os.path.join(work, "last-event-id")) as f:
        headers["Last-Event-ID"] = f.read().strip()
except OSError:
    pass
try:
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    connection.request("GET", "/api/v1/deployments/events?id=" + deployment, headers=headers)
    answer = connection.getresponse()
except OSError as err:
    print("demo: the event stream could not be opened: {}".format(err), file=sys.stderr)
    sys.exit(3)
if answer.status != 200:
    print("demo: the event stream answered {}: {}".format(answer.status, answer.read().decode()),
          file=sys.stderr)
    sys.exit(1)

def columns():
    try:
        return os.get_terminal_size(sys.stderr.fileno()).columns
    except OSError:
        pass
    try:
        with open("/dev/tty") as tty:
            return os.get_terminal_size(tty.fileno()).columns
    except OSError:
        return 80

def draw(record, last=[None]):
    progress = max(0, min(100, int(record.get("progress") or 0)))
    width = 24
    filled = progress * width // 100
    parts = ["[{}{}] {:3d}%".format("#" * filled, "-" * (width - filled), progress)]
    # The figures come before the texts, so a narrow terminal cuts the texts.
    current = record.get("currentBytes") or 0
    total = record.get("totalBytes") or 0
    if current > 0 and total > 0:
        parts.append("{:.1f}/{:.1f} GB".format(current / 1e9, total / 1e9))
        speed = record.get("speedBytesPerSecond") or 0
        if speed > 0:
            parts.append("{:.0f} MB/s".format(speed / 1e6))
        eta = record.get("etaSeconds") or 0
        if eta > 0:
            parts.append("ETA {} s".format(eta))
    parts += [record.get("stage", ""), record.get("message", "")]
    line = "  ".join(part for part in parts if part)
    if output == "terminal":
        room = columns() - 1
        kept, used = [], 0
        for char in line:
            wide = 2 if unicodedata.east_asian_width(char) in "WF" else 1
            if used + wide > room:
                break
            kept.append(char)
            used += wide
        sys.stdout.write("\r" + "".join(kept) + "\033[K")
    elif line != last[0]:
        sys.stdout.write(line + "\n")
    last[0] = line
    sys.stdout.flush()

fields = {}
while True:
    try:
        raw = answer.readline()
    except OSError:
        raw = b""
    if not raw:
        sys.exit(3)
    text = raw.decode("utf-8").rstrip("\n")
    if text:
        if not text.startswith(":"):
            name, _, value = text.partition(": ")
            fields[name] = value
        continue
    event, fields = fields, {}
    if "data" not in event:
        continue
    data = json.loads(event["data"])
    record = data[0] if event.get("event") == "snapshot" else data
    with open(os.path.join(work, "last-event-id"), "w") as f:
        f.write(event.get("id", ""))
    if event.get("event") not in ("snapshot", "record") or not record:
        continue
    with open(os.path.join(work, "record"), "w") as f:
        json.dump(record, f, ensure_ascii=False)
    draw(record)
    if record.get("status") in ("succeeded", "failed", "canceled"):
        sys.exit(0)
    if (restart == "restart" and record.get("stage") == "downloading"
            and (record.get("progress") or 0) >= 20):
        sys.exit(4)
'
if [[ -t 1 ]]; then
  output=terminal
  drawing=1
else
  output=plain
fi

while true; do
  mode=once
  if ((restart)); then
    mode=restart
  fi
  followed=0
  python3 -c "$follow" "$output" "$mode" "$work" "$service_url" "$user" "$id" || followed=$?
  case $followed in
    0) break ;;
    4)
      restart=0
      if [[ $output == terminal ]]; then
        printf '\n'
      fi
      echo "demo: killing the service in the middle of the download (SIGKILL) and starting it again"
      kill -KILL "$service_pid"
      wait "$service_pid" 2>/dev/null || true
      start_service
      echo "demo: the service is back; the deployment goes on where it was"
      ;;
    3)
      if ! kill -0 "$service_pid" 2>/dev/null; then
        die "the service stopped"
      fi
      sleep 0.5  # the stream broke: follow it again from the last event
      ;;
    *) die "following the deployment failed" ;;
  esac
done
if ((drawing)); then
  printf '\n'
  drawing=0
fi
status=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["status"])' <"$work/record")

echo
python3 -c '
import json, sys
record = json.load(sys.stdin)
rows = [("status", record.get("status")), ("stage", record.get("stage")),
        ("message", record.get("message")), ("error", record.get("error")),
        ("API URL", record.get("apiUrl")),
        ("elapsed", "{:.1f} s".format(record.get("elapsedSeconds") or 0))]
for label, value in rows:
    if value:
        print("{:<9} {}".format(label + ":", value))
' <"$work/record"

echo
code=$(call GET "/api/v1/deployments/$id/pi-agent-config")
if [[ $code == 200 ]]; then
  python3 -c '
import json, sys
answer = json.load(sys.stdin)
print("Pi Agent file ({}):".format(answer["path"]))
print(json.dumps(answer["config"], indent=2, sort_keys=True, ensure_ascii=False))
' <"$work/body"
else
  echo "No Pi Agent file ($code): $(answer_error)"
fi

if [[ $status != succeeded ]]; then
  exit 1
fi
