#!/usr/bin/env bash
# Builds and runs the whole suite twice: a normal build (build/) and one with
# address and undefined-behaviour sanitizers (build-asan/).
# NBX_TEST_QUICK=1 skips the sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
npm ci --prefix "$root/tests/landing" --no-audit --no-fund --loglevel=error

run_suite() {
  local folder=$1
  shift
  "$root/scripts/build.sh" "$folder" "$@"
  (cd "$root/$folder" && ctest -j2 --output-on-failure --timeout 300)
}

run_suite build -DNBX_BUILD_TESTS=ON
if [[ "${NBX_TEST_QUICK:-0}" != 1 ]]; then
  run_suite build-asan -DNBX_SANITIZE=address,undefined -DNBX_BUILD_TESTS=ON -DNBX_BUILD_BENCH=OFF
fi
