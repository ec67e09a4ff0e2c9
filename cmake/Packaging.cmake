# Packaging.cmake: Debian packages of the install components, built with `cpack -G DEB`.
#
#   lib<name><soversion>  the shared libraries (Debian's shared-library naming)
#   lib<name>-dev         headers, link names, the CMake package, the pkg-config file
#   <name>-server         the Java server's jar in /usr/share/java, the launcher and its manual page
#
# The packages install under /usr.  Configure with -DCMAKE_INSTALL_PREFIX=/usr for
# Debian's multiarch library directory; a build for /usr/local puts the libraries in
# /usr/lib, which the dynamic loader searches as well.
string(TOLOWER ${PROJECT_NAME} _pelo_package)
set(PELO_RUNTIME_PACKAGE lib${_pelo_package}${PROJECT_VERSION_MAJOR})
set(PELO_DEV_PACKAGE lib${_pelo_package}-dev)
set(PELO_SERVER_PACKAGE ${_pelo_package}-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_pelo_package})
set(CPACK_PACKAGE_VENDOR "peloNativeBridge")
set(CPACK_PACKAGE_CONTACT "peloNativeBridge maintainers <maintainers@pelonativebridge.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native code and a Java process working on each other's objects over a Unix-domain socket")
set(CPACK_COMPONENTS_ALL runtime dev server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends on the C and C++ runtimes as dpkg-shlibdeps finds them (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without the build's debug information, as Debian ships binaries.
set(CPACK_STRIP_FILES ON)
set(_pelo_exact "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PELO_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 The shared library libpeloNativeBridge, with which a native program calls
 into the Java server and serves the functions Java calls, and
 libpeloPlatform, the platform services it uses.")
# A shlibs file and the ldconfig trigger, so programs built against the
# package depend on it by its soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PELO_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PELO_RUNTIME_PACKAGE} (= ${_pelo_exact})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (development files)
 The C and C++ headers, the link names of the libraries, the CMake package
 (find_package(peloNativeBridge)) and the pkg-config file.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${PELO_SERVER_PACKAGE})
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION java)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
# The programs the server launches are built against the library.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS ${PELO_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_SERVER_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (Java server)
 The Java server in /usr/share/java/peloNativeBridgeServer.jar, which keeps
 the Java objects native programs name, and the launcher it starts native
 programs with, peloNativeBridgeLauncher(1).")

# dpkg-deb names amd64 what CMake calls x86_64.
find_program(PELO_DPKG dpkg)
if(PELO_DPKG)
  execute_process(COMMAND ${PELO_DPKG} --print-architecture OUTPUT_VARIABLE _pelo_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_pelo_arch})
  set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE ${_pelo_arch})
endif()

include(CPack)
