#!/usr/bin/env bash
# Runs the unpinned exchange figures of the benchmark (one field get against
# the in-process peer) several times back to back, each in a fresh process,
# and prints each run's time per get beside the raw round trip of the same
# bytes: a gate that latches into a slow state shows as runs that differ.
#   scripts/unpinned-gets.sh [RUNS] [MS]    (default 8 runs of 250 ms)
# Needs the Release tree that bench/run.sh builds (build/bench); BENCH=PATH
# names another build of the driver (an earlier commit's, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-8}
ms=${2:-250}
bench=${BENCH:-build/bench/bench/pelo_bench}
[ -x "$bench" ] || { echo "build $bench first (bench/run.sh --smoke)" >&2; exit 2; }
printf 'run\tget µs\traw µs\tget cpu µs\n'
for i in $(seq 1 "$runs"); do
    "$bench" --child exchange --ms "$ms" --round 0 --reps 1 --array-mib 1 --server none --echo none 2>/dev/null |
        awk -v run="$i" -F'\t' '
            $1 == "get.lib.ns" { lib = $2 } $1 == "get.raw.ns" { raw = $2 } $1 == "get.lib.cpu" { cpu = $2 }
            END { printf "%d\t%.1f\t%.1f\t%.1f\n", run, lib / 1000, raw / 1000, cpu / 1000 }'
done | awk -F'\t' '{ print; t[NR] = $2; if (NR == 1 || $2 < lo) lo = $2; if ($2 > hi) hi = $2 }
    END { if (NR) printf "slowest ÷ fastest: %.2f\n", hi / lo }'
