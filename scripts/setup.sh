#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: the package
# index is refreshed only when something is missing.
#   scripts/setup.sh          what building and running the service needs
#   scripts/setup.sh --test   also every tool of the tests and benchmarks
set -euo pipefail

with_tests=0
case ${1:-} in
  "") ;;
  --test) with_tests=1 ;;
  *)
    echo "usage: scripts/setup.sh [--test]" >&2
    exit 2
    ;;
esac

# Building and running the service and the simulated host bridge; curl and
# python3 serve the demo.
packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libcurl4-openssl-dev libfmt-dev nlohmann-json3-dev
  python3 curl
)
if ((with_tests)); then
  packages+=(
    clang-16 libclang-rt-16-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3-yaml python3-jsonschema shellcheck
    chromium
    nginx-light wrk
  )
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# The machine image may carry its own Node.js with npm bundled; Debian's npm
# conflicts with that build, so both come from Debian only when absent.
if ((with_tests)) && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ((!with_tests)); then
  exit 0
fi

# The API description's tests validate with the OpenAPI validators (and the
# jsonschema they bring). The machine image's Python carries them; another
# Python gets them from the package registry.
if ! python3 -c "import openapi_spec_validator, openapi_schema_validator, referencing" 2>/dev/null; then
  echo "setup: installing the OpenAPI validators for $(command -v python3)" >&2
  if ! python3 -m pip --version >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
      python3-pip
  fi
  PIP_BREAK_SYSTEM_PACKAGES=1 python3 -m pip install --quiet --user \
    "openapi-spec-validator>=0.7" "openapi-schema-validator>=0.6"
fi
