# e2e_faults.cmake: fault tests against the real Java server, from both sides.
#
# fault_native_program is what the Java suite launches and kills mid-call;
# the native side's exhaustion and soak tests are e2e_*_test binaries that
# e2e.cmake builds like the others.
add_executable(fault_native_program ${CMAKE_CURRENT_LIST_DIR}/programs/fault_native_program.cpp)
target_link_libraries(fault_native_program PRIVATE peloNativeBridge pelo_warnings)

foreach(test e2e_exhaustion_test e2e_soak_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE pelo_fault_support)
  endif()
endforeach()

if(NOT TARGET peloNativeBridgeE2ETests)
  return()
endif()
get_target_property(_faults_tests_jar peloNativeBridgeE2ETests JAR_FILE)
get_target_property(_faults_fixtures_jar peloNativeBridgeE2EFixtures JAR_FILE)
get_target_property(_faults_server_jar peloNativeBridgeServer JAR_FILE)
add_test(NAME e2e_java_NativeProcessKilledTest
  COMMAND ${Java_JAVA_EXECUTABLE}
    -Dpelo.launcher=$<TARGET_FILE:peloNativeBridgeLauncher>
    -Dpelo.e2e.faultProgram=$<TARGET_FILE:fault_native_program>
    -jar ${PELO_JUNIT_CONSOLE}
    --class-path ${_faults_tests_jar}:${_faults_fixtures_jar}:${_faults_server_jar}
    --select-class pelo.nativebridge.e2e.NativeProcessKilledTest
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests)
set_tests_properties(e2e_java_NativeProcessKilledTest PROPERTIES TIMEOUT 300 LABELS "e2e;java")
add_dependencies(peloNativeBridgeE2ETests fault_native_program)
