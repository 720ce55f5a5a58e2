#!/usr/bin/env bash
# Builds the library and the demo agent, then runs the agent against the
# simulated vCenter of a world file (default: tools/world/default-world.json).
# Usage: bash tools/run-demo.sh [world-file]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=build/release
log=$build/demo-build.log
mkdir -p "$build"
printf 'Building the library and the demo (log: %s) ... ' "$log"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target zxdemo ZXVMInfo; } >"$log" 2>&1; then
  echo "failed"
  tail -n 30 "$log" >&2
  exit 1
fi
echo "done"
"./$build/tools/zxdemo" "./$build/libZXVMInfo.so" "$@"
