# cpp.cmake: the C++ layer's compile-time checks, and the header with clang++.
#
# Types without a Java type must not compile: each case is compiled and
# must fail with the layer's own message, after the same file with types
# that have one compiled cleanly.  The header and its tests also compile
# with clang++, with and without exceptions.
set(_cpp_dir ${CMAKE_CURRENT_LIST_DIR}/cpp)
# The public headers, with the version header the build makes beside them.
set(_cpp_include "${PROJECT_SOURCE_DIR}/peloNativeBridge/include|-I${PELO_GENERATED_INCLUDE_DIR}")

if(TARGET cpp_functions_test)
  target_include_directories(cpp_functions_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nativefunctions)
endif()

find_program(PELO_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
set(_cpp_compilers "${CMAKE_CXX_COMPILER_ID}|${CMAKE_CXX_COMPILER}")
if(PELO_CLANGXX)
  list(APPEND _cpp_compilers "Clang|${PELO_CLANGXX}")
else()
  message(WARNING "clang++ not found (scripts/setup-machine.sh installs it): the header is checked with ${CMAKE_CXX_COMPILER} only")
endif()

function(pelo_compile_test name compiler source flags expect)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} -DSOURCE=${source} "-DFLAGS=${flags}"
            "-DEXPECT_ERROR=${expect}" -P ${_cpp_dir}/compile.cmake)
  set_tests_properties(${name} PROPERTIES LABELS cpp TIMEOUT 300)
endfunction()

set(_cpp_warnings "-Wall|-Wextra|-Werror|-Wshadow|-Wformat=2|-Wnon-virtual-dtor")
set(_cpp_cases
  "1|argument type has no Java descriptor"
  "2|result type has no Java type"
  "3|parameter type has no Java type"
  "4|member type has no native letter")
foreach(entry IN LISTS _cpp_compilers)
  string(REGEX MATCH "^[^|]+" _cc "${entry}")
  string(REGEX REPLACE "^[^|]+\\|" "" compiler "${entry}")
  pelo_compile_test(CppTypesWithJavaTypesCompile_${_cc} ${compiler} ${_cpp_dir}/without_descriptor.cpp
    "-I${_cpp_include}|-DPELO_CASE=0|${_cpp_warnings}" "")
  foreach(item IN LISTS _cpp_cases)
    string(REGEX MATCH "^[0-9]+" _case "${item}")
    string(REGEX REPLACE "^[0-9]+\\|" "" _message "${item}")
    pelo_compile_test(CppTypeWithoutJavaTypeDoesNotCompile_${_case}_${_cc} ${compiler}
      ${_cpp_dir}/without_descriptor.cpp "-I${_cpp_include}|-DPELO_CASE=${_case}" "${_message}")
  endforeach()
  pelo_compile_test(CppWithoutExceptions_${_cc} ${compiler} ${_cpp_dir}/without_exceptions.cpp
    "-I${_cpp_include}|-fno-exceptions|${_cpp_warnings}" "")
endforeach()

# The layer's own tests and the typed demo, compiled by clang++ too.
if(PELO_CLANGXX)
  foreach(source cpp_calls_test.cpp cpp_data_test.cpp cpp_functions_test.cpp e2e_cpp_test.cpp
                 ../examples/native/demo_typed.cpp ../examples/native/demo_typed_functions.cpp)
    get_filename_component(_name ${source} NAME_WE)
    pelo_compile_test(CppHeaderWithClang_${_name} ${PELO_CLANGXX} ${CMAKE_CURRENT_LIST_DIR}/${source}
      "-I${_cpp_include}|-I${CMAKE_CURRENT_LIST_DIR}/support|-I${CMAKE_CURRENT_LIST_DIR}/nativefunctions|-I${CMAKE_CURRENT_LIST_DIR}/e2e|-I${PROJECT_SOURCE_DIR}/peloNativeBridge/platform|${_cpp_warnings}" "")
  endforeach()
endif()
