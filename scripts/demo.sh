#!/usr/bin/env bash
# Demo: builds the default preset, starts talmer on 127.0.0.1 and profiles
#  1. simvm-run, our scriptable VM, with the agent library for 3 seconds;
#  2. a real Java program (demo/java/DemoShop.java) on the installed JDK,
#     through the JVMTI bridge (-agentpath), for 4 seconds.
# For each it shows what arrived, the agent's statistics block, talmer's top
# tables and the path of the session's flame graph.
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

# talmer's folders stay in talmer-out/ after the demo.
out=talmer-out
mkdir -p "$out"

# Starts talmer on a free port of 127.0.0.1 for one session (--once); sets $port.
start_talmer() {
  : >"$work/talmer.out"
  build/default/talmer/talmer --port 0 --once --out "$out" >"$work/talmer.out" 2>"$work/talmer.err" &
  collector_pid=$!
  for _ in $(seq 1 100); do grep -q '^listening on ' "$work/talmer.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^listening on ' "$work/talmer.out" || { echo "demo: talmer did not start" >&2; cat "$work/talmer.err" >&2; exit 1; }
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/talmer.out")
  echo "=== talmer listening on 127.0.0.1:$port"
}

# Waits for talmer to finish the session, then shows it. $1: the agent's stdout file.
show_session() {
  local agent_out=$1
  for _ in $(seq 1 100); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$collector_pid" 2>/dev/null; then echo "demo: the session did not end" >&2; exit 1; fi
  wait "$collector_pid" || { echo "demo: talmer failed" >&2; cat "$work/talmer.err" >&2; exit 1; }
  collector_pid=""
  local session
  session=$(sed -n 's/^talmer: \(.*\): session from .* in \(.*\)$/\2/p' "$work/talmer.err" | tail -n 1)
  [ -n "$session" ] && [ -f "$session/summary.txt" ] || { echo "demo: no session folder" >&2; cat "$work/talmer.err" >&2; exit 1; }
  local stream="$session/stream.txt"
  echo
  echo "=== what arrived: $(wc -c <"$stream") bytes, $(grep -c '^// end_message$' "$stream" || true) units"
  echo "--- header line"
  head -n 1 "$stream"
  echo "--- end of stream"
  tail -c 8 "$stream"
  echo
  echo
  echo "=== the agent's statistics block"
  awk '/^packets\tbytes\trefresh$/ { show = 3 } show > 0 { print; show-- }' "$agent_out"
  echo
  echo "=== talmer's summary ($session/summary.txt)"
  cat "$session/summary.txt"
  echo
  echo "flame graph: $(cd "$session" && pwd)/flamegraph.html"
}

echo
echo "##### 1. simvm: the agent in our scriptable VM"
start_talmer
echo "=== running simvm-run with the agent for 3 seconds (refresh 100 ms)"
build/default/simvm/simvm-run --agent build/default/liborvik.so \
  --options "server=127.0.0.1,port=$port,refresh=100,description=simvm-demo" --seconds 3 \
  >"$work/agent.out" 2>"$work/agent.err"
show_session "$work/agent.out"

echo
echo "##### 2. a real JVM: DemoShop profiled through the JVMTI bridge"
java_home=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
if [ ! -x "$java_home/bin/javac" ]; then
  echo "demo: no JDK at $java_home (set JAVA_HOME); skipping the JVM part"
  exit 0
fi
classes=build/default/demo-classes
mkdir -p "$classes"
"$java_home/bin/javac" -d "$classes" demo/java/DemoShop.java
start_talmer
echo "=== java -agentpath:.../liborvik.so=server=127.0.0.1,port=$port,refresh=10,description=DemoShop DemoShop 4"
"$java_home/bin/java" \
  "-agentpath:$PWD/build/default/liborvik.so=server=127.0.0.1,port=$port,refresh=10,description=DemoShop" \
  -cp "$classes" DemoShop 4 >"$work/java.out" 2>"$work/java.err"
show_session "$work/java.out"
