# Makes the man page cellpost.1 from the tool's own help texts: help2man
# turns `cellpost --help` into the page, and this script adds a section per
# subcommand made from `cellpost SUBCOMMAND --help`.
#
# cmake -DTOOL=... -DHELP2MAN=... -DOUTPUT=... -P man_page.cmake

cmake_policy(SET CMP0007 NEW)

foreach(variable TOOL HELP2MAN OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake needs -D${variable}=...")
  endif()
endforeach()

# Text as roff reads it: a backslash is printed with \e, and a line that
# starts with a dot or a quote would be taken for a request.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND "${TOOL}" ${ARGN} --help
                  OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${TOOL} ${ARGN} --help' failed: ${status}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

help_of(top)
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" listing "${top}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "${listing}")
if(NOT names)
  message(FATAL_ERROR "no subcommands found in '${TOOL} --help'")
endif()

set(include "[SUBCOMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  help_of(help ${name})
  string(REPLACE ";" "\\;" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  list(GET lines 0 description)
  set(synopsis "")
  set(in_entries OFF)
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      set(synopsis "${CMAKE_MATCH_1}")
      roff_text(synopsis "${synopsis}")
      roff_text(text "${description}")
      string(APPEND include ".SS \"${synopsis}\"\n${text}\n")
    elseif(line MATCHES "^(Positionals|Options):$")
      set(in_entries ON)
    elseif(in_entries AND line MATCHES "^                              +(.*)$")
      roff_text(text "${CMAKE_MATCH_1}")
      string(APPEND include "${text}\n")
    elseif(in_entries AND line MATCHES "^  ([^ ]+( [^ ]+)*)( +(.*))?$")
      roff_text(entry "${CMAKE_MATCH_1}")
      roff_text(text "${CMAKE_MATCH_4}")
      string(APPEND include ".TP\n\\fB${entry}\\fR\n${text}\n")
    elseif(line STREQUAL "")
      set(in_entries OFF)
    endif()
  endforeach()
endforeach()

file(WRITE "${OUTPUT}.include" "${include}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
          "--name=check, split and repair battery-cell measurement files"
          "--include=${OUTPUT}.include" "--output=${OUTPUT}" "${TOOL}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
