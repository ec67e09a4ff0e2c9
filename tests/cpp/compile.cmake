# Compiles SOURCE with COMPILER and FLAGS ("|"-separated), syntax only, as
# STANDARD (c++20 unless given).  With EXPECT_ERROR the compile must fail
# with a message that matches it, and with ERROR_LINES set, report exactly
# that many errors; without EXPECT_ERROR, it must succeed.
string(REPLACE "|" ";" _flags "${FLAGS}")
if(NOT STANDARD)
  set(STANDARD c++20)
endif()
execute_process(COMMAND ${COMPILER} -std=${STANDARD} -fsyntax-only ${_flags} ${SOURCE}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(EXPECT_ERROR)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} compiled with ${FLAGS} as ${STANDARD}, but must not")
  endif()
  if(NOT _out MATCHES "${EXPECT_ERROR}")
    message(FATAL_ERROR "${SOURCE} failed to compile for another reason than \"${EXPECT_ERROR}\":\n${_out}")
  endif()
  if(NOT ERROR_LINES STREQUAL "")
    # One diagnostic line per error, "file:line:col: error: ...", with
    # g++ and clang++ alike.
    string(REPLACE ";" "," _text "${_out}")
    string(REGEX MATCHALL "[^\n]*: error: [^\n]*" _errors "${_text}")
    list(LENGTH _errors _count)
    if(NOT _count EQUAL ERROR_LINES)
      message(FATAL_ERROR "${SOURCE} gave ${_count} errors as ${STANDARD}, not ${ERROR_LINES}:\n${_out}")
    endif()
  endif()
  message(STATUS "does not compile, as it must: ${EXPECT_ERROR}")
elseif(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile with ${COMPILER} as ${STANDARD}:\n${_out}")
endif()
