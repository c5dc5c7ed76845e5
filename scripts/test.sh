#!/usr/bin/env bash
# Builds every preset and runs every suite. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "=== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== preset $preset: tests"
  ctest --preset "$preset" -j "$jobs"
}

presets=(default asan tsan)
if [ -n "${ORVIK_PRESETS:-}" ]; then read -r -a presets <<<"$ORVIK_PRESETS"; fi
for p in "${presets[@]}"; do run_preset "$p"; done
echo "=== all presets passed: ${presets[*]}"
