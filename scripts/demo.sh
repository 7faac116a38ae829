#!/usr/bin/env bash
# A first look at the service: builds it, starts the simulated host bridge
# (tavu-host-sim) and the service on free ports with a throw-away data folder,
# deploys the model onto the simulated pod that is online and draws the
# deployment on one line, as the service's event stream pushes it, until it
# ends. Then it prints the end state and the
# Pi Agent file, stops both programs and removes the folder.
#   scripts/demo.sh
#   scripts/demo.sh --restart       # kills the service halfway and starts it again
#   scripts/demo.sh --watch         # the model hangs after the success and is restarted
#   DEMO_SPEED=24 scripts/demo.sh   # the simulator's own pace, about two minutes
# DEMO_SPEED is the simulator's -speed (simulated seconds per real second).
# DEMO_BUILD_DIR=build takes both programs from that build folder instead of
# building the release binaries.
# Exits 0 when the deployment succeeded (with --watch: and the model answered
# again after its automatic restart), 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat >&2 <<'USAGE'
usage: scripts/demo.sh [--restart] [--watch]
  --restart  kill the service (SIGKILL) in the middle of the download and start it again
  --watch    after the success, let the model hang and follow the service's watch:
             healthy, unhealthy with its cause, the automatic restart, healthy again
environment: DEMO_SPEED (simulator -speed, default 100), DEMO_SIM_FLAGS,
             DEMO_SERVICE_FLAGS (extra flags, after the demo's own),
             DEMO_BUILD_DIR (take the programs from this build folder, no build)
USAGE
  exit 2
}
restart=0
watch=0
for arg in "$@"; do
  case $arg in
    --restart) restart=1 ;;
    --watch) watch=1 ;;
    *) usage ;;
  esac
done
"$root/scripts/setup.sh"
for tool in curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing; install it with: sudo apt-get install $tool" >&2
    exit 1
  fi
done
if [[ -n ${DEMO_BUILD_DIR:-} ]]; then
  bin=$(cd "$DEMO_BUILD_DIR" && pwd)
  for program in tavu52-brisk-nbx tools/host-sim/tavu-host-sim; do
    if [[ ! -x $bin/$program ]]; then
      echo "demo: $bin/$program is missing; build it or leave DEMO_BUILD_DIR unset" >&2
      exit 1
    fi
  done
else
  bin=$("$root/scripts/build_release.sh")
fi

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
sim_flags=()
service_flags=()
# --watch: the model stops answering (hangs) some seconds after it became
# healthy, once the service's watch, probing every watch_interval, has found
# it healthy; after heal_after without answers the service restarts it, and
# the restarted model answers (the simulator hangs only the first start).
watch_interval=2s
heal_after=10s
if ((watch)); then
  # The service shows each startup phase for 2.5 s at least, so it reports
  # the success up to about 14 s after the start began, however fast the
  # simulator's start (about 790 simulated seconds) went: the hang comes at
  # least 8 s after the model became healthy and about 6 s after the success.
  read -r hang_real hang_after < <(python3 -c '
import sys
speed = float(sys.argv[1])
if not speed > 0:
    sys.exit(1)
seconds = max(8, round(20 - 790 / speed))
print(seconds, max(1, round(seconds * speed)))
' "$speed" 2>/dev/null) || true
  [[ -n ${hang_after:-} ]] || die "DEMO_SPEED is not a positive number: $speed"
  sim_flags=(-service-fault "hang:$hang_after")
  service_flags=(-watch-interval "$watch_interval" -heal-after "$heal_after")
fi
# Extra flags for either program, for trying a fault: for example
# DEMO_SIM_FLAGS='-stall download:40' DEMO_SERVICE_FLAGS='-stall-limit 10s'.
# They come after the demo's own, so they may change those too.
read -ra extra_flags <<<"${DEMO_SIM_FLAGS:-}"
sim_flags+=("${extra_flags[@]}")
read -ra extra_flags <<<"${DEMO_SERVICE_FLAGS:-}"
service_flags+=("${extra_flags[@]}")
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

# Python both followers share: opens the deployment's event stream from the
# last event id in $work/last-event-id (exits 3 when it cannot be opened, 1
# when the service refuses it), and yields its events, keeping the id of
# each in that file (exits 3 when the stream ends).
stream_reader='
import http.client, os, sys, urllib.parse

def open_stream(work, url, user, deployment):
    parts = urllib.parse.urlsplit(url)
    headers = {"X-NB-User-ID": user}
    try:
        with open(os.path.join(work, "last-event-id")) as f:
            last_id = f.read().strip()
    except OSError:
        last_id = ""
    if last_id:
        headers["Last-Event-ID"] = last_id
    try:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        connection.request("GET", "/api/v1/deployments/events?id=" + deployment, headers=headers)
        answer = connection.getresponse()
    except OSError as err:
        print("demo: the event stream could not be opened: {}".format(err), file=sys.stderr)
        sys.exit(3)
    if answer.status == 404:
        print("demo: the deployment is gone", file=sys.stderr)
        sys.exit(1)
    if answer.status != 200:
        print("demo: the event stream answered {}: {}".format(answer.status,
                                                              answer.read().decode()),
              file=sys.stderr)
        sys.exit(1)
    return answer

def stream_events(answer, work):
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
        with open(os.path.join(work, "last-event-id"), "w") as f:
            f.write(event.get("id", ""))
        yield event
'

# Follows the deployment through the service's event stream (no polling) and
# draws each state it pushes on one line; with "terminal" as the first
# argument the line is cut to the terminal's width, so that a carriage return
# always goes back to its start. Keeps the latest record in $work/record and
# the last event id in $work/last-event-id, which a reconnect sends back.
# Exits 0 at a final status, 3 when the stream ends first (the service went
# away), 4 at the restart point when the second argument is "restart": the
# download under way at 20 % or more.
follow='
import json, os, sys, unicodedata

output, restart, work, url, user, deployment = sys.argv[1:7]
answer = open_stream(work, url, user, deployment)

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

for event in stream_events(answer, work):
    data = json.loads(event["data"])
    record = data[0] if event.get("event") == "snapshot" else data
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
  python3 -c "$stream_reader$follow" "$output" "$mode" "$work" "$service_url" "$user" "$id" || followed=$?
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
# --watch: follows the record through the event stream from where the
# deployment's follow left it (its last event id and record) and prints one
# line per change of its status, serviceHealth or message, with the seconds
# since the success. Keeps what it saw in $work/watch, so a reconnect goes on
# from there. Exits 0 once the record is healthy again after an automatic
# restart, 6 at once when the deployment did not succeed, 1 when the record
# ends otherwise (failed, stopped, canceled, deleted), 3 when the stream ends
# first, 5 after LIMIT seconds.
watch_follow='
import datetime, json, os, signal, sys, time

work, url, user, deployment, limit = sys.argv[1:6]
state_path = os.path.join(work, "watch")
try:
    with open(state_path) as f:
        state = json.load(f)
    first = None
except OSError:
    with open(os.path.join(work, "record")) as f:
        first = json.load(f)
    if first.get("status") != "succeeded":
        sys.exit(6)
    try:
        began = datetime.datetime.fromisoformat(first["finishedAt"]).timestamp()
    except (KeyError, TypeError, ValueError):
        began = time.time()
    state = {"began": began, "restarted": False, "last": None}

def give_up(*_):
    print("demo: the model was not healthy again after an automatic restart within {} s"
          .format(limit), file=sys.stderr)
    sys.exit(5)
signal.signal(signal.SIGALRM, give_up)
signal.alarm(max(1, int(state["began"] + float(limit) - time.time())))

answer = open_stream(work, url, user, deployment)

def show(record, at=None):
    status = record.get("status") or "-"
    health = record.get("serviceHealth") or "-"
    message = record.get("message") or ""
    seen = [status, health, message]
    if seen != state["last"]:
        at = time.time() if at is None else at
        print("{:7.1f} s  {:<10} {:<11} {}".format(at - state["began"], status, health, message),
              flush=True)
        state["last"] = seen
    if status != "succeeded":
        state["restarted"] = True
    with open(state_path, "w") as f:
        json.dump(state, f)
    if status in ("failed", "stopped", "canceled"):
        print("demo: the deployment ended {}: {}".format(status, record.get("error") or message),
              file=sys.stderr)
        sys.exit(1)
    if state["restarted"] and status == "succeeded" and health == "healthy":
        sys.exit(0)

if first:
    show(first, state["began"])  # the success; the stream goes on after it

for event in stream_events(answer, work):
    if event.get("event") == "deleted":
        print("demo: the deployment was deleted", file=sys.stderr)
        sys.exit(1)
    data = json.loads(event["data"])
    record = data[0] if event.get("event") == "snapshot" and data else data
    if event.get("event") in ("snapshot", "record") and record:
        show(record)
'

watch_model() {
  local watched watch_limit
  echo "demo: watching the model: it hangs ${hang_real} s after it became healthy" \
    "(-service-fault hang:$hang_after); the service probes it every $watch_interval" \
    "and restarts it after $heal_after without an answer"
  echo "   time    status     health      message"
  # A generous bound: the hang, two failed probes, the wait before the
  # restart and the restarted model's start, about 800 simulated seconds.
  watch_limit=$(python3 -c 'import sys; print(int(90 + 1600 / float(sys.argv[1])))' "$speed")
  while true; do
    watched=0
    python3 -c "$stream_reader$watch_follow" "$work" "$service_url" "$user" "$id" "$watch_limit" || watched=$?
    case $watched in
      0) break ;;
      3)
        if ! kill -0 "$service_pid" 2>/dev/null; then
          die "the service stopped"
        fi
        sleep 0.5  # the stream broke: follow it again from the last event
        ;;
      6) return 0 ;;  # nothing to watch: the deployment did not succeed
      *) die "the watch of the model did not end healthy" ;;
    esac
  done
  echo "demo: the service found the model hung, restarted it, and it answers again"
}
# Straight after the deployment: the model hangs a few seconds after its
# success, and the end state can wait.
if ((watch)); then
  watch_model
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
