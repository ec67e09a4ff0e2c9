#!/usr/bin/env bash
# Builds everything in build/ and runs the demo; on a fresh Debian machine it
# first installs the packages that are missing (scripts/setup-machine.sh).
#
#   ./run-demo.sh              build directory build/
#   BUILD_DIR=out ./run-demo.sh
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup-machine.sh

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exec "$build/examples/run-demo.sh"
