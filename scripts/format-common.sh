# Sourced by format.sh and check-format.sh: which sources are the tree's own
# to format, and the formatters.  clang-format has a version of its own, so
# that every machine formats alike (scripts/setup-machine.sh installs it).
pelo_clang_format=clang-format-19

# The C and C++ sources the project writes, NUL-separated.
pelo_cpp_sources() {
    find peloNativeBridge tests bench examples launcher -type f \
         \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z
}

# The Java sources the formatter covers (the includes of the format profile
# of java/pom.xml), relative to java/, NUL-separated.
pelo_java_sources() {
    (cd java && find src test e2e -type f -name '*.java' -print0 | sort -z)
}

# Runs the Java formatter's goal (apply or check) on the Maven project in
# the directory $2, with the Maven repository of this tree.
pelo_java_format() {
    MAVEN_OPTS="-Dmaven.repo.local=$PWD/build/m2 ${MAVEN_OPTS:-}" mvn -q -f "$2/pom.xml" -Pformat "spotless:$1"
}
