#!/usr/bin/env bash
# Allocation failure sweeps and stream cuts, in full.
#   scripts/sweep.sh           every k of every scenario 20 times, under each
#                              setting of invocation threads and spinning, then
#                              every stream cut, and the native program killed
#                              at each stage of a Java call
#   scripts/sweep.sh --short   each k once, default settings (what CI runs)
# BUILDS="plain asan tsan" (the default) names the trees; JOBS=N the build's
# parallelism.  Prints one SWEEP line per sweep, CUTS and KILLED lines.
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/fault-common.sh

repeat=20
settings=("" "PELO_INVOCATION_THREADS=reuse" "PELO_SPIN_MICROSECONDS=0" "PELO_INVOCATION_THREADS=reuse PELO_SPIN_MICROSECONDS=0")
case ${1:-} in
--short) repeat=1; settings=("") ;;
"") ;;
*) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac

failed=0
for tree in ${BUILDS:-plain asan tsan}; do
    build_tree "$tree" alloc_sweep_test stream_cut_test peloNativeBridgeE2ETests fault_native_program \
        peloNativeBridgeLauncher
    for setting in "${settings[@]}"; do
        echo "== $tree: sweeps, each k $repeat times${setting:+, $setting}"
        run_figures "$tree" '^SWEEP' env PELO_SWEEP_REPEAT=$repeat $setting "build/$tree/tests/alloc_sweep_test" || failed=1
    done
    echo "== $tree: stream cuts"
    run_figures "$tree" '^CUTS' "build/$tree/tests/stream_cut_test" || failed=1
    run_figures "$tree" 'KILLED' ctest --test-dir "build/$tree" -R '^e2e_java_NativeProcessKilledTest$' -V || failed=1
done
exit $failed
