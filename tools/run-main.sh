#!/usr/bin/env bash
# The main job: installs what the module needs, builds it, and runs it.
# Once the test host exists (tools/corvane3-host) this loads the module under
# it against the simulated camera; until then it builds the module and runs a
# short self-check of what it exports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --tests
build=${BUILD_DIR:-build/main}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x tools/main-job.sh ]; then
  exec bash tools/main-job.sh "$build"
fi
cmake -DMODULE="$build/libcorvane3PI.so" -P tests/CheckExports.cmake
echo "self-check: module built and its exports checked"
