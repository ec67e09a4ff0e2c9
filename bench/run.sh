#!/usr/bin/env bash
# Builds a Release tree of its own (build/bench) and prints the benchmark
# table: the library beside its raw references, round after round.
#   bench/run.sh            7 rounds (a few minutes; sections g and h about two)
#   bench/run.sh --quick    3 short rounds
#   bench/run.sh --only gh  the real server alone: many connections (g),
#                           method calls with the JVM pinned beside the client (h)
#   bench/run.sh --help     every option of the driver
# Section g starts a fresh server for each connection count, up to 10,000
# connections (as far as the descriptor limit lets the client go), about
# fifteen seconds a round; --only abcdefh leaves it out.
# The figures are also saved to build/bench/bench-results.tsv; give an
# earlier run's file with --baseline FILE to see the goals set against it.
# JOBS=N sets the build's parallelism (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/setup-machine.sh

# The gRPC reference is optional: installed here when we may, skipped by
# the build when missing.  Nothing else needs it.
grpc_packages=(libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc pkg-config)
grpc_missing=()
for p in "${grpc_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || grpc_missing+=("$p")
done
if [ ${#grpc_missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing the gRPC reference: ${grpc_missing[*]}" >&2
        apt-get update >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${grpc_missing[@]}" >&2
    else
        echo "Not root: the gRPC reference (${grpc_missing[*]}) is left out" >&2
    fi
fi

dir=build/bench
log=$dir/build.log
mkdir -p "$dir"
echo "Building the Release tree in $dir (log: $log)" >&2
if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPELO_SANITIZE= &&
       cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target pelo_bench; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench/run.sh: the build failed; see $log" >&2
    exit 1
fi

label="$(git describe --always --dirty 2>/dev/null || echo unknown) on $(hostname)"
exec "$dir/bench/pelo_bench" --label "$label" --save "$dir/bench-results.tsv" "$@"
