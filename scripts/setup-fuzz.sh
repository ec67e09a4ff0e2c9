# Sourced by scripts/fuzz.sh: installs what the fuzz targets need beyond the
# ordinary build (Debian's clang, its sanitizer and libFuzzer runtimes, and
# the llvm tools of a coverage report) when any is missing.
pelo_fuzz_packages=(clang libclang-rt-dev llvm)
pelo_fuzz_missing=()
for p in "${pelo_fuzz_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || pelo_fuzz_missing+=("$p")
done
if [ ${#pelo_fuzz_missing[@]} -gt 0 ]; then
    echo "Installing: ${pelo_fuzz_missing[*]}"
    pelo_sudo=()
    [ "$(id -u)" -eq 0 ] || pelo_sudo=(sudo)
    "${pelo_sudo[@]}" apt-get update
    "${pelo_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pelo_fuzz_missing[@]}"
fi
