# nativefunctions.cmake: fixture shared objects for the native function tests.
#
# The fixtures are opened by bare name, so their directory goes on the
# test programs' DT_RPATH (not DT_RUNPATH: only DT_RPATH of the program
# also serves dlopen calls made by libpeloPlatform).  Their calls into the
# library bind to the test program's own copy, which it exports.
set(PELO_NF_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/nativefunctions_fixtures)
set(_nf_dir ${CMAKE_CURRENT_LIST_DIR}/nativefunctions)

function(pelo_nf_fixture target file source)
  add_library(${target} SHARED ${_nf_dir}/${source})
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:peloNativeBridge,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE pelo_warnings)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PELO_NF_FIXTURE_DIR}
    OUTPUT_NAME ${file} PREFIX "" SUFFIX "" NO_SONAME ON)
  list(APPEND PELO_NF_FIXTURES ${target})
  set(PELO_NF_FIXTURES ${PELO_NF_FIXTURES} PARENT_SCOPE)
endfunction()

pelo_nf_fixture(nf_fixture_foo libfoo.so fixture_answer.cpp FIXTURE_VALUE=1)
# Found only if "libbar" were wrongly tried as "liblibbar.so".
pelo_nf_fixture(nf_fixture_liblibbar liblibbar.so fixture_answer.cpp FIXTURE_VALUE=2)
# Found only if "qux.so" were wrongly given another suffix or prefix.
pelo_nf_fixture(nf_fixture_quxsoso qux.so.so fixture_answer.cpp FIXTURE_VALUE=3)
pelo_nf_fixture(nf_fixture_libquxsoso libqux.so.so fixture_answer.cpp FIXTURE_VALUE=4)
pelo_nf_fixture(nf_fixture_sym libsym.so fixture_underscore.cpp)
pelo_nf_fixture(nf_fixture_plugin libplugin.so fixture_plugin.cpp)
pelo_nf_fixture(nf_fixture_asking_plugin libaskingplugin.so fixture_plugin.cpp FIXTURE_ASKS_JAVA)

foreach(test registry_test invocation_test arguments_test)
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${_nf_dir})
    target_compile_definitions(${test} PRIVATE PELO_NF_FIXTURE_DIR="${PELO_NF_FIXTURE_DIR}")
    set_target_properties(${test} PROPERTIES ENABLE_EXPORTS ON)
    set_property(TARGET ${test} APPEND PROPERTY BUILD_RPATH ${PELO_NF_FIXTURE_DIR})
    target_link_options(${test} PRIVATE "LINKER:--disable-new-dtags")
    add_dependencies(${test} ${PELO_NF_FIXTURES})
  endif()
endforeach()
