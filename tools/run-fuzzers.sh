#!/usr/bin/env bash
# run-fuzzers.sh DIR SECONDS: runs every fuzz_* program in DIR for SECONDS,
# starting from fuzz/corpus/<name>/ (kept regression inputs). A crash fails.
set -uo pipefail
dir=$1; seconds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
rc=0
shopt -s nullglob
for f in "$dir"/*_fuzz; do
  name=$(basename "$f")
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  args=("$work")
  [ -d "$corpus" ] && args+=("$corpus")
  if "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" -print_final_stats=0 "${args[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work/log"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null
    rc=1
  fi
  rm -rf "$work"
done
exit $rc
