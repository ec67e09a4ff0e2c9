# Protocol.cmake: the headers the library takes from the protocol's tables
# (protocol/*.tsv), written by protocol/Generate.java.
#
# pelo_generate_protocol(<protocol dir> <public include dir> <internal dir>)
# runs the generator with the JDK's source launcher at configure time: the
# public header's status codes go to the first directory, the library's
# tables (runtime/bridge_*.h) to the second.  The generator touches a file
# only when its text changes, and the tables and the generator are
# configure dependencies, so an edit to either is picked up by the next
# build.  The Java server's build runs the same generator (java/pom.xml).

function(pelo_generate_protocol protocol_dir public_dir internal_dir)
  # The source launcher compiles the generator, so it takes a JDK's java.
  find_package(Java 17 COMPONENTS Runtime)
  if(NOT Java_JAVA_EXECUTABLE)
    message(FATAL_ERROR "A JDK of version 17 or later writes the headers made from protocol/ "
                        "(java protocol/Generate.java): install one (apt-get install openjdk-17-jdk-headless)")
  endif()
  file(GLOB inputs CONFIGURE_DEPENDS ${protocol_dir}/*.tsv)
  list(APPEND inputs ${protocol_dir}/Generate.java)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  execute_process(
    # A short run: the first tier of the JIT and the serial collector start
    # it in half the time.
    COMMAND ${Java_JAVA_EXECUTABLE} -XX:TieredStopAtLevel=1 -XX:+UseSerialGC ${protocol_dir}/Generate.java ${protocol_dir}
            --public ${public_dir} --internal ${internal_dir}
    RESULT_VARIABLE rc ERROR_VARIABLE refusal OUTPUT_VARIABLE refusal)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "protocol/Generate.java refused the tables:\n${refusal}")
  endif()
endfunction()
