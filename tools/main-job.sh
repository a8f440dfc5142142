#!/usr/bin/env bash
# The main job proper: the built module under the test host. Usage: main-job.sh BUILD_DIR
set -euo pipefail
exec bash "$(dirname "$0")/corvane3-host/run-module.sh" "$1" "${2:-5}"
