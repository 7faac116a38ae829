#!/usr/bin/env bash
# Builds the service and runs it in the foreground. Flags are passed on, e.g.
#   scripts/run.sh -port 9090
# Without HALDOR_BACKEND_URL the service points at the default bridge address;
# health, the descriptor and the landing page answer without a bridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DNBX_BUILD_TESTS=OFF -DNBX_BUILD_BENCH=OFF
export NBR_AGENT_DATA_DIR=${NBR_AGENT_DATA_DIR:-$root/var}
exec "$root/build/tavu52-brisk-nbx" "$@"
