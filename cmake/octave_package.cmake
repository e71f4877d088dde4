# The Octave package cellpost-<version>.tar.gz, which GNU Octave installs
# with `pkg install`: DESCRIPTION, INDEX, COPYING, the .m help files in help/
# (post_install.m puts them beside the MEX files) and, in src/, the library
# and gateway sources with a Makefile that builds the MEX files with
# mkoctfile. Made by the target octave-package:
#   cmake --build build/release --target octave-package
set(CELLPOST_OCTAVE_PACKAGE_NAME cellpost-${PROJECT_VERSION})
set(CELLPOST_OCTAVE_PACKAGE_FILES ${PROJECT_BINARY_DIR}/packaging/octave)

# The Makefile names the sources relative to src/; it picks the native file
# system source itself, since the archive serves Windows and POSIX alike.
# The parameters' sources, which need Eigen, are listed apart: the Makefile
# builds them, and cellparams.mex, only where it finds Eigen's headers.
get_property(sources GLOBAL PROPERTY CELLPOST_LIBRARY_SOURCES)
set(CELLPOST_PACKAGE_SOURCES "")
set(CELLPOST_PACKAGE_PARAMETER_SOURCES "")
foreach(source IN LISTS sources)
  if(source MATCHES "\\.cpp$" AND NOT source MATCHES "file_system_(posix|windows)\\.cpp$")
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(source MATCHES "/library/parameters/")
      list(APPEND CELLPOST_PACKAGE_PARAMETER_SOURCES ${relative})
    else()
      list(APPEND CELLPOST_PACKAGE_SOURCES ${relative})
    endif()
  endif()
endforeach()
list(JOIN CELLPOST_PACKAGE_SOURCES " " CELLPOST_PACKAGE_SOURCES)
list(JOIN CELLPOST_PACKAGE_PARAMETER_SOURCES " " CELLPOST_PACKAGE_PARAMETER_SOURCES)
string(TIMESTAMP CELLPOST_PACKAGE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/octave/DESCRIPTION.in ${CELLPOST_OCTAVE_PACKAGE_FILES}/DESCRIPTION @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/octave/Makefile.in ${CELLPOST_OCTAVE_PACKAGE_FILES}/Makefile @ONLY)

set(CELLPOST_OCTAVE_PACKAGE_COMMAND
  ${CMAKE_COMMAND} -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -D CONFIGURED_DIR=${CELLPOST_OCTAVE_PACKAGE_FILES}
                   -D NAME=${CELLPOST_OCTAVE_PACKAGE_NAME})
set(CELLPOST_OCTAVE_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/make_octave_package.cmake)
add_custom_target(octave-package
  COMMAND ${CELLPOST_OCTAVE_PACKAGE_COMMAND} -D OUTPUT_DIR=${PROJECT_BINARY_DIR} -P ${CELLPOST_OCTAVE_PACKAGE_SCRIPT}
  COMMENT "Making the Octave package ${CELLPOST_OCTAVE_PACKAGE_NAME}.tar.gz"
  VERBATIM)
