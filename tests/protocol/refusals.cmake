cmake_minimum_required(VERSION 3.20)
# Each bad row, put into a copy of the tables, stops the generator with a
# message that names the table, the row's line and what is wrong, and
# leaves the output directories empty.
#
# A case: table|line to replace (a regex matching the whole line; empty:
# append the row)|the row, tabs as \t|the message after "FILE:LINE: ".
set(cases
  "codes.tsv|^status\tOK\t.*|status\tOK\t0\t-\tSuccess|a status row has 6 fields, not 5"
  "codes.tsv||to-java\tNEW_THING\t80\tx\tnew thing|\"x\" is no family size"
  "codes.tsv||to-java\tNEW_THING\t5\t1\tnew thing|request code 5 is given twice"
  "codes.tsv||to-java\tNEW_THING\t80\t2\tnew thing|the text of a family names its type with one %s and has no other %"
  "codes.tsv||to-java\tNEW_THING\t80\t11\tnew %s thing|a family of 11 codes, but only 10 types"
  "codes.tsv||to-java\tnew_thing\t80\t1\tnew thing|\"new_thing\" is no name of capitals, digits and underscores"
  "codes.tsv||to-mars\tNEW_THING\t80\t1\tnew thing|no kind of row is called \"to-mars\""
  "codes.tsv||to-java\tGET_FIELD\t80\t1\tnew thing|GET_FIELD is named twice"
  "codes.tsv|^status\tBAD_ARGUMENT\t.*|status\tBAD_ARGUMENT\t2\t-\tBad argument\t-|status 2 comes after 23"
  "codes.tsv||to-java\tNEW_THING\t80\t1\tnew thing|NEW_THING has no shape in shapes.tsv"
  "types.tsv|^value\tShort\t.*|value\tShort\tS\tshort\tShort\tint16_t\t3\tShort|a wire form is 1, 2, 4 or 8 bytes, a name or none, not \"3\""
  "types.tsv|^value\tLong\t.*|value\tLong\tI\tlong\tLong\tint64_t\t8\tLong|\"I\" is no capital letter of its own"
  "types.tsv|^value\tObject\t.*|value\tObject\tO\tobject\t-\tchar*\t4\tObject reference|a primitive, and only a primitive, has a box"
  "shapes.tsv|^EXIT_PROCESS\t.*|EXIT_PROCESS\tu64:code\t-|\"u64:code\": no form is called \"u64\""
  "shapes.tsv|^GET_ARRAY\t.*|GET_ARRAY\tname:array i32:start i32:length\tvalues:elements|\"values:elements\" follows the i32 that counts them"
  "shapes.tsv|^GET_STRING_UTF8\t.*|GET_STRING_UTF8\tname:string\tvalue:bytes|\"value:bytes\": only a family of codes has a type for its values"
  "shapes.tsv|^RELEASE_OBJECT\t.*|RELEASE_OBJECT\tname:object name:object\t-|\"name:object\" needs a label of its own, in small letters"
  "shapes.tsv|^INSTANTIATE_OBJECT\t.*|INSTANTIATE_OBJECT\tutf:class arguments:arguments\tname:object|\"arguments:arguments\" follows the utf:signature that describes them"
  "shapes.tsv||NEW_THING\t-\t-|NEW_THING is no request of codes.tsv"
  "shapes.tsv||GET_FIELD\tname:object\t-|GET_FIELD has a shape already"
)

include(${CMAKE_CURRENT_LIST_DIR}/copy_tables.cmake)

set(failures "")
set(number 0)
foreach(case IN LISTS cases)
  math(EXPR number "${number} + 1")
  set(dir ${WORK}/case${number})
  pelo_generate_case("${case}" ${dir})
  # A request with no shape is named at its row of codes.tsv.
  if(expected MATCHES "has no shape")
    set(table codes.tsv)
  endif()
  string(STRIP "${said}" said)
  set(want "${dir}/protocol/${table}:${at}: ${expected}")
  if(rc EQUAL 0)
    string(APPEND failures "case ${number}: accepted, but should say\n  ${want}\n")
  elseif(NOT said STREQUAL want)
    string(APPEND failures "case ${number}: said\n  ${said}\nnot\n  ${want}\n")
  elseif(EXISTS ${dir}/public OR EXISTS ${dir}/internal OR EXISTS ${dir}/java)
    string(APPEND failures "case ${number}: refused, but wrote files all the same\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${number} bad rows refused, each at its line")
