# java_roundtrip: requests against the real Java server; needs the Java
# fixtures that the end-to-end tests build.
if(TARGET peloNativeBridgeE2EFixtures)
  get_target_property(_bench_server_jar peloNativeBridgeServer JAR_FILE)
  get_target_property(_bench_fixtures_jar peloNativeBridgeE2EFixtures JAR_FILE)
  add_executable(java_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/java_roundtrip.cpp
                                ${PROJECT_SOURCE_DIR}/tests/e2e/java_server.cpp)
  target_include_directories(java_roundtrip PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(java_roundtrip PRIVATE
    PELO_E2E_JAVA="${Java_JAVA_EXECUTABLE}"
    PELO_E2E_CLASSPATH="${_bench_server_jar}:${_bench_fixtures_jar}")
  target_link_libraries(java_roundtrip PRIVATE peloNativeBridge benchmark::benchmark pelo_warnings)
  add_dependencies(java_roundtrip peloNativeBridgeE2EFixtures)
endif()
