# array_memory: peak resident memory of large array round trips (a measuring
# program, not a benchmark; run it and read its figures).
add_executable(array_memory ${CMAKE_CURRENT_SOURCE_DIR}/array_memory.cpp)
target_link_libraries(array_memory PRIVATE peloNativeBridge pelo_warnings Threads::Threads)
