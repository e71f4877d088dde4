# The command-line parser of the tool and the generator: the target
# CLI11::CLI11 in the including directory, when CLI11 is found.
if(TARGET CLI11::CLI11)
  return()
endif()
find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  # CLI11 is header-only, so a cross build can use the build machine's copy.
  # Its headers are copied into the build folder: putting the build machine's
  # include directory on the path would shadow the target's C runtime.
  find_path(CELLPOST_CLI11_INCLUDE CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
  if(CELLPOST_CLI11_INCLUDE)
    set(cli11_include ${CELLPOST_CLI11_INCLUDE})
    if(CMAKE_CROSSCOMPILING)
      set(cli11_include ${PROJECT_BINARY_DIR}/cli11-include)
      file(COPY ${CELLPOST_CLI11_INCLUDE}/CLI DESTINATION ${cli11_include})
    endif()
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${cli11_include})
  endif()
endif()
