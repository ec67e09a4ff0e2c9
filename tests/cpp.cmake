# cpp.cmake: the C++ layer's compile-time checks, and the headers with clang++.
#
# Types without a Java type, and structure members wider than a Java char
# brings, must not compile: each case is compiled and must fail with the
# layer's own message, after the same file with types that have one
# compiled cleanly.  Each header stands alone, and below C++20 gives one
# #error only.  The headers and their tests also compile with clang++, with
# and without exceptions.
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

# pelo_compile_test(name compiler source flags expect [STANDARD std] [ERROR_LINES n])
function(pelo_compile_test name compiler source flags expect)
  cmake_parse_arguments(PARSE_ARGV 5 _c "" "STANDARD;ERROR_LINES" "")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} -DSOURCE=${source} "-DFLAGS=${flags}"
            "-DEXPECT_ERROR=${expect}" "-DSTANDARD=${_c_STANDARD}" "-DERROR_LINES=${_c_ERROR_LINES}"
            -P ${_cpp_dir}/compile.cmake)
  set_tests_properties(${name} PROPERTIES LABELS cpp TIMEOUT 300)
endfunction()

# Every public C++ header, by the path a user includes it by.
set(_cpp_headers
  "peloNativeBridge.hpp|peloNativeBridge.hpp"
  "umbrella|peloNativeBridge/peloNativeBridge.hpp"
  "errors|peloNativeBridge/errors.hpp"
  "objects|peloNativeBridge/objects.hpp"
  "arrays|peloNativeBridge/arrays.hpp"
  "structures|peloNativeBridge/structures.hpp"
  "functions|peloNativeBridge/functions.hpp"
  "connection|peloNativeBridge/connection.hpp")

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

  # A Java char reaches a structure as its low 8 bits: only the 8-bit form
  # of a member pairs with it.
  pelo_compile_test(CppEightBitCharMembersCompile_${_cc} ${compiler} ${_cpp_dir}/char_members.cpp
    "-I${_cpp_include}|-DPELO_CASE=0|${_cpp_warnings}" "")
  foreach(_case 1 2 3)
    pelo_compile_test(CppWideCharMemberDoesNotCompile_${_case}_${_cc} ${compiler} ${_cpp_dir}/char_members.cpp
      "-I${_cpp_include}|-DPELO_CASE=${_case}" "a Java char reaches a structure as its low 8 bits only")
  endforeach()

  # Each header stands alone at C++20; below it, each gives the one #error
  # and nothing else, while the C header serves every standard.
  foreach(header IN LISTS _cpp_headers)
    string(REGEX MATCH "^[^|]+" _label "${header}")
    string(REGEX REPLACE "^[^|]+\\|" "" _path "${header}")
    string(MAKE_C_IDENTIFIER "${_label}" _label)
    pelo_compile_test(CppHeaderStandsAlone_${_label}_${_cc} ${compiler} ${_cpp_dir}/header_alone.cpp
      "-I${_cpp_include}|-DPELO_HEADER=<${_path}>|${_cpp_warnings}" "")
    foreach(standard c++11 c++14 c++17)
      string(MAKE_C_IDENTIFIER "${standard}" _std)
      pelo_compile_test(CppHeaderBelowCpp20IsOneError_${_label}_${_std}_${_cc} ${compiler} ${_cpp_dir}/below_cpp20.cpp
        "-I${_cpp_include}|-DPELO_HEADER=<${_path}>"
        "error: (#error )?\"peloNativeBridge: the C\\+\\+ headers need C\\+\\+20 or later"
        STANDARD ${standard} ERROR_LINES 1)
    endforeach()
  endforeach()
  foreach(standard c++98 c++11 c++14 c++17 c++20)
    string(MAKE_C_IDENTIFIER "${standard}" _std)
    pelo_compile_test(CHeaderServesCpp_${_std}_${_cc} ${compiler} ${_cpp_dir}/c_header.cpp
      "-I${_cpp_include}|-pedantic|${_cpp_warnings}" "" STANDARD ${standard})
  endforeach()
endforeach()

# The layer's own tests and the typed demo, compiled by clang++ too.
if(PELO_CLANGXX)
  foreach(source cpp_calls_test.cpp cpp_data_test.cpp cpp_functions_test.cpp e2e_cpp_test.cpp
                 ../examples/native/demo_typed.cpp ../examples/native/demo_typed_functions.cpp)
    get_filename_component(_name ${source} NAME_WE)
    pelo_compile_test(CppHeaderWithClang_${_name} ${PELO_CLANGXX} ${CMAKE_CURRENT_LIST_DIR}/${source}
      "-I${_cpp_include}|-I${CMAKE_CURRENT_LIST_DIR}/support|-I${PELO_GENERATED_INTERNAL_DIR}|-I${CMAKE_CURRENT_LIST_DIR}/nativefunctions|-I${CMAKE_CURRENT_LIST_DIR}/e2e|-I${PROJECT_SOURCE_DIR}/peloNativeBridge/platform|${_cpp_warnings}" "")
  endforeach()
endif()
