#!/usr/bin/env bash
# consumers.sh STEP: uses the library the way a user of each ecosystem does,
# with the commands of docs/guide.md.  CTest runs each step as a test.
#
#   install        cmake --install of this build into a prefix, then the tree is moved
#   find_package   a C and a C++ program built with CMake against the moved tree, each by
#                  the headers' paths under include/peloNativeBridge/ and by their first paths
#                  (app/first_paths.c, cpp_app/first_paths.cpp)
#   pkg_config     the C program built with cc and pkg-config, by both paths
#   subdirectory   a CMake project that adds the source tree and links its ALIAS targets, the
#                  same programs by both paths
#   maven          a Java application depending on pelo:nativebridge-server from the local
#                  repository; it launches the find_package program, the launcher found on
#                  PATH, then again from the installed jar, the launcher found in its tree,
#                  then with nothing but the artifact, the launcher the jar carries
#   packages       the Debian packages of this build (cpack), unpacked into a scratch root
#                  with dpkg -x: a C and a C++ program built against that root, and the
#                  Java application run from its jar, launching the C program through its
#                  launcher
#
# Environment: PELO_SOURCE_DIR, PELO_BUILD_DIR (the build to install), WORK (a directory of
# this script's own), PELO_MAVEN_REPO (Maven's local repository; empty: Maven's default).
# Nothing runs with LD_LIBRARY_PATH.
set -euo pipefail
unset LD_LIBRARY_PATH
step=$1
PREFIX=$WORK/prefix
version=$(sed -n 's/^#define XNB_VERSION_STRING "\(.*\)"$/\1/p' "$PELO_BUILD_DIR/include/peloNativeBridgeVersion.h")

# What the program printed (its standard input here): the header's and the library's version,
# which must agree, and the text of a connect to a path where no server listens.
check_app() {
    local out
    out=$(cat)
    echo "$out"
    grep -qx "header $version, library $version" <<<"$out"
    grep -qx 'Error calling connect() on "/nonexistent/NativeBridgeServer": No such file or directory; no server is listening there' <<<"$out"
}

case $step in
install)
    rm -rf "$WORK/staging" "$PREFIX" "$WORK/build"
    mkdir -p "$WORK/build"
    cd "$WORK"
    ln -s "$PELO_BUILD_DIR" build/plain
    # Installed trees may move: installed into staging, the tree is used where it was moved to,
    # and nothing in it may name where it was installed.
    PREFIX=$WORK/staging
    cmake --install build/plain --prefix "$PREFIX"
    PREFIX=$WORK/prefix
    mv "$WORK/staging" "$PREFIX"
    # The headers under include/peloNativeBridge/ and include/peloPlatform/; at the top of include/,
    # only the forwarding headers of their first paths.
    for f in include/peloNativeBridge/peloNativeBridge.h include/peloNativeBridge/peloNativeBridgeVersion.h \
             include/peloNativeBridge/peloNativeBridgeStatus.h include/peloNativeBridge/peloNativeBridge.hpp \
             include/peloNativeBridge/errors.hpp include/peloNativeBridge/objects.hpp include/peloNativeBridge/arrays.hpp \
             include/peloNativeBridge/structures.hpp include/peloNativeBridge/functions.hpp \
             include/peloNativeBridge/connection.hpp \
             include/peloNativeBridge/detail/config.hpp include/peloNativeBridge/detail/java_types.hpp \
             include/peloPlatform/peloPlatform.h \
             lib/libpeloNativeBridge.so lib/libpeloNativeBridge.so.1 lib/libpeloPlatform.so.1 \
             lib/cmake/peloNativeBridge/peloNativeBridgeConfig.cmake \
             lib/cmake/peloNativeBridge/peloNativeBridgeConfigVersion.cmake \
             lib/pkgconfig/peloNativeBridge.pc libexec/peloNativeBridgeLauncher share/java/peloNativeBridgeServer.jar \
             share/man/man1/peloNativeBridgeLauncher.1.gz; do
        test -e "$PREFIX/$f" || { echo "not installed: $f"; exit 1; }
    done
    top=$(cd "$PREFIX/include" && LC_ALL=C ls | tr '\n' ' ')
    test "$top" = "peloNativeBridge peloNativeBridge.h peloNativeBridge.hpp peloPlatform peloPlatform.h " ||
        { echo "include/ holds: $top"; exit 1; }
    if grep -rlF "$WORK/staging" "$PREFIX"; then
        echo "the files above name the prefix they were installed to"
        exit 1
    fi
    ;;
find_package)
    rm -rf "$WORK/find_package"
    mkdir -p "$WORK/find_package"
    cd "$WORK/find_package"
    cp "$PELO_SOURCE_DIR/tests/consumers/find_package/CMakeLists.txt" "$PELO_SOURCE_DIR"/tests/consumers/app/*.c \
       "$PELO_SOURCE_DIR"/tests/consumers/cpp_app/*.cpp .
    cmake -S . -B build -DCMAKE_PREFIX_PATH="$PREFIX"
    cmake --build build
    ./build/app | check_app
    for app in app_first_paths cpp_app cpp_app_first_paths; do
        PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir ./build/$app | check_app
    done
    ;;
pkg_config)
    rm -rf "$WORK/pkg_config"
    mkdir -p "$WORK/pkg_config"
    cd "$WORK/pkg_config"
    cp "$PELO_SOURCE_DIR/tests/consumers/app/app.c" .
    export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
    test "$(pkg-config --modversion peloNativeBridge)" = "$version"
    cc app.c $(pkg-config --cflags --libs peloNativeBridge) -Wl,-rpath,"$(pkg-config --variable=libdir peloNativeBridge)" -o app
    PELO_TRACE_FILE=trace.log ./app | check_app
    # The header's first path serves with the same flags.
    cp "$PELO_SOURCE_DIR/tests/consumers/app/first_paths.c" .
    cc first_paths.c $(pkg-config --cflags --libs peloNativeBridge) \
       -Wl,-rpath,"$(pkg-config --variable=libdir peloNativeBridge)" -o app_first_paths
    ./app_first_paths | check_app
    # The trace of an installed library: time, thread and record on each line.
    grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z \[[0-9]+\] XNBRCLBF: Call to xnbCreateNativeBridgeConnection\(\)' trace.log
    ;;
subdirectory)
    rm -rf "$WORK/subdirectory"
    cmake -S "$PELO_SOURCE_DIR/tests/consumers/subdirectory" -B "$WORK/subdirectory" -DPELO_SOURCE_DIR="$PELO_SOURCE_DIR"
    cmake --build "$WORK/subdirectory" -j 4
    # Only the libraries and the launcher are built for a project that adds the tree.
    test ! -e "$WORK/subdirectory/peloNativeBridge/tests"
    for app in app app_first_paths cpp_app cpp_app_first_paths; do
        PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir "$WORK/subdirectory/$app" | check_app
    done
    ;;
maven)
    rm -rf "$WORK/maven"
    cp -r "$PELO_SOURCE_DIR/tests/consumers/maven" "$WORK/maven"
    cd "$WORK/maven"
    mkdir .mvn
    echo "-B -ntp${PELO_MAVEN_REPO:+ -Dmaven.repo.local=$PELO_MAVEN_REPO}" >.mvn/maven.config
    mvn package
    APP=$WORK/find_package/build/app
    # The jar from the local repository has no launcher beside it: PATH has one.
    PATH=$PREFIX/libexec:$PATH java -p target/app.jar:target/lib -m app/pelo.consumer.Main "$APP"
    # The installed jar finds the launcher in its own tree; PATH has none.  Its log shows the
    # connection of the launched program.
    cp "$PELO_SOURCE_DIR/tests/consumers/maven/logging.properties" .
    java -Djava.util.logging.config.file=logging.properties -p "$PREFIX/share/java/peloNativeBridgeServer.jar:target/app.jar" -m app/pelo.consumer.Main "$APP" 2>log.txt
    cat log.txt
    grep -q "FINE: accepted native-bridge-1 (user $(id -un))" log.txt
    grep -qF "FINE: launched [$APP, --serve] through $PREFIX/libexec/peloNativeBridgeLauncher as process" log.txt
    # Only the Maven artifact: no launcher on PATH, beside the jar or in a tree around it.  The
    # jar's own launcher is copied out into the user's cache, private, and run from there.
    PATH=$(dirname "$(command -v java)"):/usr/bin:/bin
    if command -v peloNativeBridgeLauncher; then echo "a launcher is on PATH: $PATH"; exit 1; fi
    cache=$WORK/maven/cache
    XDG_CACHE_HOME=$cache java -Djava.util.logging.config.file=logging.properties -p target/app.jar:target/lib \
        -m app/pelo.consumer.Main "$APP" 2>log-carried.txt
    cat log-carried.txt
    carried=$cache/peloNativeBridge/peloNativeBridgeLauncher-$version
    grep -qF "FINE: launched [$APP, --serve] through $carried as process" log-carried.txt
    test "$(stat -c %a "$cache/peloNativeBridge") $(stat -c %a "$carried")" = "700 700"
    # A copy that was tampered with is replaced before anything runs it.
    printf '#!/bin/sh\nexit 3\n' >"$carried"
    XDG_CACHE_HOME=$cache java -p target/app.jar:target/lib -m app/pelo.consumer.Main "$APP"
    mkdir jar && (cd jar && jar xf ../target/lib/nativebridge-server-"$version".jar pelo/nativebridge/linux-x86_64)
    cmp "$carried" jar/pelo/nativebridge/linux-x86_64/peloNativeBridgeLauncher
    # The guide's recording of the bridge's events, from the JVM's start, printed once it ended.
    cp "$PELO_SOURCE_DIR/tests/consumers/maven/bridge.jfc" .
    (
        export JAVA_TOOL_OPTIONS=-XX:StartFlightRecording:settings=default,settings=bridge.jfc,filename=bridge.jfr
        XDG_CACHE_HOME=$cache java -p target/app.jar:target/lib -m app/pelo.consumer.Main "$APP"
    )
    jfr print --events pelo.nativebridge.RequestServed,pelo.nativebridge.CallMade bridge.jfr >events.txt
    grep -q 'pelo.nativebridge.CallMade' events.txt
    grep -q 'pelo.nativebridge.RequestServed' events.txt
    jfr summary bridge.jfr
    ;;
packages)
    rm -rf "$WORK/packages"
    mkdir -p "$WORK/packages"
    cd "$WORK/packages"
    mkdir build
    ln -s "$PELO_BUILD_DIR" build/plain
    cpack -G DEB --config build/plain/CPackConfig.cmake -B debs
    deb() { echo debs/"$1"_"$version"-1_*.deb; }
    runtime=$(deb libpelonativebridge1) dev=$(deb libpelonativebridge-dev) server=$(deb pelonativebridge-server)
    # Each package holds its own part of the tree, and no package another's.
    holds() {
        local package=$1 listing
        shift
        listing=$(dpkg-deb -c "$package" | awk '{print $6}')
        echo "$listing"
        for f; do
            grep -qx "\./usr/$f" <<<"$listing" || { echo "$package lacks $f"; exit 1; }
        done
    }
    holds "$runtime" 'lib/\(.*/\)\?libpeloNativeBridge\.so\.1' 'lib/\(.*/\)\?libpeloNativeBridge\.so\.1\.[0-9.]*' \
        'lib/\(.*/\)\?libpeloPlatform\.so\.1'
    holds "$dev" include/peloNativeBridge.h include/peloNativeBridge.hpp include/peloNativeBridge/peloNativeBridge.h \
        include/peloNativeBridge/peloNativeBridge.hpp include/peloNativeBridge/objects.hpp \
        include/peloNativeBridge/peloNativeBridgeStatus.h include/peloNativeBridge/peloNativeBridgeVersion.h \
        include/peloPlatform/peloPlatform.h include/peloPlatform.h 'lib/\(.*/\)\?libpeloNativeBridge\.so' \
        'lib/\(.*/\)\?cmake/peloNativeBridge/peloNativeBridgeConfig\.cmake' 'lib/\(.*/\)\?pkgconfig/peloNativeBridge\.pc'
    holds "$server" libexec/peloNativeBridgeLauncher share/java/peloNativeBridgeServer.jar \
        share/man/man1/peloNativeBridgeLauncher.1.gz
    if dpkg-deb -c "$runtime" | grep -E 'include/|\.so$|\.jar$'; then echo "the runtime package holds development files"; exit 1; fi
    # Declared dependencies: the development files on exactly this runtime, the server on Java.
    test "$(dpkg-deb -f "$dev" Depends)" = "libpelonativebridge1 (= $version-1)"
    dpkg-deb -f "$runtime" Depends | grep -q 'libc6'
    dpkg-deb -f "$server" Depends | grep -q 'java17-runtime-headless'
    dpkg-deb -e "$runtime" control
    grep -qx "libpeloNativeBridge 1 libpelonativebridge1 (>= $version-1)" control/shlibs

    for package in "$runtime" "$dev" "$server"; do dpkg -x "$package" root; done
    ROOT=$WORK/packages/root/usr
    # A C program, built with pkg-config against the unpacked root.
    cp "$PELO_SOURCE_DIR/tests/consumers/app/app.c" .
    export PKG_CONFIG_PATH=$(dirname "$(find "$ROOT" -name peloNativeBridge.pc)")
    test "$(pkg-config --modversion peloNativeBridge)" = "$version"
    cc app.c $(pkg-config --cflags --libs peloNativeBridge) -Wl,-rpath,"$(pkg-config --variable=libdir peloNativeBridge)" -o app
    ./app | check_app
    # A C++ program, built with CMake's find_package against the same root.
    cmake -S "$PELO_SOURCE_DIR/tests/consumers/cpp_app" -B cpp_app -DCMAKE_PREFIX_PATH="$ROOT" \
          -DCMAKE_BUILD_RPATH="$(pkg-config --variable=libdir peloNativeBridge)"
    cmake --build cpp_app
    PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir ./cpp_app/cpp_app | check_app
    # The launcher and its manual page.
    "$ROOT/libexec/peloNativeBridgeLauncher" --help | grep -q '^usage: peloNativeBridgeLauncher <socketPath> <program>'
    zcat "$ROOT/share/man/man1/peloNativeBridgeLauncher.1.gz" | groff -man -Tutf8 -ww -z 2>man-warnings.txt
    if [ -s man-warnings.txt ]; then cat man-warnings.txt; exit 1; fi
    # A Java program run from the packaged jar launches the C program through the packaged launcher.
    jar=$ROOT/share/java/peloNativeBridgeServer.jar
    javac -d classes -p "$jar" $(find "$PELO_SOURCE_DIR/tests/consumers/maven/src/main/java" -name '*.java')
    cp "$PELO_SOURCE_DIR/tests/consumers/maven/logging.properties" .
    java -Djava.util.logging.config.file=logging.properties -p "$jar:classes" -m app/pelo.consumer.Main "$PWD/app" 2>log.txt
    cat log.txt
    grep -qF "FINE: launched [$PWD/app, --serve] through $ROOT/libexec/peloNativeBridgeLauncher as process" log.txt
    ;;
*)
    echo "unknown step $step" >&2
    exit 64
    ;;
esac
echo "consumer step $step passed"
