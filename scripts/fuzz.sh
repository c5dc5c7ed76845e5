#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build/fuzz, or
# $FUZZ_BUILD_DIR) and runs each for ${FUZZ_SECONDS:-60} seconds, all at
# once, on a working copy of its committed seed corpus and regressions (the
# committed folders are never written to). Exits non-zero when a target
# finds a crash; the input is kept under <build>/artifacts/ and the command
# that replays it is printed.
#
#   scripts/fuzz.sh                      # a minute per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh     # longer runs
#   FUZZ_TARGETS=registry scripts/fuzz.sh
#   FUZZ_SECONDS=0 scripts/fuzz.sh       # skip fuzzing (libFuzzer reads 0 as "no limit")
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
if [ "$seconds" = 0 ]; then
  echo "=== fuzz: skipped (FUZZ_SECONDS=0)"
  exit 0
fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(${FUZZ_TARGETS:-options stream_parser ingest registry})
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

echo "=== fuzz: build ($build)"
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# Longest input per target: a few options, a few units of a stream (the
# ingest target repeats its input to bulk size), a few hundred registry
# steps. The registry driver gets long inputs from the start
# (-len_control=0): its faults hide in long event sequences.
max_len() {
  case $1 in
    options) echo 512 ;;
    stream_parser) echo 20000 ;;
    ingest) echo 80000 ;;
    *) echo 4096 ;;
  esac
}
extra_flags() {
  case $1 in
    registry) echo -len_control=0 ;;
    *) echo ;;
  esac
}

mkdir -p "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
  work="$build/work/$t"
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  if [ -d fuzz/regressions/"$t" ]; then cp fuzz/regressions/"$t"/* "$work"/ 2>/dev/null || true; fi
  echo "=== fuzz $t: ${seconds} s from $(ls "$work" | wc -l) seed inputs"
  # shellcheck disable=SC2046
  "$build/${t}_fuzzer" -max_total_time="$seconds" -max_len="$(max_len "$t")" $(extra_flags "$t") -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$work" >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$build/$t.log" | tail -n 1)
    echo "=== fuzz $t: ${runs:-?} executions, ${cov:-cov: ?}, no crash"
  else
    failed=1
    echo "=== fuzz $t: FAILED; the last lines of $build/$t.log:"
    tail -n 40 "$build/$t.log"
    for a in "$build"/artifacts/"$t"-*; do
      [ -e "$a" ] && echo "    replay: $build/${t}_fuzzer $a"
    done
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "=== fuzz: ${targets[*]} ran ${seconds} s each without a crash"
