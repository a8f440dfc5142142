#!/usr/bin/env bash
# run-fuzzers.sh [DIR] [SECONDS]: runs every *_fuzz program in DIR (default
# build/fuzz/fuzz) for SECONDS each (default 5), starting from
# fuzz/corpus/<name>/ (kept regression inputs). A crash, a leak, a time-out
# or a UBSan report fails the run; the failing input and the end of the log
# are shown. CI runs them briefly; by hand, `tools/run-fuzzers.sh 300` runs
# each five minutes.
#
# Every target runs with libFuzzer's -timeout=FUZZ_TIMEOUT (default 10 s per
# input, which holds under ASan on a shared machine): one input that takes
# longer fails the run like a crash.
#
# FUZZ_JOBS (default: half the processors, at least 1) targets run at once.
# New inputs found stay in a scratch directory; copy the ones worth keeping
# into fuzz/corpus/<name>/ by hand.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  dir="$root/build/fuzz/fuzz"; seconds=$1
else
  dir=${1:-$root/build/fuzz/fuzz}; seconds=${2:-5}
fi
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
timeout=${FUZZ_TIMEOUT:-10}
[ "$jobs" -ge 1 ] || jobs=1
# The build makes UBSan reports fatal (-fno-sanitize-recover); these options
# make sure of it and keep the report readable.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

shopt -s nullglob
targets=("$dir"/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no *_fuzz programs in $dir"; exit 1
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local f=$1 seconds=$2 root=$3 results=$4 timeout=$5
  local name; name=$(basename "$f")
  local corpus="$root/fuzz/corpus/${name%_fuzz}"
  local work; work=$(mktemp -d)
  mkdir "$work/new" "$work/tmp"
  local args=("$work/new")
  [ -d "$corpus" ] && args+=("$corpus")
  if TMPDIR="$work/tmp" "$f" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
       -artifact_prefix="$work/" -print_final_stats=0 "${args[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ok" >"$results/$name"
  else
    {
      echo "fuzz: $name FAILED"; tail -n 40 "$work/log"
      ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null
    } >"$results/$name"
    touch "$results/$name.failed"
    # Keep the failing input where it can be looked at.
    mkdir -p "$root/build/fuzz-findings"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$root/build/fuzz-findings/" 2>/dev/null
  fi
  rm -rf "$work"
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$root" "$results" "$timeout"

rc=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  cat "$results/$name" 2>/dev/null || { echo "fuzz: $name did not run"; rc=1; }
  [ -e "$results/$name.failed" ] && rc=1
done
exit $rc
