# consumers.cmake: the installed tree, the CMake package, the pkg-config file, add_subdirectory(),
# the Maven artifact and the Debian packages, each used as a user of that ecosystem uses it (consumers/consumers.sh).
#
# Every command of the user documentation is one of these tests' (or run-tests.sh's).
add_test(NAME docs_commands COMMAND ${CMAKE_CURRENT_LIST_DIR}/consumers/doc_commands.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_commands PROPERTIES TIMEOUT 60 LABELS consumers)

# Plain builds only: a program built against a sanitized library needs the sanitizer's own
# flags, which no user's build has; the library's code itself is covered by the other tests.
if(PELO_SANITIZE)
  return()
endif()
set(_consumers ${CMAKE_CURRENT_LIST_DIR}/consumers/consumers.sh)
set(_consumer_env
  PELO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  PELO_BUILD_DIR=${PROJECT_BINARY_DIR}
  WORK=${CMAKE_CURRENT_BINARY_DIR}/consumers
  PELO_MAVEN_REPO=${PELO_MAVEN_REPO})

function(pelo_consumer_test step)
  cmake_parse_arguments(PARSE_ARGV 1 _c "" "" "SETUP;REQUIRED")
  add_test(NAME consumer_${step} COMMAND ${_consumers} ${step})
  set_tests_properties(consumer_${step} PROPERTIES TIMEOUT 600 LABELS consumers
    ENVIRONMENT "${_consumer_env}" FIXTURES_SETUP "${_c_SETUP}" FIXTURES_REQUIRED "${_c_REQUIRED}")
endfunction()

pelo_consumer_test(install SETUP pelo_installed)
pelo_consumer_test(find_package REQUIRED pelo_installed SETUP pelo_consumer_app)
pelo_consumer_test(pkg_config REQUIRED pelo_installed)
pelo_consumer_test(subdirectory)
if(TARGET peloNativeBridgeServer)
  pelo_consumer_test(maven REQUIRED pelo_installed pelo_consumer_app)
  # The Debian packages hold the server, so they are made only with it.
  find_program(PELO_DPKG_DEB dpkg-deb)
  if(PELO_DPKG_DEB)
    pelo_consumer_test(packages)
  endif()
endif()
