# Writes the completion scripts of the built tool for bash, zsh and fish.
#
# cmake -DTOOL=... -DDIRECTORY=... -P completions.cmake

foreach(shell_and_file "bash;cellpost.bash" "zsh;_cellpost" "fish;cellpost.fish")
  list(GET shell_and_file 0 shell)
  list(GET shell_and_file 1 file)
  execute_process(COMMAND "${TOOL}" completion ${shell} OUTPUT_FILE "${DIRECTORY}/${file}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${TOOL} completion ${shell}' failed: ${status}")
  endif()
endforeach()
