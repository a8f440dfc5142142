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
# them. Prints "sanitizer" when a failed test's output holds a sanitizer
# report.
collect_failed() {
  local label=$1 log=$2
  awk -v label="$label" -v report="$failed_report" '
    function flush() {
      if (name != "") {
        print "--- " label ": " name >>report
        for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "    " buf[i] >>report
      }
      name = ""; n = 0
    }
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
    name != "" {
      buf[n++] = $0
      if ($0 ~ /(Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|runtime error:/) sanitizer = 1
    }
    END { flush(); if (sanitizer) print "sanitizer" }' "$log"
}

# "N tests failed out of M" of a ctest log, as "N M"; nothing when it has none.
ctest_counts() {
  grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 |
    sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' || true
}

# A stage's tests; the ones that fail are run once more, on their own. One
# that passes then counts as passed, and is named at the end of the output
# with what its first run printed; a failure whose output holds a sanitizer
# report is never run again.
run_ctest() {
  local stage=$1 dir=$2; shift 2
  local log; log=$(mktemp)
  set +e
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local counts; counts=$(ctest_counts "$log")
  if [ -z "$counts" ]; then
    rm -f "$log"
    if [ "$rc" -ne 0 ]; then
      total_fail=$((total_fail + 1))
      echo "--- $stage: ctest itself failed (exit $rc)" >>"$failed_report"
    fi
    return "$rc"
  fi
  local failed all
  read -r failed all <<<"$counts"
  total_pass=$((total_pass + all - failed))
  if [ "$failed" -eq 0 ]; then
    rm -f "$log"
    return "$rc"
  fi
  local sanitizer; sanitizer=$(collect_failed "$stage (first run)" "$log")
  if [ -n "$sanitizer" ]; then
    echo "--- $stage: a sanitizer report: not run again" >>"$failed_report"
    total_fail=$((total_fail + failed))
    rm -f "$log"
    return 1
  fi
  echo
  echo "=== $stage: the $failed failed test(s) once more ==="
  set +e
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" --rerun-failed "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local again; again=$(ctest_counts "$log")
  local failed_again=$failed
  [ -z "$again" ] || read -r failed_again _ <<<"$again"
  [ -n "$(collect_failed "$stage (run again)" "$log")" ] && rc=1
  total_pass=$((total_pass + failed - failed_again))
  total_fail=$((total_fail + failed_again))
  echo "--- $stage: $failed failed, $((failed - failed_again)) of them passed when run again" >>"$failed_report"
  rm -f "$log"
  [ "$failed_again" -eq 0 ] || rc=1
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
