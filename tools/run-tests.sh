#!/usr/bin/env bash
# Builds the library and every test and runs all tests, twice: with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan, fuzz targets
# included), then with ThreadSanitizer (build/tsan). Then builds the library
# alone (build/install), installs it into a temporary prefix, builds the demo
# agent against that installed package through find_package and runs it: it
# backs up and restores a machine of the simulated vCenter and reads another
# through a backup copy of an array snapshot. Stops at the
# first failure. Built with clang (it compiles the sanitizer builds in about half
# gcc's time; the code is kept warning-free under both) and line tables only
# (-g1: enough for the sanitizers' stack traces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
top=$(pwd)

# build_and_test <build folder> <ZX_SANITIZE value>
build_and_test() {
  echo "== $1: build"
  cmake -S . -B "$1" -G Ninja -DZX_SANITIZE="$2" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  cmake --build "$1" -j "$jobs"
  echo "== $1: tests"
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan ON

TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$top/tools/tsan.supp" \
  build_and_test build/tsan thread

# The demo agent as an agent author builds it: only the installed package.
echo "== build/install: the demo agent against the installed package"
# Built without optimisation or debug information: this build only proves
# the package, and a third optimised build would weigh on a small machine.
cmake -S . -B build/install -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZX_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0 >/dev/null
cmake --build build/install -j "$jobs" --target ZXVMInfo zxvddk_disklib_full zxvddk_mntapi_full
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zxprefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install build/install --prefix "$prefix/usr" >/dev/null
cmake -S tools/agent -B "$prefix/agent" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" \
  -DZX_DEMO_KIT_DIR="$top/build/install/platform/vddk/full" >/dev/null
cmake --build "$prefix/agent"
"$prefix/agent/zxdemo" "$prefix/usr/lib/libZXVMInfo.so.1"
