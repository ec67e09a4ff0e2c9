# The exported interface: only the expected symbols leave the library, and
# the header serves a C caller.
add_test(NAME AbiExports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:peloNativeBridge>
          -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/abi/exported_symbols.txt
          -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_exports.cmake)
add_executable(c_header_check ${CMAKE_CURRENT_SOURCE_DIR}/abi/c_header_check.c)
set_target_properties(c_header_check PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_compile_options(c_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(c_header_check PRIVATE peloNativeBridge)
add_test(NAME AbiCHeader COMMAND c_header_check)
set_tests_properties(AbiCHeader PROPERTIES ENVIRONMENT "PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir")
