# A program started the way Java starts one, with its socket on descriptor 3.
add_executable(started_program ${CMAKE_CURRENT_SOURCE_DIR}/programs/started_program.cpp)
target_link_libraries(started_program PRIVATE peloNativeBridge pelo_warnings)
target_compile_definitions(connection_test PRIVATE STARTED_PROGRAM="$<TARGET_FILE:started_program>")
add_dependencies(connection_test started_program)

# The lock order is checked in builds with assertions on; this test has its
# own copy of the locks with the check built in, whatever the build type.
target_sources(lock_order_test PRIVATE ${PROJECT_SOURCE_DIR}/peloNativeBridge/runtime/locks.cpp)
target_compile_definitions(lock_order_test PRIVATE PELO_CHECK_LOCK_ORDER)
