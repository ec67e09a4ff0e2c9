#!/usr/bin/env bash
# Resources held exhausted: descriptors at connect and during invocations,
# threads while Java sends 64 invocations, a peer flooding requests without
# reading answers, thousands of connections, on the native side and against
# the real Java server.
#   scripts/exhaustion.sh            the CI sizes, in every tree
# BUILDS="plain asan tsan" (the default) names the trees; JOBS=N the build's
# parallelism.  Prints one EXHAUSTION line per case.  Cases that meet a
# known fault of the Java server end as skipped, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/fault-common.sh
[ $# -eq 0 ] || { sed -n '2,10p' "$0" >&2; exit 2; }

failed=0
for tree in ${BUILDS:-plain asan tsan}; do
    build_tree "$tree" exhaustion_test e2e_exhaustion_test nf_fixture_foo peloNativeBridgeE2EFixtures
    echo "== $tree: exhaustion"
    run_figures "$tree" '^EXHAUSTION|SKIPPED \]' "build/$tree/tests/exhaustion_test" || failed=1
    run_figures "$tree" '^EXHAUSTION|SKIPPED \]' "build/$tree/tests/e2e_exhaustion_test" || failed=1
done
exit $failed
