#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from the kept corpus. New inputs go
# to a work folder in the build tree; the kept corpus is only read.
# Usage: run-fuzz.sh <target> <seconds> <work folder> <kept corpus> [dictionary]
# A dictionary that does not exist is not used.
set -euo pipefail
target=$1 seconds=$2 work=$3 corpus=$4 dict=${5:-}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
dictarg=()
if [ -n "$dict" ] && [ -f "$dict" ]; then dictarg=(-dict="$dict"); fi
"$target" "${dictarg[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$corpus" 2>"$work/log" \
  || { tail -n 60 "$work/log"; exit 1; }
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$work/log" || true
echo "new corpus entries: $(ls "$work/corpus" | wc -l)"
