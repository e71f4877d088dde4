# Helpers of the packaging tests, run with cmake -P: each step runs one
# command and stops the test with its output when it fails.

# cellpost_step(<what> COMMAND <command>... [WORKING_DIRECTORY dir]
#               [EXPECT_STATUS n] [OUTPUT var] [ERROR var])
function(cellpost_step what)
  cmake_parse_arguments(S "" "WORKING_DIRECTORY;EXPECT_STATUS;OUTPUT;ERROR" "COMMAND" ${ARGN})
  if(NOT DEFINED S_EXPECT_STATUS)
    set(S_EXPECT_STATUS 0)
  endif()
  if(NOT S_WORKING_DIRECTORY)
    set(S_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  message(STATUS "${what}")
  execute_process(COMMAND ${S_COMMAND}
                  WORKING_DIRECTORY ${S_WORKING_DIRECTORY}
                  RESULT_VARIABLE status
                  OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT "${status}" STREQUAL "${S_EXPECT_STATUS}")
    string(REPLACE ";" " " shown "${S_COMMAND}")
    message(FATAL_ERROR "${what}: exit status ${status}, expected ${S_EXPECT_STATUS}\n"
                        "command: ${shown}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  if(S_OUTPUT)
    set(${S_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(S_ERROR)
    set(${S_ERROR} "${err}" PARENT_SCOPE)
  endif()
endfunction()

# Stops the test unless `text` matches `regex`.
function(cellpost_expect_match what text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected a match of\n  ${regex}\nin\n${text}")
  endif()
endfunction()

# A fresh, empty scratch directory.
function(cellpost_fresh_directory dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
endfunction()

# Builds the consumer program (consumer/) against the cellpost package found
# under `prefix` into `build_dir` and audits the faulty example with it,
# with GENERATOR, MAKE_PROGRAM, CXX_COMPILER and VERSION of the caller.
function(cellpost_try_consumer prefix build_dir data_dir flags)
  cellpost_step("configure a program that finds the package under ${prefix}"
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/consumer -B ${build_dir}
            -G ${GENERATOR} -D CMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
            -D CMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${flags}"
            -D CMAKE_PREFIX_PATH=${prefix} -D CMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
            -D CELLPOST_VERSION=${VERSION})
  cellpost_step("build it" COMMAND ${CMAKE_COMMAND} --build ${build_dir})
  cellpost_step("audit the faulty example with it"
    COMMAND ${build_dir}/audit ${data_dir}/cell_faulty.csv OUTPUT out)
  cellpost_expect_match("the program's result" "${out}" "^findings 11 position 2\n$")
endfunction()

# Calls cellaudit in GNU Octave (OCTAVE_CLI of the caller) with only
# `folder` added to its path, on the faulty example in `data_dir`.
function(cellpost_try_octave folder data_dir)
  cellpost_step("call cellaudit from ${folder} in GNU Octave"
    WORKING_DIRECTORY ${data_dir}
    COMMAND ${OCTAVE_CLI} --no-gui --norc --no-history ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/installed_cellaudit.m
            ${folder} cell_faulty.csv
    OUTPUT out)
  cellpost_expect_match("cellaudit's result" "${out}" "cellaudit 11 2\n")
endfunction()

# Imports the cellpost module from the site folder `site` alone with
# PYTHON of the caller, outside the source tree, and audits the faulty
# example in `data_dir` with it.
function(cellpost_try_python site data_dir)
  cellpost_step("import the module from ${site} and audit with it"
    WORKING_DIRECTORY ${data_dir}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${site} PYTHONNOUSERSITE=1
            ${PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/installed_module.py cell_faulty.csv
    OUTPUT out)
  if(NOT out STREQUAL "${site}/cellpost\nfindings 11 2\n")
    message(FATAL_ERROR "the module said:\n${out}\nexpected it from ${site}/cellpost, with findings 11 2")
  endif()
endfunction()
