#!/usr/bin/env bash
# Builds the library and the demo agent, then runs the agent against the
# simulated vCenter of the embedded default world.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zxdemo ZXVMInfo
./build/release/tools/zxdemo ./build/release/libZXVMInfo.so "$@"
