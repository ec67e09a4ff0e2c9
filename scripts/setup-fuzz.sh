# Sourced by scripts/fuzz.sh: what the ordinary build needs (scripts/setup-machine.sh)
# and besides it clang's libFuzzer and sanitizer runtimes and the llvm tools of a
# coverage report, installed when missing.
pelo_extra_packages=(libclang-rt-dev llvm)
. "$(dirname "${BASH_SOURCE[0]}")/setup-machine.sh"
