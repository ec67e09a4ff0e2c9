cmake_minimum_required(VERSION 3.20)
# A request of a new family from the Java side to native code, added to a
# copy of the tables with its shape, comes out in both languages: the C++
# tables compile and hold it, and the Java classes compile and hold it.
set(dir ${WORK})
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir}/protocol)
file(COPY ${PROTOCOL_DIR}/ DESTINATION ${dir}/protocol)
file(APPEND ${dir}/protocol/codes.tsv "to-native\tGET_NATIVE_VALUE\t16\t9\tget a native %s value\n")
file(APPEND ${dir}/protocol/shapes.tsv "GET_NATIVE_VALUE\tutf:name\tvalue:value\n")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${rc}):\n${said}")
  endif()
endfunction()

run(${JAVA} ${dir}/protocol/Generate.java ${dir}/protocol
    --public ${dir}/public --internal ${dir}/internal --java ${dir}/java)
run(${CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I${dir}/internal -I${dir}/public
    ${CHECKS}/NewFamily.cpp)
file(GLOB_RECURSE generated ${dir}/java/pelo/nativebridge/*.java)
run(${JAVAC} --release 17 -Xlint:all -Werror -d ${dir}/classes ${generated} ${CHECKS}/NewFamily.java)
run(${JAVA} -cp ${dir}/classes pelo.nativebridge.wire.NewFamily)
message(STATUS "the new family is in the C++ tables and the Java classes")
