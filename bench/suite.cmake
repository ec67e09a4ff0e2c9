# The benchmark suite behind bench/run.sh: pelo_bench drives every group in
# child processes and prints the table; the Java peers and the gRPC
# reference are built when their tools are there.
set(_suite ${CMAKE_CURRENT_SOURCE_DIR}/suite)

add_library(pelo_bench_measure STATIC ${_suite}/measure.cpp)
target_include_directories(pelo_bench_measure PUBLIC ${_suite})
target_link_libraries(pelo_bench_measure PRIVATE pelo_warnings PUBLIC Threads::Threads)

add_executable(pelo_bench ${_suite}/main.cpp ${_suite}/groups.cpp ${_suite}/peers.cpp
                          ${_suite}/processes.cpp ${_suite}/table.cpp ${_suite}/allocations.cpp
                          ${_suite}/connections.cpp)
target_link_libraries(pelo_bench PRIVATE peloNativeBridge peloPlatform pelo_bench_measure pelo_warnings ${CMAKE_DL_LIBS})
# The requests and answers come from the tests' wire library, by the protocol's tables.
target_include_directories(pelo_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PELO_GENERATED_INTERNAL_DIR})
# Exported, so the library's allocations bind to the counting stand-ins.
set_target_properties(pelo_bench PROPERTIES ENABLE_EXPORTS ON)

if(TARGET peloNativeBridgeServer)
  find_package(Java 17 REQUIRED COMPONENTS Development)
  include(UseJava)
  set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror -encoding UTF-8)
  file(GLOB _suite_java CONFIGURE_DEPENDS ${_suite}/java/pelo/nativebridge/bench/*.java)
  add_jar(peloBenchPeers SOURCES ${_suite_java} INCLUDE_JARS peloNativeBridgeServer OUTPUT_NAME peloBenchPeers)
  get_target_property(_suite_server_jar peloNativeBridgeServer JAR_FILE)
  get_target_property(_suite_peers_jar peloBenchPeers JAR_FILE)
  target_compile_definitions(pelo_bench PRIVATE
    PELO_BENCH_JAVA="${Java_JAVA_EXECUTABLE}"
    PELO_BENCH_CLASSPATH="${_suite_server_jar}:${_suite_peers_jar}")
  add_dependencies(pelo_bench peloBenchPeers)
endif()

# gRPC is a reference only: built when Debian's packages are there, never
# needed by the library or its tests.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PELO_GRPC QUIET IMPORTED_TARGET grpc++ protobuf)
endif()
find_program(PELO_PROTOC protoc)
find_program(PELO_GRPC_PLUGIN grpc_cpp_plugin)
if(PELO_GRPC_FOUND AND PELO_PROTOC AND PELO_GRPC_PLUGIN)
  set(_suite_gen ${CMAKE_CURRENT_BINARY_DIR}/grpc_generated)
  file(MAKE_DIRECTORY ${_suite_gen})
  set(_suite_gen_sources ${_suite_gen}/unary.pb.cc ${_suite_gen}/unary.grpc.pb.cc)
  add_custom_command(
    OUTPUT ${_suite_gen_sources} ${_suite_gen}/unary.pb.h ${_suite_gen}/unary.grpc.pb.h
    COMMAND ${PELO_PROTOC} --proto_path=${_suite} --cpp_out=${_suite_gen} --grpc_out=${_suite_gen}
            --plugin=protoc-gen-grpc=${PELO_GRPC_PLUGIN} ${_suite}/unary.proto
    DEPENDS ${_suite}/unary.proto
    COMMENT "Generating the gRPC reference's messages")
  add_executable(pelo_bench_grpc ${_suite}/grpc_unary.cpp ${_suite_gen_sources})
  target_include_directories(pelo_bench_grpc SYSTEM PRIVATE ${_suite_gen})
  target_link_libraries(pelo_bench_grpc PRIVATE PkgConfig::PELO_GRPC pelo_bench_measure)
  # Our own file keeps the project's warnings; the generated ones do not.
  set_source_files_properties(${_suite}/grpc_unary.cpp PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror")
  target_compile_definitions(pelo_bench PRIVATE PELO_BENCH_GRPC="$<TARGET_FILE:pelo_bench_grpc>")
  add_dependencies(pelo_bench pelo_bench_grpc)
else()
  message(STATUS "gRPC (libgrpc++-dev, protobuf-compiler-grpc) not found: the benchmarks leave its reference out")
endif()

# A smoke run: every figure can be taken.  It measures nothing worth
# reading and has no time limit of its own beyond the hang guard.  It runs
# alone: beside the suite's other tests, its thousands of connections and
# threads compete with theirs for the machine's processes and descriptors.
if(PELO_BUILD_TESTS)
  add_test(NAME bench_smoke COMMAND pelo_bench --smoke --save ${CMAKE_CURRENT_BINARY_DIR}/smoke.tsv)
  set_tests_properties(bench_smoke PROPERTIES TIMEOUT 600 LABELS bench RUN_SERIAL TRUE)
endif()
