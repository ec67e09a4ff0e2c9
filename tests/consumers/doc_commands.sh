#!/usr/bin/env bash
# doc_commands.sh SOURCE_DIR: the user documentation shows only what the tests do.
#
# Every line of a ```sh block in docs/*.md must be a command that consumers.sh or run-tests.sh
# runs, as written; the guide's program is the consumers' app.c.
set -euo pipefail
src=$1
runners=("$src/tests/consumers/consumers.sh" "$src/run-tests.sh")
status=0
for doc in "$src"/docs/*.md; do
    while IFS= read -r line; do
        if ! grep -qF -- "$line" "${runners[@]}"; then
            echo "${doc#"$src"/}: no test runs: $line"
            status=1
        fi
    done < <(awk '/^```/ { if (inside) { inside = 0 } else if ($0 == "```sh") { inside = 1 }; next }
                  inside && NF && $1 !~ /^#/' "$doc")
done
guide_app=$(awk '/tests\/consumers\/app\/app\.c/ { named = 1 }
                 named && /^```/ { if (inside) { exit } else if ($0 == "```c") { inside = 1 }; next }
                 inside' "$src/docs/guide.md")
if ! diff <(printf '%s\n' "$guide_app") "$src/tests/consumers/app/app.c"; then
    echo "docs/guide.md: its app.c is not tests/consumers/app/app.c"
    status=1
fi
exit $status
