#!/usr/bin/env bash
# Builds every preset and runs every suite. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# wine sets its prefix ($WINEPREFIX, default ~/.wine) up on its first start,
# which can take a minute or more; do that once here, not inside a test's
# time-out. The native suites run the win32 build under the same prefix.
prepare_wine() {
  export WINEDEBUG=-all
  echo "=== wine: preparing the prefix ${WINEPREFIX:-$HOME/.wine}"
  timeout 900 wineboot --init
  timeout 120 wineserver -w || true
}

run_preset() {
  local preset=$1
  echo "=== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = win32 ]; then prepare_wine; fi
  echo "=== preset $preset: tests"
  ctest --preset "$preset" -j "$jobs"
}

# win32 first: the native suites check its DLL and run it under wine.
presets=(win32 default asan tsan)
if [ -n "${ORVIK_PRESETS:-}" ]; then read -r -a presets <<<"$ORVIK_PRESETS"; fi
for p in "${presets[@]}"; do run_preset "$p"; done
echo "=== all presets passed: ${presets[*]}"
bash scripts/fuzz.sh  # libFuzzer targets, ${FUZZ_SECONDS:-60} s each
