# Runs the Windows programs of a cross build on Linux through Wine: every
# test and every tool that the build runs goes through
# CMAKE_CROSSCOMPILING_EMULATOR. Wine keeps its state in a prefix of its own
# inside the build folder, made once at configure time, so that no test pays
# for Wine's slow first start and nothing outside the build folder changes.
if(NOT CMAKE_CROSSCOMPILING OR NOT WIN32)
  return()
endif()

set(CELLPOST_WINEPREFIX ${PROJECT_BINARY_DIR}/wine CACHE PATH "Wine prefix of the cross build's tests")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CELLPOST_WINE NAMES wine wine64 wine-stable)
  if(NOT CELLPOST_WINE)
    message(STATUS "Wine not found: the Windows programs are built but not run")
    return()
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CELLPOST_WINEPREFIX} WINEDEBUG=-all
      ${CELLPOST_WINE})
endif()

if(NOT EXISTS ${CELLPOST_WINEPREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${CELLPOST_WINEPREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  # wineboot returns before the prefix is written; wineserver -w waits for it.
  find_program(CELLPOST_WINESERVER NAMES wineserver wineserver64)
  if(CELLPOST_WINESERVER)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${CELLPOST_WINEPREFIX} ${CELLPOST_WINESERVER} -w)
  endif()
  if(NOT status EQUAL 0 OR NOT EXISTS ${CELLPOST_WINEPREFIX}/system.reg)
    message(FATAL_ERROR "Wine could not make its prefix ${CELLPOST_WINEPREFIX}")
  endif()
endif()
