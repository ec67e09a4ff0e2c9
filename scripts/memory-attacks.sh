#!/usr/bin/env bash
# Peers that try to make the Java server hold memory or classes without
# bound, each against a server of its own in a JVM of its own with a 1 GiB
# heap; one ATTACK line each: how the requests were answered, heap (after a
# collection, and its peak) and metaspace at the end.
#   scripts/memory-attacks.sh [ATTACK...]   default: all of them
# CLASSES=dir:dir names the server's and the driver's classes (default the
# Maven build's java/target/classes and java/target/test-classes, built
# first); FIELD_GETS=N the field gets of the field-types attack (600000).
set -euo pipefail
cd "$(dirname "$0")/.."
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(array-types field-types results empty-strings huge-string big-arguments)
if [ -z "${CLASSES:-}" ]; then
    MAVEN_OPTS="-Dmaven.repo.local=$PWD/build/m2 ${MAVEN_OPTS:-}" mvn -o -q -f java/pom.xml test-compile
    CLASSES=java/target/classes:java/target/test-classes
fi
for attack in "${attacks[@]}"; do
    java -Xmx1g -cp "$CLASSES" pelo.nativebridge.MemoryAttacks "$attack" "${FIELD_GETS:-600000}" 2>&1 |
        grep -E '^ATTACK|Exception|Error' || echo "ATTACK $attack: the driver failed"
done
