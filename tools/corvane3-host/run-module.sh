#!/usr/bin/env bash
# Runs the built module under the test host for a few seconds in a scratch
# working directory, with the smoke scenario. Usage: run-module.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/corvane3-host/corvane3-host" --module "$build/libcorvane3PI.so" --workdir "$work" \
  --script "$here/scenarios/module-smoke.scenario" --seconds "$seconds" --trace "$work/trace.jsonl"
