# The exported interface: only the expected symbols leave the library, and
# the header serves a C caller.
add_test(NAME AbiExports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:peloNativeBridge>
          -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/abi/exported_symbols.txt -DVERSION=PELO_1.0
          -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_exports.cmake)
add_executable(c_header_check ${CMAKE_CURRENT_SOURCE_DIR}/abi/c_header_check.c)
set_target_properties(c_header_check PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_compile_options(c_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(c_header_check PRIVATE peloNativeBridge)
add_test(NAME AbiCHeader COMMAND c_header_check)
set_tests_properties(AbiCHeader PROPERTIES ENVIRONMENT "PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir")
# The same caller, compiled as C11.
add_executable(c_header_check_c11 ${CMAKE_CURRENT_SOURCE_DIR}/abi/c_header_check.c)
set_target_properties(c_header_check_c11 PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
target_compile_options(c_header_check_c11 PRIVATE -Wall -Wextra -Wformat=2 -Werror -pedantic)
target_link_libraries(c_header_check_c11 PRIVATE peloNativeBridge)
add_test(NAME AbiCHeaderC11 COMMAND c_header_check_c11)
set_tests_properties(AbiCHeaderC11 PROPERTIES ENVIRONMENT "PELO_LOCATION_DOMAINSOCKET=/nonexistent-pelo-dir")

# Calls written in C with XnbValue arrays, compiled as C99 under every
# warning the callers' compilers give, for a test to drive.
add_library(c_value_arrays STATIC ${CMAKE_CURRENT_SOURCE_DIR}/c/c_value_arrays.c)
set_target_properties(c_value_arrays PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_compile_options(c_value_arrays PRIVATE -Wall -Wextra -Wformat=2 -Wconversion -Werror -pedantic)
target_include_directories(c_value_arrays PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/c)
target_include_directories(c_value_arrays PRIVATE $<TARGET_PROPERTY:peloNativeBridge,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(c_value_arrays_test PRIVATE c_value_arrays)

# The ABI against the baseline stored in the tree (libabigail's abidw output),
# in the plain build only: sanitizers change the code, not the interface, and
# the baseline is made from a plain build.  The abi-baseline target writes a
# new baseline after a deliberate change.
find_program(PELO_ABIDW abidw)
find_program(PELO_ABIDIFF abidiff)
set(PELO_ABI_BASELINE ${CMAKE_CURRENT_SOURCE_DIR}/abi/peloNativeBridge.abi)
set(PELO_ABI_HEADERS ${PROJECT_SOURCE_DIR}/peloNativeBridge/include)
if(PELO_ABIDW)
  # No paths, directories or source lines in the baseline: it changes only with the ABI.
  add_custom_target(abi-baseline
    COMMAND ${PELO_ABIDW} --no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types
            --drop-undefined-syms --exported-interfaces-only --hd ${PELO_ABI_HEADERS}
            --out-file ${PELO_ABI_BASELINE} $<TARGET_FILE:peloNativeBridge>
    DEPENDS peloNativeBridge
    COMMENT "Writing the ABI baseline ${PELO_ABI_BASELINE}" VERBATIM)
endif()
if(NOT PELO_SANITIZE)
  if(PELO_ABIDIFF)
    add_test(NAME AbiBaseline
      COMMAND ${CMAKE_COMMAND} -DABIDIFF=${PELO_ABIDIFF} -DBASELINE=${PELO_ABI_BASELINE}
              -DLIBRARY=$<TARGET_FILE:peloNativeBridge> -DBUILD_DIR=${PROJECT_BINARY_DIR}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_abi.cmake)
  else()
    message(WARNING "abidiff not found (apt-get install abigail-tools): the ABI baseline check is left out")
  endif()
endif()
