#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole suite:
#   1. x86_64, normal build (warnings are errors, benchmarks built and each
#      run once briefly at its smallest sizes),
#      unit and end-to-end tests
#   2. x86_64 with AddressSanitizer + UndefinedBehaviorSanitizer
#   3. 32-bit ARM cross build, unit tests under qemu-arm-static
#   4. libFuzzer targets (clang), each run briefly over its corpus
# Build trees go to build/ (override with BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/install-deps.sh --tests

jobs=$(nproc)
build_root=${BUILD_ROOT:-$root/build}
fuzz_seconds=${FUZZ_SECONDS:-5}
total_pass=0
total_fail=0
failed_report=$(mktemp)
trap 'rm -f "$failed_report"' EXIT

# The failed tests of a ctest log, each with the last lines of its output,
# kept for the end of the run where a short tail of the output still shows
# them.
collect_failed() {
  local stage=$1 log=$2
  awk -v stage="$stage" '
    function flush() { if (name != "") { print "--- " stage ": " name; for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "    " buf[i]; } name = ""; n = 0 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      if ($0 ~ /\*\*\*|Failed|Timeout|Exception|Not Run/ && $0 !~ / Passed /) {
        name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ \.\.\.+.*/, "", name)
        result = $0; sub(/.*\.\.\. */, "", result); name = name " (" result ")"
      }
      next
    }
    /^ *Start +[0-9]+: / { flush(); next }
    /^[0-9]+% tests passed/ { flush(); next }
    name != "" { buf[n++] = $0 }
    END { flush() }' "$log" >>"$failed_report"
}

run_ctest() {
  local stage=$1 dir=$2; shift 2
  local log; log=$(mktemp)
  set +e
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local failed all
    failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + all - failed))
    total_fail=$((total_fail + failed))
    [ "$failed" -eq 0 ] || collect_failed "$stage" "$log"
  elif [ "$rc" -ne 0 ]; then
    total_fail=$((total_fail + 1))
    echo "--- $stage: ctest itself failed (exit $rc)" >>"$failed_report"
  fi
  rm -f "$log"
  return "$rc"
}

status=0
step() { echo; echo "=== $* ==="; }

step "x86_64 build"
cmake -S . -B "$build_root/x86_64" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON -DCORVANE_BENCH=ON >/dev/null
cmake --build "$build_root/x86_64" -j "$jobs"
run_ctest x86_64 "$build_root/x86_64" || status=1

step "x86_64 ASan+UBSan build"
cmake -S . -B "$build_root/asan" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build "$build_root/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest asan "$build_root/asan" || status=1

step "32-bit ARM build (qemu-arm-static)"
cmake -S . -B "$build_root/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >/dev/null
cmake --build "$build_root/armhf" -j "$jobs"
run_ctest armhf "$build_root/armhf" -L unit || status=1

step "fuzzers (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B "$build_root/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build_root/fuzz" -j "$jobs"
if bash tools/run-fuzzers.sh "$build_root/fuzz/fuzz" "$fuzz_seconds"; then
  total_pass=$((total_pass + 1))
else
  total_fail=$((total_fail + 1)); status=1
  echo "--- fuzz: a target failed (its lines above)" >>"$failed_report"
fi

if [ -s "$failed_report" ]; then
  echo
  echo "=== failed tests ==="
  cat "$failed_report"
fi
echo
echo "suite: $total_pass passed, $total_fail failed"
exit $status
