# faults.cmake: the fault-injection tests (allocation sweeps, stream cuts, exhaustion) share a
# child-process runner and a small Java side that answers every request.
set(_faults_dir ${CMAKE_CURRENT_LIST_DIR}/faults)
add_library(pelo_fault_support STATIC ${_faults_dir}/child_process.cpp ${_faults_dir}/mini_java.cpp)
target_include_directories(pelo_fault_support PUBLIC ${_faults_dir})
target_link_libraries(pelo_fault_support PUBLIC pelo_test_support PRIVATE pelo_warnings)

foreach(test alloc_sweep_test stream_cut_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE pelo_fault_support ${CMAKE_DL_LIBS})
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nativefunctions)
  endif()
endforeach()
