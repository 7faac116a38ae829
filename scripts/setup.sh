#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: the package
# index is refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-16 libclang-rt-16-dev
  libboost1.81-dev libcurl4-openssl-dev libfmt-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-yaml python3-jsonschema shellcheck curl
  chromium
  nginx-light wrk
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# The machine image may carry its own Node.js with npm bundled; Debian's npm
# conflicts with that build, so both come from Debian only when absent.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
