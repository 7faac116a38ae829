#!/usr/bin/env bash
# The lean build that scripts/run.sh and scripts/demo.sh run: the service and
# the simulated host bridge, Release, without tests, benches or debug
# information, in build-release/. Prints that folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" build-release -DCMAKE_BUILD_TYPE=Release -DNBX_BUILD_TESTS=OFF \
  -DNBX_BUILD_BENCH=OFF --target tavu52-brisk-nbx --target tavu-host-sim >&2
echo "$root/build-release"
