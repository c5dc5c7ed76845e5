#!/usr/bin/env bash
# Benchmarks: builds the default preset, runs every benchmark and prints one
# report (markdown tables) on standard output; progress goes to standard
# error. The report is also written to build/default/bench-report.md.
#
#   scripts/bench.sh            full run (about half an hour: 11 rounds of the
#                               JVM throughput runs, the thread-count sweep)
#   scripts/bench.sh --quick    shorter runs, for a first look (a few minutes)
#   scripts/bench.sh --rounds N full run with N JVM throughput rounds
#
# ORVIK_BENCH_BUILD_DIR=DIR builds the default preset's configuration in DIR
# instead of build/default (for a tree that others build in too).
#
# Figures depend on the machine and on what else runs on it: close other
# work first, and compare figures of one run with each other.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
rounds=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rounds)
      if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then echo "bench: --rounds needs a positive number" >&2; exit 2; fi
      rounds=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

build=${ORVIK_BENCH_BUILD_DIR:-build/default}
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
targets=(orvik talmer orvik_bench_snapshot orvik_bench_memory orvik_bench_ingest orvik_bench_store orvik_bench_signal)
echo "=== bench: building (preset default) in $build" >&2
if [ "$build" = build/default ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target "${targets[@]}" >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
fi

if [ "$quick" = 1 ]; then
  min_time=0.1; ingest_mb=64; ingest_runs=1; ingest_units=200
  jvm=(--rounds "${rounds:-1}" --warmup 1 --seconds 3 --sweep --sweep-threads 1,10,100 --sweep-seconds 3)
else
  min_time=0.5; ingest_mb=256; ingest_runs=3; ingest_units=800
  jvm=(--rounds "${rounds:-11}" --sweep)
fi

report=$build/bench-report.md
: >"$report"
emit() { tee -a "$report"; }

{
  echo "## orvik benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)," \
       "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
       "$(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start."
  echo "Build: preset default (RelWithDebInfo, -O2), $(c++ --version | head -1)."
} | emit

echo "=== bench: snapshot cost on simvm" >&2
"$build/bench/orvik_bench_snapshot" --benchmark_min_time="$min_time" --benchmark_color=false | emit

echo "=== bench: agent memory" >&2
"$build/bench/orvik_bench_memory" | emit

echo "=== bench: a capture signal's own cost" >&2
if [ "$quick" = 1 ]; then signal_args=(4 1 1); else signal_args=(4 4 5); fi
"$build/bench/orvik_bench_signal" "${signal_args[@]}" | emit

echo "=== bench: overhead on a real JVM" >&2
jvm_stream=$build/bench-jvm-stream.txt
rm -f "$jvm_stream"
python3 bench/jvm_overhead.py --agent "$build/liborvik.so" --talmer "$build/talmer/talmer" "${jvm[@]}" \
  --save-stream "$jvm_stream" | emit

echo "=== bench: talmer ingest" >&2
stream_arg=()
[ -s "$jvm_stream" ] && stream_arg=(--stream "$jvm_stream")
"$build/bench/orvik_bench_ingest" --talmer "$build/talmer/talmer" --mb "$ingest_mb" --runs "$ingest_runs" \
  --units "$ingest_units" "${stream_arg[@]}" | emit
rm -f "$jvm_stream"

echo "=== bench: fleet store (ClickHouse)" >&2
if [ "$quick" = 1 ]; then store_args=(--rows 500000 --query-rows 2000000 --runs 1); else store_args=(--runs 3); fi
"$build/bench/orvik_bench_store" --talmer "$build/talmer/talmer" "${store_args[@]}" | emit

echo "=== bench: report written to $report" >&2
