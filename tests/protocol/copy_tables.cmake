# copy_tables.cmake: a copy of the protocol's tables with one row of one
# table changed, for the scripts here that run the generator on bad rows.
#
# pelo_table_case(<case>) splits a case of the form
#   table|line to change (a regex matching the whole line)|row|expected
# into the variables table, match, row and expected, with each "\t" of
# match and row a tab.
#
# pelo_generate_case(<case> <dir>) does both and runs the generator on the
# copy, writing under <dir>/public, <dir>/internal and <dir>/java; it sets
# at (the changed row's line), rc and said (the generator's exit status and
# what it said).
#
# pelo_copy_tables(<dir> <table> <match> <row> <line variable>) copies
# PROTOCOL_DIR to <dir>/protocol and, in <table>, puts <row> for the line
# that the regex <match> matches whole, or before it when <row> begins with
# "+"; an empty <match> appends <row>, and with an empty <row> as well the
# copy is left as it is.  The variable gets the line the row stands at.
function(pelo_copy_tables dir table match row line_variable)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/protocol)
  file(COPY ${PROTOCOL_DIR}/ DESTINATION ${dir}/protocol)
  if(match STREQUAL "" AND row STREQUAL "")
    set(${line_variable} 0 PARENT_SCOPE)
    return()
  endif()
  # file(STRINGS) drops blank lines; keep them, so line numbers are the file's.
  file(READ ${dir}/protocol/${table} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(out "")
  set(line_number 0)
  set(at 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(NOT match STREQUAL "" AND line MATCHES "${match}")
      set(at ${line_number})
      if(row MATCHES "^\\+(.*)")
        string(APPEND out "${CMAKE_MATCH_1}\n${line}\n")
      else()
        string(APPEND out "${row}\n")
      endif()
    else()
      string(APPEND out "${line}\n")
    endif()
  endforeach()
  if(match STREQUAL "")
    math(EXPR at "${line_number} + 1")
    string(APPEND out "${row}\n")
  elseif(at EQUAL 0)
    message(FATAL_ERROR "no line of ${table} matches ${match}")
  endif()
  file(WRITE ${dir}/protocol/${table} "${out}")
  set(${line_variable} ${at} PARENT_SCOPE)
endfunction()

macro(pelo_table_case case)
  string(REPLACE "|" ";" _parts "${case}")
  list(GET _parts 0 table)
  list(GET _parts 1 match)
  list(GET _parts 2 row)
  list(GET _parts 3 expected)
  string(REPLACE "\\t" "\t" row "${row}")
  string(REPLACE "\\t" "\t" match "${match}")
endmacro()

macro(pelo_generate_case case dir)
  pelo_table_case("${case}")
  pelo_copy_tables(${dir} ${table} "${match}" "${row}" at)
  execute_process(COMMAND ${JAVA} ${dir}/protocol/Generate.java ${dir}/protocol
                          --public ${dir}/public --internal ${dir}/internal --java ${dir}/java
    RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
endmacro()
