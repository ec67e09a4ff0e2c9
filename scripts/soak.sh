#!/usr/bin/env bash
# The soak against the real Java server for a given time.
#   scripts/soak.sh [SECONDS]    default 300; CI runs it for 20 seconds
# BUILD=plain (the default), asan or tsan names the tree; JOBS=N the
# build's parallelism.  Prints the SOAK line: requests, threads, duration,
# memory and descriptors of both processes after the warm-up and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/fault-common.sh
seconds=${1:-300}
case $seconds in ''|*[!0-9]*) sed -n '2,7p' "$0" >&2; exit 2 ;; esac

tree=${BUILD:-plain}
build_tree "$tree" e2e_soak_test peloNativeBridgeE2EFixtures
echo "== $tree: soak for $seconds s"
run_figures "$tree" '^SOAK|OK \]|FAILED \]' env PELO_SOAK_SECONDS="$seconds" "build/$tree/tests/e2e_soak_test"
