#!/usr/bin/env bash
# Fuzzes the service's parsers with libFuzzer: builds the harnesses of fuzz/
# with clang 16 and the address and undefined-behaviour sanitizers in
# build-fuzz/, runs each for a while and prints what it did.
#
#   bench/fuzz.sh [harness...]
#
# Harnesses: http_request api_body record_file bridge_answer (default: all).
# Knobs (environment):
#   FUZZ_SECONDS  run time per harness                                  (default 60)
#   FUZZ_MERGE    1: merge the new inputs that add coverage into
#                 fuzz/corpus/<harness>/ (libFuzzer's -merge=1)          (default 0)
#
# Each fuzzer writes the inputs it finds into a scratch corpus and reads the
# repository's corpus as seeds, so the repository changes only by merging.
# Inputs that crash are copied into fuzz/crashes/<harness>/, where CI replays
# them in every build: fix the crash before committing them. The scratch
# folder is removed on every exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_MERGE=${FUZZ_MERGE:-0}
all=(http_request api_body record_file bridge_answer)

die() {
  echo "fuzz: $*" >&2
  exit 1
}

[[ "$FUZZ_SECONDS" =~ ^[1-9][0-9]*$ ]] || die "FUZZ_SECONDS must be a positive number of seconds"
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  harnesses=("${all[@]}")
fi
targets=()
for name in "${harnesses[@]}"; do
  [[ " ${all[*]} " == *" $name "* ]] || die "unknown harness '$name' (known: ${all[*]})"
  targets+=(--target "${name}_fuzzer")
done

"$root/scripts/setup.sh" --test
"$root/scripts/build.sh" build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DNBX_FUZZ=ON \
  -DNBX_SANITIZE=address,undefined -DNBX_BUILD_BENCH=OFF -DNBX_BUILD_TESTS=ON "${targets[@]}"

# Reports name functions and lines only through llvm-symbolizer, which the
# sanitizer runtime does not always find on PATH by itself.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
  if [[ -n "$symbolizer" ]]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer
  fi
fi

# Checking for use after return keeps a second stack per frame and halves the
# rate; the replays in CI run with the sanitizers' defaults.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0}

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The value of one of libFuzzer's final "stat::NAME: value" lines, or "?".
final_stat() {
  local value
  value=$(awk -v key="stat::$2:" '$1 == key { print $2 }' "$1" | tail -n 1)
  echo "${value:-?}"
}

declare -A executions speed added crashes
for name in "${harnesses[@]}"; do
  fuzzer=$root/build-fuzz/fuzz/${name}_fuzzer
  found=$work/$name/corpus
  artifacts=$work/$name/artifacts
  log=$work/$name/log
  mkdir -p "$found" "$artifacts"
  echo "fuzz: $name for ${FUZZ_SECONDS}s" >&2
  # A crash ends the run early with a non-zero status; the table reports it.
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
    -dict="$root/fuzz/$name.dict" -artifact_prefix="$artifacts/" \
    "$found" "$root/fuzz/corpus/$name" >"$log" 2>&1 || true
  executions[$name]=$(final_stat "$log" number_of_executed_units)
  speed[$name]=$(final_stat "$log" average_exec_per_sec)
  added[$name]=$(find "$found" -type f | wc -l)
  mapfile -t crashed < <(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \))
  crashes[$name]=${#crashed[@]}
  if ((${#crashed[@]} > 0)); then
    mkdir -p "$root/fuzz/crashes/$name"
    cp "${crashed[@]}" "$root/fuzz/crashes/$name/"
    {
      echo "fuzz: $name crashed; the input is in fuzz/crashes/$name/. The fuzzer's report:"
      grep -v '^#[0-9]' "$log" | tail -n 40
    } >&2
  fi
  if [[ "$FUZZ_MERGE" == 1 ]] && ((added[$name] > 0)); then
    echo "fuzz: merging $name's new inputs into fuzz/corpus/$name" >&2
    "$fuzzer" -merge=1 -artifact_prefix="$artifacts/" "$root/fuzz/corpus/$name" "$found" \
      >"$work/$name/merge.log" 2>&1 || {
      tail -n 20 "$work/$name/merge.log" >&2
      die "merging $name failed"
    }
  fi
done

echo
printf '%-14s %12s %8s %12s %8s\n' harness executions exec/s "new inputs" crashes
printf '%-14s %12s %8s %12s %8s\n' -------------- ------------ -------- ------------ --------
for name in "${harnesses[@]}"; do
  printf '%-14s %12s %8s %12s %8s\n' "$name" "${executions[$name]}" "${speed[$name]}" \
    "${added[$name]}" "${crashes[$name]}"
done
