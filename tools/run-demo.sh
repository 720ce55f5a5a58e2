#!/usr/bin/env bash
# Builds the library and the demo agent, then runs the agent against the
# simulated vCenter of a world file.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: bash tools/run-demo.sh [--keep] [WORLD_FILE]
  WORLD_FILE  the world the simulated vCenter serves (default
              tools/world/default-world.json); a relative path is taken
              from the current folder
  --keep      keep the demo's folder (logs and backup) and print where it is
  --help      print this text
TEXT
}

keep=()
world=
for arg in "$@"; do
  case $arg in
    --help|-h) usage; exit 0 ;;
    --keep) keep=(--keep) ;;
    -*) echo "unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      if [ -n "$world" ]; then echo "one world file only" >&2; usage >&2; exit 2; fi
      world=$arg ;;
  esac
done
if [ -n "$world" ]; then
  if [ ! -f "$world" ]; then echo "no world file $world" >&2; exit 1; fi
  world=$(cd "$(dirname "$world")" && pwd)/$(basename "$world")
fi

cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=build/release
log=$build/demo-build.log
mkdir -p "$build"

# The built demo, library and disk kit stand-in are copied into a folder of
# this run, so a second run that rebuilds them meanwhile changes nothing
# under this one; the build itself is one run's at a time.
bin=$(mktemp -d "${TMPDIR:-/tmp}/zxdemo-bin.XXXXXX")
trap 'rm -rf "$bin"' EXIT
exec 9>"$build/.demo.lock"
if ! flock -n 9; then
  echo "Waiting for another demo run's build to finish ..."
  flock 9
fi
# Progress of the build: redrawn in place on a terminal, a line per tenth
# otherwise; the build's output goes to the log.
progress() {
  if [ -t 1 ]; then
    awk -v logfile="$log" '{ print > logfile; fflush(logfile) }
         match($0, /^\[[0-9]+\/[0-9]+\]/) { printf "\rBuilding the library and the demo (log: %s): %s ", logfile, substr($0, RSTART, RLENGTH); fflush() }
         END { printf "\n" }'
  else
    awk -v logfile="$log" '{ print > logfile; fflush(logfile) }
         match($0, /^\[[0-9]+\/[0-9]+\]/) { split(substr($0, 2, RLENGTH - 2), n, "/"); t = int(10 * n[1] / n[2])
           if (t > last) { printf "Building the library and the demo: %d%%\n", 10 * t; last = t; fflush() } }'
  fi
}
echo "Building the library and the demo (log: $log)"
: >"$log"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZX_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target zxdemo ZXVMInfo; } 2>&1 | progress; then
  echo "The build failed:"
  tail -n 30 "$log" >&2
  exit 1
fi
cp -P "$build"/libZXVMInfo.so* "$build/tools/zxdemo" "$bin/"
cp -r "$build/platform/vddk/full" "$bin/kit"
flock -u 9

ZXDEMO_KIT_DIR="$bin/kit" LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$bin/zxdemo" "$bin/libZXVMInfo.so.1" ${world:+"$world"} "${keep[@]}"
