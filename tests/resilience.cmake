# resilience.cmake: the fault-injection tests (allocation sweeps, stream cuts, exhaustion) share a
# child-process runner and a small Java side that answers every request.
set(_faults_dir ${CMAKE_CURRENT_LIST_DIR}/faults)
add_library(pelo_fault_support STATIC ${_faults_dir}/child_process.cpp ${_faults_dir}/mini_java.cpp
  ${_faults_dir}/process_figures.cpp ${_faults_dir}/functions.cpp)
target_include_directories(pelo_fault_support PUBLIC ${_faults_dir})
target_link_libraries(pelo_fault_support PUBLIC pelo_test_support PRIVATE pelo_warnings)

foreach(test alloc_sweep_test stream_cut_test exhaustion_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE pelo_fault_support ${CMAKE_DL_LIBS})
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nativefunctions)
    target_compile_definitions(${test} PRIVATE PELO_NF_FIXTURE_DIR="${PELO_NF_FIXTURE_DIR}")
  endif()
endforeach()
if(TARGET exhaustion_test)
  # Its functions found by symbol live in the native function fixtures,
  # whose calls into the library bind to the test program's own copy.
  add_dependencies(exhaustion_test nf_fixture_foo)
  set_target_properties(exhaustion_test PROPERTIES ENABLE_EXPORTS ON)
endif()
