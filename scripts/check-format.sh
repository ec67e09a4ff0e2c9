#!/usr/bin/env bash
# Lists the files that scripts/format.sh would change, one a line, and
# exits 1 when there is any; 0 when the tree is formatted.  Nothing in the
# tree is changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. ./scripts/setup-machine.sh >&2
. ./scripts/format-common.sh

unformatted=0
while IFS= read -r -d '' file; do
    if ! "$pelo_clang_format" "$file" | cmp -s - "$file"; then
        echo "$file"
        unformatted=$((unformatted + 1))
    fi
done < <(pelo_cpp_sources)

# The formatter's own check names only the first few files: format a copy
# of the Java project and compare it with the tree.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/java"
tar -C java --exclude=./target -cf - . | tar -C "$scratch/java" -xf -
pelo_java_format apply "$scratch/java" >&2
while IFS= read -r -d '' file; do
    if ! cmp -s "java/$file" "$scratch/java/$file"; then
        echo "java/$file"
        unformatted=$((unformatted + 1))
    fi
done < <(pelo_java_sources)

if [ "$unformatted" -gt 0 ]; then
    echo "check-format.sh: $unformatted files are not formatted; scripts/format.sh formats them" >&2
    exit 1
fi
