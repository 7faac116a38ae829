#!/usr/bin/env bash
# Load test of the service's two backend-free endpoints, health and the
# descriptor, next to a static nginx that serves the very same bytes, in the
# same run on the same machine. The nginx numbers are the yardstick: the
# ratios tell how far the service's HTTP front is from a static file server.
#
#   bench/http_front.sh [path-to-binary]
#
# The binary defaults to build/tavu52-brisk-nbx under the repository root.
# Knobs (environment):
#   DURATION     length of each wrk run           (default 10s)
#   CONNECTIONS  concurrent keep-alive connections (default 20)
#   THREADS      wrk threads                       (default 2)
#   WARMUP       untimed wrk run before each measured one, 0 to skip (default 2s)
#   NGINX        nginx executable                  (default: nginx on PATH, else /usr/sbin/nginx)
#
# Needs curl, wrk and nginx (Debian: apt-get install -y nginx-light wrk).
# Everything listens on 127.0.0.1 and lives in a temp dir removed on exit.
# The script measures and reports; it never judges timings. Problems that
# make the numbers meaningless (bodies differ, non-2xx answers, socket
# errors) are printed as warnings but do not change the exit status.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${1:-$root/build/tavu52-brisk-nbx}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-20}
THREADS=${THREADS:-2}
WARMUP=${WARMUP:-2s}

die() {
  echo "http_front: $*" >&2
  exit 1
}

if [[ -z "${NGINX:-}" ]]; then
  NGINX=$(command -v nginx || true)
  [[ -n "$NGINX" ]] || NGINX=/usr/sbin/nginx
fi
[[ -x "$NGINX" ]] || die "nginx not found (apt-get install -y nginx-light)"
command -v wrk >/dev/null || die "wrk not found (apt-get install -y wrk)"
command -v curl >/dev/null || die "curl not found"
[[ -x "$binary" ]] || die "service binary not found or not executable: $binary"

work=$(mktemp -d "${TMPDIR:-/tmp}/http_front.XXXXXX")
service_pid=""
nginx_pid=""
wrk_pid=""

stop_process() {
  local pid=$1 i
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$wrk_pid"
  stop_process "$service_pid"
  stop_process "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_in_use() {
  if command -v ss >/dev/null; then
    [[ -n "$(ss -Hltn "sport = :$1")" ]]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

# A random port that nothing listens on, kept below the usual ephemeral
# range so it cannot clash with the local ends of wrk's own connections.
free_port() {
  local exclude=${1:-} port tries
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 12000))
    [[ "$port" == "$exclude" ]] && continue
    if ! port_in_use "$port"; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found"
}

# Polls url until it answers 2xx; gives up when pid exits or after ~10 s.
wait_ready() {
  local name=$1 pid=$2 url=$3 log=$4 i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "http_front: $name exited during startup; its log:" >&2
      cat "$log" >&2 || true
      exit 1
    fi
    if curl -fsS -o /dev/null --max-time 1 "$url" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "http_front: $name did not answer $url within 10 s; its log:" >&2
  cat "$log" >&2 || true
  exit 1
}

# --- the service -----------------------------------------------------------
service_port=$(free_port)
mkdir -p "$work/data"
"$binary" -port "$service_port" -data-dir "$work/data" >"$work/service.log" 2>&1 &
service_pid=$!
service_base=http://127.0.0.1:$service_port
wait_ready service "$service_pid" "$service_base/api/v1/health" "$work/service.log"

# --- nginx with the service's bodies as static files -----------------------
# The web root mirrors the service's paths, so both servers are hit with the
# same request line. The temp dir is opened up because nginx workers drop
# root privileges when the master runs as root.
chmod 755 "$work"
www=$work/www
mkdir -p "$www/api/v1"
for endpoint in health descriptor; do
  curl -fsS --max-time 5 -o "$www/api/v1/$endpoint" "$service_base/api/v1/$endpoint" ||
    die "could not fetch /api/v1/$endpoint from the service"
done
chmod -R a+rX "$www"

nginx_port=$(free_port "$service_port")
mkdir -p "$work/nginx"
# worker_processes auto: the service runs a thread per connection and so uses
# every core; nginx gets one worker per core to be on equal footing.
# Headers are brought close to the service's (content type with charset, the
# same cache and CORS headers, no ETag) so both put about the same number of
# bytes on the wire. Keep-alive connections are never recycled, like the
# service's, and open files are cached, which is how a static server would be
# run in earnest.
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  server_tokens off;
  types {}
  default_type application/json;
  charset utf-8;
  charset_types application/json;
  etag off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  open_file_cache max=16 inactive=600s;
  open_file_cache_valid 600s;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
    add_header Cache-Control "no-store" always;
    add_header Access-Control-Allow-Origin "*" always;
    add_header Access-Control-Allow-Headers "Content-Type, X-NB-User-ID" always;
    add_header Access-Control-Allow-Methods "GET, POST, PATCH, DELETE, OPTIONS" always;
  }
}
EOF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  -g 'daemon off;' >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
nginx_base=http://127.0.0.1:$nginx_port
wait_ready nginx "$nginx_pid" "$nginx_base/api/v1/health" "$work/nginx/error.log"
nginx_workers=$(pgrep -c -P "$nginx_pid" || true)

# --- sanity: both servers hand out the same bytes -------------------------
warnings=()
for endpoint in health descriptor; do
  curl -fsS --max-time 5 -o "$work/service.$endpoint" "$service_base/api/v1/$endpoint"
  curl -fsS --max-time 5 -o "$work/nginx.$endpoint" "$nginx_base/api/v1/$endpoint"
  if ! cmp -s "$work/service.$endpoint" "$work/nginx.$endpoint"; then
    warnings+=("/api/v1/$endpoint: service and nginx bodies differ")
  fi
done

# --- load ------------------------------------------------------------------
# Converts a wrk duration (e.g. 607.00us, 1.23ms, 2.01s, 1.50m) to ms.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (match(v, /[a-z]+$/)) { n = substr(v, 1, RSTART - 1); u = substr(v, RSTART) }
    else { n = v; u = "s" }
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : (u == "h") ? 3600000 : -1
    if (f < 0) exit 1
    printf "%.3f", n * f
  }'
}

# wrk runs as a background job that the script waits for, so an interrupt
# is acted on at once instead of after the run has finished.
run_wrk() {
  local out=$1 status=0
  shift
  wrk "$@" >"$out" 2>&1 &
  wrk_pid=$!
  wait "$wrk_pid" || status=$?
  wrk_pid=""
  return "$status"
}

declare -A rps p99
for endpoint in health descriptor; do
  for server in service nginx; do
    if [[ "$server" == service ]]; then base=$service_base; else base=$nginx_base; fi
    url=$base/api/v1/$endpoint
    out=$work/wrk.$endpoint.$server.txt
    # The warm-up takes first-touch costs (page faults, lazily built state,
    # TCP slow start) out of the measured run; its result is thrown away.
    if [[ "$WARMUP" != 0 && "$WARMUP" != 0s ]]; then
      run_wrk /dev/null "-t$THREADS" "-c$CONNECTIONS" "-d$WARMUP" "$url" || true
    fi
    echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency $url" >&2
    run_wrk "$out" "-t$THREADS" "-c$CONNECTIONS" "-d$DURATION" --latency "$url" ||
      { cat "$out" >&2; die "wrk failed against $server"; }
    value=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    latency=$(awk '$1 == "99%" { print $2; exit }' "$out")
    [[ -n "$value" && -n "$latency" ]] || { cat "$out" >&2; die "could not parse wrk output"; }
    rps[$endpoint.$server]=$value
    p99[$endpoint.$server]=$(to_ms "$latency") || die "unknown latency unit in '$latency'"
    if grep -q '^ *Non-2xx or 3xx responses:' "$out"; then
      warnings+=("$endpoint @ $server: $(grep '^ *Non-2xx or 3xx responses:' "$out" | sed 's/^ *//')")
    fi
    if grep -q '^ *Socket errors:' "$out"; then
      warnings+=("$endpoint @ $server: $(grep '^ *Socket errors:' "$out" | sed 's/^ *//')")
    fi
  done
done

service_hwm=$(awk '/^VmHWM:/ { print $2, $3 }' "/proc/$service_pid/status")
nginx_hwm_kb=0
mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid" || true)
for pid in "${nginx_pids[@]}"; do
  kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  nginx_hwm_kb=$((nginx_hwm_kb + ${kb:-0}))
done

# --- report ----------------------------------------------------------------
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

echo
echo "HTTP front vs static nginx on 127.0.0.1 ($(nproc) cores)"
echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run (after $WARMUP warm-up), keep-alive"
echo "nginx: worker_processes auto ($nginx_workers workers), static files, same bodies and comparable headers"
echo "service: one thread per connection"
echo
printf '%-11s %-8s %12s %10s\n' endpoint server "req/s" "p99 ms"
printf '%-11s %-8s %12s %10s\n' ----------- -------- ------------ ----------
for endpoint in health descriptor; do
  for server in service nginx; do
    printf '%-11s %-8s %12.0f %10.3f\n' "$endpoint" "$server" \
      "${rps[$endpoint.$server]}" "${p99[$endpoint.$server]}"
  done
done
echo
echo "ratios service/nginx (req/s: above 1 = service faster; p99: below 1 = service's tail shorter)"
printf '%-11s %8s %8s\n' endpoint "req/s" "p99"
printf '%-11s %8s %8s\n' ----------- -------- --------
for endpoint in health descriptor; do
  printf '%-11s %8s %8s\n' "$endpoint" \
    "$(ratio "${rps[$endpoint.service]}" "${rps[$endpoint.nginx]}")" \
    "$(ratio "${p99[$endpoint.service]}" "${p99[$endpoint.nginx]}")"
done
echo
echo "service peak RSS (VmHWM): $service_hwm"
echo "nginx peak RSS (VmHWM, master + workers summed): $nginx_hwm_kb kB"

if ((${#warnings[@]} > 0)); then
  {
    echo
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
    echo "!!! WARNING: the numbers above are not a clean comparison"
    for w in "${warnings[@]}"; do
      echo "!!!   $w"
    done
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  } >&2
fi
