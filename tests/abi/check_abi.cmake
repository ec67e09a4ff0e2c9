# Compares the ABI of a built library with the baseline in the tree: types
# (structure layouts, unions), function signatures and symbols alike.  Any
# difference fails, additions included, so that every change to the ABI is
# a deliberate one, recorded by refreshing the baseline.  The library side
# is read whole: dropping its types private to the headers would also drop
# the standard typedefs their members are made of, and with them a changed
# member type.
execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${LIBRARY}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
if(rc EQUAL 0)
  message(STATUS "the ABI matches ${BASELINE}")
  return()
endif()
# abidiff's status is a bit set: 1 an error of its own, 2 bad usage, 4 a
# change, 8 an incompatible change.
math(EXPR own "${rc} & 3")
if(NOT own EQUAL 0)
  message(FATAL_ERROR "abidiff could not compare (status ${rc}):\n${report}")
endif()
message(FATAL_ERROR "the ABI differs from the baseline (abidiff status ${rc}):\n${report}\n"
  "If the change is deliberate, refresh the baseline with\n"
  "  cmake --build ${BUILD_DIR} --target abi-baseline\n"
  "and commit tests/abi/peloNativeBridge.abi with the change.")
