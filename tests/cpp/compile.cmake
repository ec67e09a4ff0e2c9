# Compiles SOURCE with COMPILER and FLAGS ("|"-separated), syntax only.
# With EXPECT_ERROR the compile must fail with a message that matches it;
# without, it must succeed.
string(REPLACE "|" ";" _flags "${FLAGS}")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${_flags} ${SOURCE}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(EXPECT_ERROR)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} compiled with ${FLAGS}, but must not")
  endif()
  if(NOT _out MATCHES "${EXPECT_ERROR}")
    message(FATAL_ERROR "${SOURCE} failed to compile for another reason than \"${EXPECT_ERROR}\":\n${_out}")
  endif()
  message(STATUS "does not compile, as it must: ${EXPECT_ERROR}")
elseif(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile with ${COMPILER}:\n${_out}")
endif()
