# A program started the way Java starts one, with its socket on descriptor 3.
add_executable(started_program ${CMAKE_CURRENT_SOURCE_DIR}/programs/started_program.cpp)
target_link_libraries(started_program PRIVATE peloNativeBridge pelo_warnings)
target_compile_definitions(connection_test PRIVATE STARTED_PROGRAM="$<TARGET_FILE:started_program>")
add_dependencies(connection_test started_program)
