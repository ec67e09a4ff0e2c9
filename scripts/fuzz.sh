#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz (clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, the library's sources built again) and runs
# each for the given time, all at once; the Java request reader runs beside
# them under its seeded driver.
#
#   scripts/fuzz.sh [SECONDS] [--coverage] [TARGET...]
#
# SECONDS defaults to 60.  TARGETs: stream signature tables java_reader (all
# when none is named).  Each target starts from its checked-in seeds
# (tests/fuzz/corpus/TARGET) and from what earlier runs added in
# build/fuzz/corpus/TARGET.  Findings land in build/fuzz/findings/TARGET,
# logs in build/fuzz/logs.  --coverage then replays each native target's
# corpus under a build with the compiler's coverage instrumentation
# (build/fuzz-cov) and prints the library's line coverage per target.
# PELO_FUZZ_JAVA_ALLOCATION_MIB (576: the server's default byte quota of a
# connection, 512 MiB, and room for the bookkeeping) is what one request may
# make the Java server allocate.  Exit status 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
coverage=0
targets=()
for arg in "$@"; do
    case "$arg" in
    --coverage) coverage=1 ;;
    [0-9]*) seconds=$arg ;;
    stream | signature | tables | java_reader) targets+=("$arg") ;;
    *) echo "usage: $0 [SECONDS] [--coverage] [stream|signature|tables|java_reader]..." >&2; exit 2 ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(stream signature tables java_reader)

. ./scripts/setup-fuzz.sh

jobs=$(nproc)
build=build/fuzz
configure() {
    local dir=$1
    shift
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELO_BUILD_FUZZ=ON \
        -DPELO_BUILD_TESTS=OFF -DPELO_BUILD_BENCH=OFF "$@" >/dev/null
}
# The server jar of run-tests.sh's Maven build, when there is one; else the
# fuzz build runs Maven itself.
server_jar=()
[ -f java/target/nativebridge-server.jar ] && server_jar=(-DPELO_SERVER_JAR="$PWD/java/target/nativebridge-server.jar")
configure "$build" -DPELO_SANITIZE="address;undefined" "${server_jar[@]}"
native=()
for t in "${targets[@]}"; do
    [ "$t" = java_reader ] || native+=("fuzz_$t")
done
build_targets=("${native[@]}")
[[ " ${targets[*]} " == *" java_reader "* ]] && build_targets+=(pelo_fuzz_java_reader)
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

mkdir -p "$build/logs"
# Per target: its longest input, and its dictionary when it has one.  The
# stream target starts threads for every input, and AddressSanitizer keeps a
# few hundred bytes for every thread that ever ran: its memory grows slowly
# over hours.
options_for() {
    case "$1" in
    stream) echo "-max_len=8192 -dict=tests/fuzz/stream.dict -rss_limit_mb=4096" ;;
    signature) echo "-max_len=1024 -dict=tests/fuzz/signature.dict" ;;
    tables) echo "-max_len=1024" ;;
    esac
}

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t" "$build/findings/$t"
    log="$build/logs/$t.log"
    if [ "$t" = java_reader ]; then
        java -Xmx1g -Dpelo.fuzz.allocationLimitMiB="${PELO_FUZZ_JAVA_ALLOCATION_MIB:-576}" \
            -cp "$(cat "$build/tests/fuzz/java_reader.classpath")" \
            pelo.nativebridge.RequestReaderFuzz "$seconds" tests/fuzz/corpus/java_reader "$build/findings/$t" \
            >"$log" 2>&1 &
    else
        # shellcheck disable=SC2046
        "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 \
            $(options_for "$t") -artifact_prefix="$build/findings/$t/" \
            "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 &
    fi
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    echo "== $t ($seconds s): $([ $status -eq 0 ] && echo "no finding" || echo "FINDING, status $status")"
    grep -E '^(stat::|fault:)|#[0-9]+ +DONE' "$build/logs/$t.log" | sed 's/^/   /' || true
    if [ $status -ne 0 ]; then
        failed=1
        grep -E 'FINDING|FAULT|ERROR: |SUMMARY: |Test unit written' "$build/logs/$t.log" | head -20 | sed 's/^/   /'
        echo "   full log: $build/logs/$t.log"
    fi
done

if [ $coverage -eq 1 ] && [ ${#native[@]} -gt 0 ]; then
    cov=build/fuzz-cov
    configure "$cov" -DPELO_SANITIZE= -DPELO_BUILD_JAVA=OFF \
        "-DPELO_FUZZ_INSTRUMENT=-fprofile-instr-generate;-fcoverage-mapping" -DPELO_FUZZ_LINK=-fprofile-instr-generate
    cmake --build "$cov" -j "$jobs" --target "${native[@]}"
    library=$(ls peloNativeBridge/runtime/*.cpp peloNativeBridge/javaaccess/*.cpp peloNativeBridge/nativefunctions/*.cpp)
    # The files each target is about, besides the whole library.
    own_files() {
        case "$1" in
        stream) echo peloNativeBridge/runtime/{exchange,connection,wire,status,waiting}.cpp \
            peloNativeBridge/nativefunctions/{invocation,arguments,registry}.cpp peloNativeBridge/javaaccess/handoff.cpp ;;
        signature) echo peloNativeBridge/javaaccess/signature.cpp ;;
        tables) echo peloNativeBridge/javaaccess/{population,bitfields}.cpp ;;
        esac
    }
    lines() {
        # shellcheck disable=SC2086
        llvm-cov report "$cov/tests/fuzz/fuzz_$1" -instr-profile="$cov/$1.profdata" $2 | tail -1 |
            awk '{ printf "%s of %s lines (%s)", $8 - $9, $8, $10 }'
    }
    for t in "${targets[@]}"; do
        [ "$t" = java_reader ] && continue
        rm -f "$cov/$t".*.profraw
        # shellcheck disable=SC2046
        LLVM_PROFILE_FILE="$cov/$t.%p.profraw" "$cov/tests/fuzz/fuzz_$t" -runs=0 $(options_for "$t") \
            "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$build/logs/$t.coverage.log" 2>&1 || true
        llvm-profdata merge -sparse "$cov/$t".*.profraw -o "$cov/$t.profdata"
        echo "== $t: line coverage over its corpus ($(ls "$build/corpus/$t" | wc -l) inputs kept)"
        echo "   its own files: $(lines "$t" "$(own_files "$t")"); the whole library: $(lines "$t" "$library")"
    done
fi
exit $failed
