# Sourced by the fault scripts (sweep.sh, exhaustion.sh, soak.sh): builds
# the trees they run in, as run-tests.sh configures them, and runs a
# binary with its figures lines picked out.
. ./scripts/setup-machine.sh

# build_tree NAME TARGET...: configures build/NAME (plain, asan or tsan)
# and builds the given targets; the log is build/NAME/faults-build.log.
build_tree() {
    local name=$1
    shift
    local options=()
    case $name in
    plain) ;;
    asan) options=(-DPELO_SANITIZE="address;undefined" -DPELO_BUILD_BENCH=OFF) ;;
    tsan) options=(-DPELO_SANITIZE=thread -DPELO_BUILD_BENCH=OFF) ;;
    *) echo "unknown build $name (plain, asan or tsan)" >&2; return 1 ;;
    esac
    local dir=build/$name
    mkdir -p "$dir"
    echo "Building $* in $dir" >&2
    if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" &&
           cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "$@"; } >"$dir/faults-build.log" 2>&1; then
        tail -n 40 "$dir/faults-build.log" >&2
        echo "the build in $dir failed; see $dir/faults-build.log" >&2
        return 1
    fi
}

# run_figures TREE PATTERN COMMAND...: runs the command, keeps its whole
# output in build/TREE/faults-LAST.log, prints the lines that match
# PATTERN with the tree's name in front, and fails when the command does.
run_figures() {
    local tree=$1 pattern=$2
    shift 2
    local log=build/$tree/faults-last.log
    local status=0
    "$@" >"$log" 2>&1 || status=$?
    grep -E "$pattern" "$log" | sed -E "s/^[0-9]+: //; s/^/$tree: /" || true
    if [ $status -ne 0 ]; then
        grep -E "FAILED|Failure|FAIL:" "$log" | head -n 20 >&2 || true
        echo "$tree: $* failed (status $status); see $log" >&2
    fi
    return $status
}
