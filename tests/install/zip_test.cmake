# Makes the Windows zip of a cross build and checks what it holds: the tool,
# the MEX files with their help (cellparams where the build has Eigen), the README and the licence, and
# nothing else; the programs in it stripped of their debug data and of the
# build machine's paths.
#
# cmake -D BUILD_DIR=... -D SOURCE_DIR=... -D WORK_DIR=... -D NAME=cellpost-<version>-win64
#       -D OBJDUMP=... [-D WITH_PARAMETERS=ON] -P zip_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)

cellpost_fresh_directory(${WORK_DIR})
cellpost_step("make the zip with cpack"
  COMMAND ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
          cpack -G ZIP -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
set(zip ${WORK_DIR}/${NAME}.zip)
if(NOT EXISTS ${zip})
  file(GLOB made ${WORK_DIR}/*.zip)
  message(FATAL_ERROR "no ${NAME}.zip; cpack made: ${made}")
endif()

cellpost_step("list the zip" COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT listing)
string(REPLACE "\n" ";" listed "${listing}")
list(FILTER listed EXCLUDE REGEX "(^$|/$)")
list(SORT listed)
set(expected ${NAME}/LICENSE ${NAME}/README.md ${NAME}/bin/cellpost.exe)
set(gateways cellaudit cellsplit cellmend)
if(WITH_PARAMETERS)
  list(APPEND gateways cellparams)
endif()
foreach(name IN LISTS gateways)
  list(APPEND expected ${NAME}/share/cellpost/matlab/${name}.mexw64 ${NAME}/share/cellpost/matlab/${name}.m)
endforeach()
list(SORT expected)
if(NOT listed STREQUAL expected)
  string(REPLACE ";" "\n  " listed "${listed}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "the zip holds\n  ${listed}\nexpected\n  ${expected}")
endif()

cellpost_step("unpack the zip" WORKING_DIRECTORY ${WORK_DIR} COMMAND ${CMAKE_COMMAND} -E tar xf ${zip})
foreach(program bin/cellpost.exe share/cellpost/matlab/cellaudit.mexw64)
  set(file ${WORK_DIR}/${NAME}/${program})
  cellpost_step("read the sections of ${program}" COMMAND ${OBJDUMP} -h ${file} OUTPUT sections)
  if(sections MATCHES "\\.debug_")
    message(FATAL_ERROR "${program} in the zip carries debug data:\n${sections}")
  endif()
  file(STRINGS ${file} paths LIMIT_COUNT 1 REGEX "${SOURCE_DIR}")
  if(paths)
    message(FATAL_ERROR "${program} in the zip names the build machine's source folder: ${paths}")
  endif()
  file(SIZE ${file} size)
  message(STATUS "${program}: ${size} bytes")
endforeach()
