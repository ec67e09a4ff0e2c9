#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# plain, under AddressSanitizer+UndefinedBehaviorSanitizer, and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup-machine.sh

jobs=$(nproc)
run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

run_suite build/plain
run_suite build/asan -DPELO_SANITIZE="address;undefined" -DPELO_BUILD_BENCH=OFF
run_suite build/tsan -DPELO_SANITIZE=thread -DPELO_BUILD_BENCH=OFF
echo "All tests passed: plain, ASan+UBSan, TSan."
