#!/usr/bin/env bash
# Formats the tree's own sources in place: C and C++ under peloNativeBridge/,
# tests/, bench/, examples/ and launcher/ with clang-format (.clang-format),
# Java under java/ with the formatter of java/pom.xml's format profile.
# scripts/check-format.sh says which files this would change.
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/setup-machine.sh
. ./scripts/format-common.sh

pelo_cpp_sources | xargs -0 -r "$pelo_clang_format" -i
pelo_java_format apply java
