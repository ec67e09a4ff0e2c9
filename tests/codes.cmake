# The code table test reads the table itself and every macro the public
# header defines, as the compiler sees them: a status constant written into
# a header by hand shows up as well as one the table gives.
set(_codes_macros ${CMAKE_CURRENT_BINARY_DIR}/public_header_macros.txt)
add_custom_command(OUTPUT ${_codes_macros}
  COMMAND ${CMAKE_C_COMPILER} -dM -E -I${PROJECT_SOURCE_DIR}/peloNativeBridge/include -I${PELO_GENERATED_INCLUDE_DIR}
          -o ${_codes_macros} ${PROJECT_SOURCE_DIR}/peloNativeBridge/include/peloNativeBridge.h
  DEPENDS ${PROJECT_SOURCE_DIR}/peloNativeBridge/include/peloNativeBridge.h
          ${PELO_GENERATED_INCLUDE_DIR}/peloNativeBridgeStatus.h ${PELO_GENERATED_INCLUDE_DIR}/peloNativeBridgeVersion.h
  COMMENT "Listing the public header's macros"
  VERBATIM)
add_custom_target(codes_test_macros DEPENDS ${_codes_macros})
add_dependencies(codes_test codes_test_macros)
target_compile_definitions(codes_test PRIVATE
  PELO_CODES_TABLE="${PELO_CODES_TABLE}" PELO_HEADER_MACROS="${_codes_macros}")
