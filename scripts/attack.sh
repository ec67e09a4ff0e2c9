#!/usr/bin/env bash
# Attacks a Java server in a JVM of its own (1 GiB heap) and prints one ATTACK line per attack:
# peak and final heap, threads at the end, the worst latency of a healthy peer beside it.
#   scripts/attack.sh [ATTACK...]   unread-runs unread-small nested closed-sleepers connections
#                                   (all of them when none is named)
# PELO_ATTACK_JAVA names the Maven project to build and attack (default java/), so that an older
# checkout's server can be measured with the same driver copied into its test directory.
set -euo pipefail
cd "$(dirname "$0")/.."
java_dir=${PELO_ATTACK_JAVA:-java}
repo=${PELO_MAVEN_REPO:-$PWD/build/m2}
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(unread-runs unread-small nested closed-sleepers connections)
mvn -o -q -f "$java_dir/pom.xml" -Dmaven.repo.local="$repo" test-compile
jars=$(find "$repo" \( -name 'junit-jupiter-api-*.jar' -o -name 'opentest4j-*.jar' \
    -o -name 'junit-platform-commons-*.jar' -o -name 'apiguardian-api-*.jar' \) | tr '\n' ':')
for attack in "${attacks[@]}"; do
    java -Xmx1g -cp "$java_dir/target/classes:$java_dir/target/test-classes:$jars" pelo.nativebridge.AttackDriver "$attack" \
        2> >(grep -v '^WARNING\|^[A-Z][a-z][a-z] [0-9]' >&2 || true)
done
