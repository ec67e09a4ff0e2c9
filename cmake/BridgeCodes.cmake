# BridgeCodes.cmake: the status and request codes of protocol/codes.tsv, as
# the public header's constants and the library's own tables.
#
# pelo_generate_codes(<table> <public header> <internal header>) reads the
# table, checks it, and writes both headers, touching a file only when its
# text changes; the table is a configure dependency, so an edit to it is
# picked up by the next build.  The Java server's build reads the same table
# (java/pom.xml).

# NAME_WITH_WORDS -> kNameWithWords
function(_pelo_camel_name upper out)
  string(TOLOWER "${upper}" lower)
  string(REPLACE "_" ";" words "${lower}")
  set(name "k")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(_pelo_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

function(pelo_generate_codes table public_header internal_header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(STRINGS "${table}" lines ENCODING UTF-8)
  file(RELATIVE_PATH table_name "${PROJECT_SOURCE_DIR}" "${table}")

  set(defines "")
  set(aliases "")
  set(patterns "")
  set(statuses "")
  set(to_java "")
  set(to_native "")
  set(seen_names "")
  set(seen_to_java "")
  set(seen_to_native "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    set(where "${table_name}:${line_number}")
    if(line MATCHES "[\\\\;]")
      message(FATAL_ERROR "${where}: a backslash or a semicolon")
    endif()
    string(REGEX REPLACE "\t+" ";" fields "${line}")
    list(LENGTH fields count)
    list(GET fields 0 kind)
    if(kind STREQUAL "status")
      if(NOT count EQUAL 6)
        message(FATAL_ERROR "${where}: a status row has 6 fields, not ${count}")
      endif()
      list(GET fields 1 name)
      list(GET fields 2 code)
      list(GET fields 3 pattern)
      list(GET fields 4 text)
      list(GET fields 5 older)
    elseif(kind MATCHES "^to-(java|native)$")
      if(NOT count EQUAL 5)
        message(FATAL_ERROR "${where}: a request row has 5 fields, not ${count}")
      endif()
      list(GET fields 1 name)
      list(GET fields 2 code)
      list(GET fields 3 family)
      list(GET fields 4 text)
      if(NOT family MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${where}: a family of ${family} codes")
      endif()
    else()
      message(FATAL_ERROR "${where}: no kind of row is called \"${kind}\"")
    endif()
    if(NOT name MATCHES "^[A-Z][A-Z0-9_]*$")
      message(FATAL_ERROR "${where}: \"${name}\" is no name of capitals, digits and underscores")
    endif()
    if(NOT code MATCHES "^(0|[1-9][0-9]*)$")
      message(FATAL_ERROR "${where}: \"${code}\" is no code")
    endif()
    if(text MATCHES "\"")
      message(FATAL_ERROR "${where}: a double quote in the text")
    endif()
    if(name IN_LIST seen_names)
      message(FATAL_ERROR "${where}: ${name} is named twice")
    endif()
    list(APPEND seen_names ${name})

    if(kind STREQUAL "status")
      # In code order, which the library's pattern table keeps.
      if(DEFINED previous_status AND NOT code GREATER previous_status)
        message(FATAL_ERROR "${where}: status ${code} comes after ${previous_status}")
      endif()
      set(previous_status ${code})
      string(APPEND defines "/* ${text} */\n#define XNB_STATUS_${name} ${code}\n")
      if(NOT older STREQUAL "-")
        if(older IN_LIST seen_names)
          message(FATAL_ERROR "${where}: ${older} is named twice")
        endif()
        list(APPEND seen_names ${older})
        string(APPEND aliases "#define XNB_STATUS_${older} XNB_STATUS_${name}\n")
      endif()
      if(NOT pattern STREQUAL "-")
        string(REPLACE "\"" "\\\"" quoted "${pattern}")
        string(APPEND patterns " \\\n    X(XNB_STATUS_${name}, \"${quoted}\")")
      endif()
      string(APPEND statuses " \\\n    X(XNB_STATUS_${name}, \"XNB_STATUS_${name}\", \"${text}\")")
    else()
      # Every code of a family is taken; none may be another row's.
      if(kind STREQUAL "to-java")
        set(taken "${seen_to_java}")
      else()
        set(taken "${seen_to_native}")
      endif()
      math(EXPR last "${code} + ${family} - 1")
      foreach(c RANGE ${code} ${last})
        if(c IN_LIST taken)
          message(FATAL_ERROR "${where}: request code ${c} is given twice")
        endif()
        list(APPEND taken ${c})
      endforeach()
      if(last GREATER 65535)
        message(FATAL_ERROR "${where}: request codes go to 65535")
      endif()
      _pelo_camel_name(${name} camel)
      set(row " \\\n    X(${camel}, ${code}, ${family}, \"${text}\")")
      if(kind STREQUAL "to-java")
        set(seen_to_java "${taken}")
        string(APPEND to_java "${row}")
      else()
        set(seen_to_native "${taken}")
        string(APPEND to_native "${row}")
      endif()
    endif()
  endforeach()

  set(banner "Generated from ${table_name} by cmake/BridgeCodes.cmake: edit the table, not this file.")
  _pelo_write_if_changed("${public_header}" "\
/* peloNativeBridgeStatus.h: the status codes of the bridge.
 * ${banner} */
#ifndef PELO_NATIVE_BRIDGE_STATUS_H
#define PELO_NATIVE_BRIDGE_STATUS_H

${defines}
/* Earlier names of the codes above, kept for code written with them. */
${aliases}
#endif
")
  _pelo_write_if_changed("${internal_header}" "\
// bridge_codes.h: the status and request codes as rows for the library's tables.
// ${banner}
#pragma once

// X(constant, \"pattern\"): the codes whose Java status is given a text
// from a pattern, in code order.
#define PNB_STATUS_PATTERNS(X)${patterns}

// X(constant, \"name\", \"text\"): every status code, in code order.
#define PNB_STATUS_CODES(X)${statuses}

// X(kName, first code, codes in the family, \"text\"): requests from native
// code to Java, and from Java to native code.
#define PNB_REQUESTS_TO_JAVA(X)${to_java}
#define PNB_REQUESTS_TO_NATIVE(X)${to_native}
")
endfunction()
