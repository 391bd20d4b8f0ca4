# Installs the built project into a fresh prefix and builds an example against it as a
# separate project with find_package(vinet), then a C file with pkg-config's flags.
# Run as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#   -DLIBDIR=... [-DSANITIZE_FLAGS=...] [-DPKG_CONFIG=...] [-DCC=...] -P install_test.cmake
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/vinet.h include/vinet/command.h ${LIBDIR}/libvinet.so.0 bin/vinet
             ${LIBDIR}/cmake/vinet/vinetConfig.cmake ${LIBDIR}/cmake/vinet/vinetConfigVersion.cmake
             ${LIBDIR}/pkgconfig/vinet.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The installed program finds the installed library.
run(${prefix}/bin/vinet --version)

# A consumer of the package: the examples folder is a project of its own.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer --target image_sender)
execute_process(COMMAND ${WORK_DIR}/consumer/image_sender RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 2 OR NOT err MATCHES "usage: image_sender")
  message(FATAL_ERROR "the example built against the package does not run: ${code}\n${err}")
endif()
# Nothing of the source tree leaks into the package's target: no internal include path
# and no VINET_BUILDING.
file(READ ${prefix}/${LIBDIR}/cmake/vinet/vinetTargets.cmake targets)
string(FIND "${targets}" "${SOURCE_DIR}" source_at)
if(targets MATCHES "VINET_BUILDING" OR NOT source_at EQUAL -1)
  message(FATAL_ERROR "the exported target refers to the build:\n${targets}")
endif()

if(PKG_CONFIG AND CC)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
                          ${PKG_CONFIG} --cflags --libs vinet
                  RESULT_VARIABLE code OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find vinet")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
  file(WRITE ${WORK_DIR}/probe.c
       "#include <vinet.h>\n#include <string.h>\n"
       "int main(void) { return strcmp(V_InetResultName(INET_ERR_SOCKET), \"INET_ERR_SOCKET\") != 0; }\n")
  run(${CC} ${sanitize} ${WORK_DIR}/probe.c -o ${WORK_DIR}/probe ${flags})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/probe)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
