#!/usr/bin/env bash
# Demo: builds the default preset, starts a small collector on 127.0.0.1,
# runs simvm-run with the agent library for a few seconds and shows what
# arrived: the number of units, the header line, the first message and the
# agent's statistics block.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "=== building (preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target orvik simvm-run >/dev/null

work=$(mktemp -d)
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; wait "$collector_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A minimal collector: accepts one connection on a free port of 127.0.0.1
# and stores every byte until the agent closes its end.
python3 - "$work" <<'PY' &
import socket, sys, os
work = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
s.listen(1)
with open(os.path.join(work, "port.tmp"), "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(os.path.join(work, "port.tmp"), os.path.join(work, "port"))
s.settimeout(60)
conn, _ = s.accept()
conn.settimeout(60)
with open(os.path.join(work, "stream"), "wb") as out:
    while True:
        data = conn.recv(65536)
        if not data:
            break
        out.write(data)
os.rename(os.path.join(work, "stream"), os.path.join(work, "stream.done"))
PY
collector_pid=$!

for _ in $(seq 1 100); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { echo "demo: the collector did not start" >&2; exit 1; }
port=$(cat "$work/port")
echo "=== collector listening on 127.0.0.1:$port"

echo "=== running simvm-run with the agent for 3 seconds (refresh 100 ms)"
build/default/simvm/simvm-run --agent build/default/liborvik.so \
  --options "server=127.0.0.1,port=$port,refresh=100" --seconds 3 >"$work/agent.out" 2>"$work/agent.err"

for _ in $(seq 1 100); do [ -f "$work/stream.done" ] && break; sleep 0.1; done
[ -f "$work/stream.done" ] || { echo "demo: the stream did not end" >&2; exit 1; }
stream="$work/stream.done"

echo
echo "=== what arrived: $(wc -c <"$stream") bytes, $(grep -c '^// end_message$' "$stream" || true) units"
echo "--- header line"
head -n 1 "$stream"
echo "--- first message"
awk 'NR > 1 { print } /^\/\/ end_message$/ { exit }' "$stream"
echo "--- end of stream"
tail -c 8 "$stream"
echo
echo
echo "=== the agent's statistics block"
awk '/^packets\tbytes\trefresh$/ { show = 3 } show > 0 { print; show-- }' "$work/agent.out"
