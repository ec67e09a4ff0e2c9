# e2e.cmake: end-to-end tests of the real library against the real Java server, from both sides.
#
# Native side: every e2e_*_test binary starts the Java FixtureServer per test
# and works on its published objects.  Java side: a JUnit suite launches
# e2e_native_program through the real launcher and calls its functions.
# Both sides carry the label "e2e" (ctest -L e2e); the JUnit suite also
# carries "java", as every Java test does.
set(_e2e_dir ${CMAKE_CURRENT_LIST_DIR}/e2e)

# Functions Java finds by symbol.  Their xnb calls bind to whatever copy of
# the library the loading process holds: the real shared library in the
# native program, the test binary's own copy (it exports it) in the tests.
add_library(e2e_functions SHARED ${_e2e_dir}/e2e_functions.cpp)
target_include_directories(e2e_functions PRIVATE $<TARGET_PROPERTY:peloNativeBridge,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(e2e_functions PRIVATE pelo_warnings)
set_target_properties(e2e_functions PROPERTIES PREFIX "lib" OUTPUT_NAME peloE2EFunctions)

# The native programs that Java launches, linked with the real shared library:
# one in C style, one of typed functions written with the C++ layer.
add_executable(e2e_native_program ${CMAKE_CURRENT_LIST_DIR}/programs/e2e_native_program.cpp)
target_link_libraries(e2e_native_program PRIVATE peloNativeBridge pelo_warnings)
add_executable(e2e_typed_program ${CMAKE_CURRENT_LIST_DIR}/programs/e2e_typed_program.cpp)
target_link_libraries(e2e_typed_program PRIVATE peloNativeBridge pelo_warnings)

if(NOT TARGET peloNativeBridgeE2EFixtures)
  message(WARNING "The Java server is not built: end-to-end tests left out")
  return()
endif()

get_target_property(_e2e_server_jar peloNativeBridgeServer JAR_FILE)
get_target_property(_e2e_fixtures_jar peloNativeBridgeE2EFixtures JAR_FILE)

file(GLOB _e2e_gtests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e_*test.cpp)
foreach(src ${_e2e_gtests})
  get_filename_component(test ${src} NAME_WE)
  pelo_add_test(${test} ${src} LABEL e2e)
  target_sources(${test} PRIVATE ${_e2e_dir}/java_server.cpp)
  target_include_directories(${test} PRIVATE ${_e2e_dir})
  target_compile_definitions(${test} PRIVATE
    PELO_E2E_JAVA="${Java_JAVA_EXECUTABLE}"
    PELO_E2E_CLASSPATH="${_e2e_server_jar}:${_e2e_fixtures_jar}"
    PELO_E2E_FUNCTIONS="$<TARGET_FILE:e2e_functions>")
  set_target_properties(${test} PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(${test} peloNativeBridgeE2EFixtures e2e_functions)
endforeach()

if(NOT TARGET peloNativeBridgeE2ETests)
  return()
endif()
get_target_property(_e2e_tests_jar peloNativeBridgeE2ETests JAR_FILE)
foreach(_class LaunchedProgramTest BoundFunctionsTest)
  add_test(NAME e2e_java_${_class}
    COMMAND ${Java_JAVA_EXECUTABLE}
      -Dpelo.launcher=$<TARGET_FILE:peloNativeBridgeLauncher>
      -Dpelo.e2e.program=$<TARGET_FILE:e2e_native_program>
      -Dpelo.e2e.typedProgram=$<TARGET_FILE:e2e_typed_program>
      -Dpelo.e2e.functions=$<TARGET_FILE:e2e_functions>
      -Dpelo.e2e.serverClasspath=${_e2e_fixtures_jar}:${_e2e_server_jar}
      -jar ${PELO_JUNIT_CONSOLE}
      --class-path ${_e2e_tests_jar}:${_e2e_fixtures_jar}:${_e2e_server_jar}
      --select-class pelo.nativebridge.e2e.${_class}
      --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests)
  set_tests_properties(e2e_java_${_class} PROPERTIES TIMEOUT 300 LABELS "e2e;java")
endforeach()
add_dependencies(peloNativeBridgeE2ETests peloNativeBridgeLauncher e2e_native_program e2e_typed_program e2e_functions)
