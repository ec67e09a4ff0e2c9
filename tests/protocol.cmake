# The generator of the protocol's headers and classes, run on copies of the
# tables: what it refuses, a new request family in both languages, and the
# C++ layer's table of primitives held to the table of types.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
set(_protocol_args -DPROTOCOL_DIR=${PELO_PROTOCOL_DIR} -DJAVA=${Java_JAVA_EXECUTABLE} -DJAVAC=${Java_JAVAC_EXECUTABLE}
    -DCXX=${CMAKE_CXX_COMPILER} -DCHECKS=${CMAKE_CURRENT_SOURCE_DIR}/protocol)
add_test(NAME protocol_generator_refuses_bad_rows
  COMMAND ${CMAKE_COMMAND} ${_protocol_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/protocol_refusals
          -P ${CMAKE_CURRENT_SOURCE_DIR}/protocol/refusals.cmake)
add_test(NAME protocol_generator_new_family
  COMMAND ${CMAKE_COMMAND} ${_protocol_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/protocol_new_family
          -P ${CMAKE_CURRENT_SOURCE_DIR}/protocol/new_family.cmake)
add_test(NAME protocol_cpp_types_follow_the_table
  COMMAND ${CMAKE_COMMAND} ${_protocol_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/protocol_cpp_types
          -DSOURCES=${PROJECT_SOURCE_DIR}/peloNativeBridge -DGENERATED_INCLUDE=${PELO_GENERATED_INCLUDE_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/protocol/cpp_types.cmake)
set_tests_properties(protocol_generator_refuses_bad_rows protocol_generator_new_family protocol_cpp_types_follow_the_table
  PROPERTIES TIMEOUT 300)
