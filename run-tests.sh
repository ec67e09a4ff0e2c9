#!/usr/bin/env bash
# Installs what is missing, builds the Java server once with Maven (its
# JUnit suites, its sources and Javadoc jars, the artifact installed into
# a Maven repository of this tree's own, build/m2), then builds and runs
# every other test three times against that jar: plain, under
# AddressSanitizer+UndefinedBehaviorSanitizer, and under ThreadSanitizer;
# then runs each fuzz target for 30 seconds (scripts/fuzz.sh;
# PELO_FUZZ_SECONDS sets the time, 0 leaves fuzzing out).
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup-machine.sh
# Unformatted code fails the run before anything is built (scripts/format.sh formats it).
scripts/check-format.sh

jobs=${PELO_JOBS:-$(nproc)}
top=$PWD
maven_repo=$top/build/m2
MAVEN_OPTS="-Dmaven.repo.local=$maven_repo ${MAVEN_OPTS:-}" mvn -f java/pom.xml install

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELO_WERROR=ON \
          -DPELO_SERVER_JAR="$top/java/target/nativebridge-server.jar" -DPELO_MAVEN_REPO="$maven_repo" "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

run_suite build/plain
run_suite build/asan -DPELO_SANITIZE="address;undefined" -DPELO_BUILD_BENCH=OFF
run_suite build/tsan -DPELO_SANITIZE=thread -DPELO_BUILD_BENCH=OFF
fuzz_seconds=${PELO_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
    scripts/fuzz.sh "$fuzz_seconds"
    echo "All tests passed: Java (Maven), plain, ASan+UBSan, TSan; fuzzing found nothing in $fuzz_seconds s per target."
else
    echo "All tests passed: Java (Maven), plain, ASan+UBSan, TSan."
fi
