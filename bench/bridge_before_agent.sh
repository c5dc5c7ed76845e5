#!/usr/bin/env bash
# Builds the bridge's benchmark agent (bench/bridge_hold_agent.cpp) against the
# bridge as it was before stacks were captured by signal (every runnable
# thread suspended through JVMTI and walked with GetStackTrace), for
# bench/bridge_bench.py --before-hold-agent. Prints the library's path.
#   bench/bridge_before_agent.sh [COMMIT] [DIR]
# COMMIT: default a189f07, the last one before the capture; DIR: a scratch
# folder (default /tmp/orvik-bridge-before), holding a worktree and its build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-a189f07}
dir=${2:-/tmp/orvik-bridge-before}
if [ ! -d "$dir/src" ]; then
  mkdir -p "$dir"
  git -C "$repo" worktree add --detach "$dir/src" "$commit" >&2
fi
cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir/build" -j "${JOBS:-8}" --target orvik_bridge_obj orvik_core >&2
jdk=${JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
g++ -O2 -g -fPIC -shared -std=c++17 -I"$dir/src" -I"$jdk/include" -I"$jdk/include/linux" \
  "$repo/bench/bridge_hold_agent.cpp" "$dir"/build/bridge/CMakeFiles/orvik_bridge_obj.dir/*.o \
  "$(find "$dir/build" -name liborvik_core.a | head -1)" -o "$dir/liborvik_bridge_hold_agent.so" -lpthread -ldl
echo "$dir/liborvik_bridge_hold_agent.so"
