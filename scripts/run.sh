#!/usr/bin/env bash
# Builds the service and runs it in the foreground. Flags are passed on, e.g.
#   scripts/run.sh -port 9090
# Without HALDOR_BACKEND_URL the simulated host bridge (tavu-host-sim) is
# started beside it on port 40794 (SIM_PORT) and the service talks to it;
# simulator flags go in SIM_FLAGS, e.g. SIM_FLAGS="-speed 100 -fail-start".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
bin=$("$root/scripts/build_release.sh")
export NBR_AGENT_DATA_DIR=${NBR_AGENT_DATA_DIR:-$root/var}

if [[ -z "${HALDOR_BACKEND_URL:-}" ]]; then
  sim_port=${SIM_PORT:-40794}
  # shellcheck disable=SC2086 # SIM_FLAGS is a list of flags
  "$bin/tools/host-sim/tavu-host-sim" -port "$sim_port" ${SIM_FLAGS:-} &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
  export HALDOR_BACKEND_URL="http://127.0.0.1:$sim_port"
  echo "run: no HALDOR_BACKEND_URL given; using the simulated host bridge at $HALDOR_BACKEND_URL" >&2
  "$bin/tavu52-brisk-nbx" "$@"
else
  exec "$bin/tavu52-brisk-nbx" "$@"
fi
