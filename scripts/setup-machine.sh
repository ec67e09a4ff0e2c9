# Sourced by run-tests.sh and run-demo.sh: installs the Debian packages
# the build needs when any is missing (as root, with apt-get).  Maven then
# fetches the Java build's own plugins and test libraries from Maven Central.
# A script that needs more sets pelo_extra_packages first (scripts/setup-fuzz.sh).
# abigail-tools checks the library's ABI against its baseline; dpkg-dev
# gives the Debian packages their library dependencies; clang-format-19
# formats the C and C++ sources (scripts/format.sh), one version for all.
pelo_packages=(cmake make g++ clang binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev
               openjdk-17-jdk-headless maven junit5 abigail-tools dpkg-dev clang-format-19
               ${pelo_extra_packages[@]+"${pelo_extra_packages[@]}"})
pelo_missing=()
for p in "${pelo_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || pelo_missing+=("$p")
done
if [ ${#pelo_missing[@]} -gt 0 ]; then
    echo "Installing: ${pelo_missing[*]}"
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pelo_missing[@]}"
    else
        sudo apt-get update
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pelo_missing[@]}"
    fi
fi
