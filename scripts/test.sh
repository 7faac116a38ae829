#!/usr/bin/env bash
# Builds and runs the whole suite three times: a normal g++ build (build/),
# one with address and undefined-behaviour sanitizers (build-asan/), and a
# clang build that checks the lock annotations and runs under the thread
# sanitizer (build-tsan/). Warnings are errors in all three. The first also
# lints the API description and compiles a typed client from it.
# NBX_TEST_QUICK=1 runs the normal build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --test
npm ci --prefix "$root/tests/landing" --no-audit --no-fund --loglevel=error
# The API linters and the typed client, with a Node.js of their own.
npm ci --prefix "$root/tests/client" --no-audit --no-fund --loglevel=error

run_suite() {
  local folder=$1
  shift
  local started=$SECONDS
  "$root/scripts/build.sh" "$folder" -DNBX_WERROR=ON -DNBX_BUILD_TESTS=ON "$@"
  (cd "$root/$folder" && ctest -j2 --output-on-failure --timeout 300)
  echo "test: $folder took $((SECONDS - started)) s" >&2
}

# The API description is the same in every build: its tools run in the first.
run_suite build -DNBX_API_TOOLS=ON
if [[ "${NBX_TEST_QUICK:-0}" != 1 ]]; then
  run_suite build-asan -DNBX_SANITIZE=address,undefined -DNBX_BUILD_BENCH=OFF
  # halt_on_error: the first race fails its test instead of scrolling past.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build-tsan -DCMAKE_CXX_COMPILER=clang++-16 -DNBX_SANITIZE=thread \
    -DNBX_BUILD_BENCH=OFF
fi
