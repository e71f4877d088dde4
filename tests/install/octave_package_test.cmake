# Makes the Octave package archive and has GNU Octave install, load and use
# it (octave_package.m), all inside WORK_DIR.
#
# cmake -D SOURCE_DIR=... -D WORK_DIR=... -D OCTAVE_CLI=... -D PACKAGE_COMMAND=...
#       -D PACKAGE_SCRIPT=... -D NAME=cellpost-<version> [-D WITH_PARAMETERS=ON]
#       -P octave_package_test.cmake
# With WITH_PARAMETERS (Eigen is on this machine), cellparams must be
# built and installed too.
include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)

if(NOT OCTAVE_CLI)
  message(FATAL_ERROR "octave-cli not found: the Octave package cannot be tried "
                      "(tools/install-deps installs it)")
endif()
cellpost_fresh_directory(${WORK_DIR})
file(COPY ${SOURCE_DIR}/examples/cell_example.csv ${SOURCE_DIR}/examples/cell_faulty.csv
          ${SOURCE_DIR}/examples/cell_pulse.csv
     DESTINATION ${WORK_DIR}/data)
if(NOT WITH_PARAMETERS)
  set(WITH_PARAMETERS OFF)
endif()

cellpost_step("make the archive"
  COMMAND ${PACKAGE_COMMAND} -D OUTPUT_DIR=${WORK_DIR} -P ${PACKAGE_SCRIPT})
cellpost_step("install, load and call it in GNU Octave"
  WORKING_DIRECTORY ${WORK_DIR}
  COMMAND ${OCTAVE_CLI} --no-gui --norc --no-history ${CMAKE_CURRENT_LIST_DIR}/octave_package.m
          ${WORK_DIR}/${NAME}.tar.gz ${WORK_DIR} ${WITH_PARAMETERS}
  OUTPUT out ERROR err)
message(STATUS "${out}")
# The compiler's warnings reach the user's console during pkg install.
if(err MATCHES "warning:")
  message(FATAL_ERROR "pkg install printed warnings:\n${err}")
endif()
