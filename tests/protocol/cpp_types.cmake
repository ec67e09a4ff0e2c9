cmake_minimum_required(VERSION 3.20)
# The C++ layer's hand table of primitives is checked against the protocol's
# types when the library builds: the check compiles with the tables as they
# are, and stops at each row of types.tsv changed under it, saying which.
#
# A case: table|line to replace (a regex matching the whole line; empty
# with an empty row: the tables as they are)|the row, tabs as \t ("+"
# before it: add the row before that line)|what the compiler must say
# (empty: it compiles).
set(cases
  "types.tsv|||"
  "types.tsv|^value\tByte\t.*|value\tByte\tX\tbyte\tByte\tsigned char\t1\tByte pointer|java_types.hpp gives Byte another letter than types.tsv"
  "types.tsv|^value\tChar\t.*|value\tChar\tC\tchar\tCharacter\tint16_t\t2\tUnicode char|java_types.hpp holds Char in another C type than types.tsv gives it"
  "types.tsv|^value\tObject\t.*|+value\tQuad\tQ\tquad\tQuad\tint64_t\t8\tQuad|java_types.hpp has no row, or more than one, for a primitive of types.tsv"
  "types.tsv|^value\tShort\t.*|value\tSmall\tS\tsmall\tShort\tint16_t\t2\tShort|Short"
)

include(${CMAKE_CURRENT_LIST_DIR}/copy_tables.cmake)

set(failures "")
set(number 0)
foreach(case IN LISTS cases)
  math(EXPR number "${number} + 1")
  set(dir ${WORK}/case${number})
  pelo_generate_case("${case}" ${dir})
  if(NOT rc EQUAL 0)
    string(APPEND failures "case ${number}: the generator refused the tables, which it should take:\n${said}\n")
    continue()
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
                          -I${dir}/internal -I${dir}/public -I${GENERATED_INCLUDE} -I${SOURCES}/include -I${SOURCES}
                          ${SOURCES}/javaaccess/cpp_types_check.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "case ${number}: the tables as they are do not pass the check:\n${said}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "case ${number}: compiled, but should stop with \"${expected}\"\n")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "case ${number}: stopped, but without \"${expected}\":\n${said}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
math(EXPR wrong "${number} - 1")
message(STATUS "the C++ table passes with the tables as they are, and ${wrong} changed rows of types.tsv stop it")
