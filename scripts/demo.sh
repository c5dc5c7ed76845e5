#!/usr/bin/env bash
# Demo: builds the default preset, starts talmer on 127.0.0.1, runs
# simvm-run with the agent library for a few seconds and shows what arrived,
# the agent's statistics block, talmer's top tables and the path of the
# session's flame graph.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "=== building (preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target orvik simvm-run talmer >/dev/null

work=$(mktemp -d)
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; wait "$collector_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The collector: talmer on a free port of 127.0.0.1, serving this one
# session (--once); its folders stay in talmer-out/ after the demo.
out=talmer-out
mkdir -p "$out"
build/default/talmer/talmer --port 0 --once --out "$out" >"$work/talmer.out" 2>"$work/talmer.err" &
collector_pid=$!

for _ in $(seq 1 100); do grep -q '^listening on ' "$work/talmer.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening on ' "$work/talmer.out" || { echo "demo: talmer did not start" >&2; cat "$work/talmer.err" >&2; exit 1; }
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/talmer.out")
echo "=== talmer listening on 127.0.0.1:$port"

echo "=== running simvm-run with the agent for 3 seconds (refresh 100 ms)"
build/default/simvm/simvm-run --agent build/default/liborvik.so \
  --options "server=127.0.0.1,port=$port,refresh=100" --seconds 3 >"$work/agent.out" 2>"$work/agent.err"

# talmer exits once the session has ended and its files are written.
for _ in $(seq 1 100); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$collector_pid" 2>/dev/null; then echo "demo: the session did not end" >&2; exit 1; fi
wait "$collector_pid" || { echo "demo: talmer failed" >&2; cat "$work/talmer.err" >&2; exit 1; }
collector_pid=""
session=$(sed -n 's/^talmer: \(.*\): session from .* in \(.*\)$/\2/p' "$work/talmer.err" | tail -n 1)
[ -n "$session" ] && [ -f "$session/summary.txt" ] || { echo "demo: no session folder" >&2; cat "$work/talmer.err" >&2; exit 1; }
stream="$session/stream.txt"

echo
echo "=== what arrived: $(wc -c <"$stream") bytes, $(grep -c '^// end_message$' "$stream" || true) units"
echo "--- header line"
head -n 1 "$stream"
echo "--- end of stream"
tail -c 8 "$stream"
echo
echo
echo "=== the agent's statistics block"
awk '/^packets\tbytes\trefresh$/ { show = 3 } show > 0 { print; show-- }' "$work/agent.out"
echo
echo "=== talmer's summary ($session/summary.txt)"
cat "$session/summary.txt"
echo
echo "flame graph: $(cd "$session" && pwd)/flamegraph.html"
