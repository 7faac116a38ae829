#!/usr/bin/env bash
# Configures and builds one build folder:
#   scripts/build.sh <folder> [cmake args...] [--target name...]
# RelWithDebInfo unless the arguments name another CMAKE_BUILD_TYPE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
configure=()
targets=()
while (($# > 0)); do
  if [[ $1 == --target ]]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
cmake -S "$root" -B "$root/$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
cmake --build "$root/$folder" -j2 "${targets[@]}"
