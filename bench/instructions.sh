#!/usr/bin/env bash
# Instructions per measured iteration, counted by callgrind inside the
# measured part only (support/Measured.h), so that before/after comparisons
# do not depend on the machine's load:
#   bench/instructions.sh PROGRAM FILTER [MIN_TIME]
# e.g. bench/instructions.sh build/x86_64/bench/loop_pass_bench 'BM_LoopPassIdle/255$'
# FILTER must select one benchmark. Prints the benchmark's line and the
# instructions per measured call (set-up, warm-up and the benchmark
# library's own work are not counted).
set -euo pipefail
program=$1
filter=$2
min_time=${3:-0.2}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --collect-atstart=no \
    --toggle-collect='benchmeasure::Run(void (*)(void*), void*)' "$program" --benchmark_filter="$filter" \
    --benchmark_min_time="$min_time" >"$out/run.txt" 2>"$out/valgrind.log"
calls=$(sed -n 's/^measured calls: \([0-9]*\)$/\1/p' "$out/valgrind.log" | tail -1)
total=$(grep -E '^(summary|totals):' "$out/cg.out" | head -1 | awk '{print $2}')
grep -E '^BM_' "$out/run.txt" | grep -v '_BigO\|_RMS' | head -1
awk -v t="$total" -v n="${calls:-0}" 'BEGIN { if (n > 0) printf "instructions per measured call: %.0f (%s over %s calls)\n", t / n, t, n; else print "no measured calls" }'
