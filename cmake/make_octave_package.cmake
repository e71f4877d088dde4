# Stages and archives the Octave package: cmake -D SOURCE_DIR=...
#   -D CONFIGURED_DIR=... -D NAME=cellpost-<version> -D OUTPUT_DIR=...
#   -P make_octave_package.cmake
# makes OUTPUT_DIR/NAME.tar.gz, whose one top directory is NAME.
set(stage ${OUTPUT_DIR}/octave-package)
set(top ${stage}/${NAME})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${top}/help ${top}/src/gateways)

file(COPY ${CONFIGURED_DIR}/DESCRIPTION
          ${SOURCE_DIR}/packaging/octave/INDEX
          ${SOURCE_DIR}/packaging/octave/COPYING
          ${SOURCE_DIR}/packaging/octave/post_install.m
     DESTINATION ${top})
file(COPY ${CONFIGURED_DIR}/Makefile DESTINATION ${top}/src)
file(COPY ${SOURCE_DIR}/library DESTINATION ${top}/src
     FILES_MATCHING PATTERN "*.hpp" PATTERN "*.cpp")
file(COPY ${SOURCE_DIR}/gateways/gateway.hpp DESTINATION ${top}/src/gateways)
foreach(name cellaudit cellsplit cellmend cellparams)
  file(COPY ${SOURCE_DIR}/gateways/${name}/${name}.cpp DESTINATION ${top}/src/gateways)
  # Outside inst/ and src/, which pkg would install into the package
  # folder: post_install puts each help file beside its MEX file alone.
  file(COPY ${SOURCE_DIR}/gateways/${name}/${name}.m DESTINATION ${top}/help)
endforeach()

set(archive ${OUTPUT_DIR}/${NAME}.tar.gz)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${archive} ${NAME}
                WORKING_DIRECTORY ${stage}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${archive}")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "Octave package: ${archive}")
