# The generator of the protocol's headers and classes, run on copies of the
# tables: what it refuses, and a new request family in both languages.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
set(_protocol_args -DPROTOCOL_DIR=${PELO_PROTOCOL_DIR} -DJAVA=${Java_JAVA_EXECUTABLE} -DJAVAC=${Java_JAVAC_EXECUTABLE}
    -DCXX=${CMAKE_CXX_COMPILER} -DCHECKS=${CMAKE_CURRENT_SOURCE_DIR}/protocol)
add_test(NAME protocol_generator_refuses_bad_rows
  COMMAND ${CMAKE_COMMAND} ${_protocol_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/protocol_refusals
          -P ${CMAKE_CURRENT_SOURCE_DIR}/protocol/refusals.cmake)
add_test(NAME protocol_generator_new_family
  COMMAND ${CMAKE_COMMAND} ${_protocol_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/protocol_new_family
          -P ${CMAKE_CURRENT_SOURCE_DIR}/protocol/new_family.cmake)
set_tests_properties(protocol_generator_refuses_bad_rows protocol_generator_new_family PROPERTIES TIMEOUT 300)
