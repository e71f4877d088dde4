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
