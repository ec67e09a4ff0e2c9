#!/bin/sh
# run-demo.sh: builds everything in build/ and runs the demo; on a fresh Debian machine it first
# installs the packages that are missing (as root, or through sudo).
#
#   ./run-demo.sh              build directory build/
#   BUILD_DIR=out ./run-demo.sh
set -eu
cd "$(dirname "$0")"

packages="cmake g++ make openjdk-17-jdk-headless libgtest-dev libbenchmark-dev junit5"
missing=""
for package in $packages; do
    dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1; then
        as_root="sudo"
    else
        echo "run-demo.sh: missing packages:$missing; run as root to install them" >&2
        exit 1
    fi
    echo "run-demo.sh: installing$missing" >&2
    $as_root apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y $missing
fi

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exec "$build/examples/run-demo.sh"
