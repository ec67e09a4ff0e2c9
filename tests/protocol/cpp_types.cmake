cmake_minimum_required(VERSION 3.20)
# The C++ layer's hand table of primitives is checked against the protocol's
# types when the library builds: the check compiles with the tables as they
# are, and stops at each row of types.tsv changed under it, saying which.
#
# A case: the line of types.tsv to replace (a regex matching the whole line;
# empty: the tables as they are)|the row, tabs as \t ("+" before it: add the
# row before that line)|what the compiler must say ("" for nothing: it compiles).
set(cases
  "||"
  "^value\tByte\t.*|value\tByte\tX\tbyte\tByte\tsigned char\t1\tByte pointer|java_types.hpp gives Byte another letter than types.tsv"
  "^value\tChar\t.*|value\tChar\tC\tchar\tCharacter\tint16_t\t2\tUnicode char|java_types.hpp holds Char in another C type than types.tsv gives it"
  "^value\tObject\t.*|+value\tQuad\tQ\tquad\tQuad\tint64_t\t8\tQuad|java_types.hpp has no row, or more than one, for a primitive of types.tsv"
  "^value\tShort\t.*|value\tSmall\tS\tsmall\tShort\tint16_t\t2\tShort|Short"
)

set(failures "")
set(number 0)
foreach(case IN LISTS cases)
  math(EXPR number "${number} + 1")
  string(REPLACE "|" ";" parts "${case}")
  list(LENGTH parts n)
  set(match "")
  set(row "")
  set(expected "")
  if(n GREATER 0)
    list(GET parts 0 match)
  endif()
  if(n GREATER 1)
    list(GET parts 1 row)
  endif()
  if(n GREATER 2)
    list(GET parts 2 expected)
  endif()
  string(REPLACE "\\t" "\t" row "${row}")
  string(REPLACE "\\t" "\t" match "${match}")

  set(dir ${WORK}/case${number})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/protocol)
  file(COPY ${PROTOCOL_DIR}/ DESTINATION ${dir}/protocol)
  if(NOT match STREQUAL "")
    file(READ ${dir}/protocol/types.tsv text)
    string(REPLACE ";" "\\;" text "${text}")
    string(REGEX REPLACE "\n$" "" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(out "")
    set(found OFF)
    foreach(line IN LISTS lines)
      if(line MATCHES "${match}")
        set(found ON)
        if(row MATCHES "^\\+(.*)")
          string(APPEND out "${CMAKE_MATCH_1}\n${line}\n")
        else()
          string(APPEND out "${row}\n")
        endif()
      else()
        string(APPEND out "${line}\n")
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "case ${number}: no line of types.tsv matches ${match}")
    endif()
    file(WRITE ${dir}/protocol/types.tsv "${out}")
  endif()

  execute_process(COMMAND ${JAVA} ${dir}/protocol/Generate.java ${dir}/protocol
                          --public ${dir}/public --internal ${dir}/internal
    RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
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
