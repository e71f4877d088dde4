# Installation and packages: `cmake --install`, the CMake package that
# find_package(cellpost) reads, and CPack (Debian packages on Debian-like
# systems, a zip on Windows). Each front end installs its own files beside
# its target, in one of the install components below; this file installs the
# library and makes the packages.
#
#   component  Debian package     what
#   tool       cellpost           the tool, the generator, man pages, completions
#   dev        libcellpost-dev    the static library, headers, CMake package
#   octave     octave-cellpost    the Octave MEX files and their help
#   python     python3-cellpost   the Python package
#   matlab     (the Windows zip)  the MATLAB MEX files and their help
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CELLPOST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cellpost)

install(TARGETS cellpost
  EXPORT cellpostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cellpost COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_INCLUDEDIR}/cellpost)
# <cellpost/cellpost.hpp> is found through include/, the headers it includes
# ("check/check_file.hpp") beside it or through include/cellpost, which the
# file set adds to the installed target.
install(FILES ${PROJECT_SOURCE_DIR}/library/cellpost/cellpost.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cellpost
        COMPONENT dev)
install(EXPORT cellpostTargets
  NAMESPACE cellpost::
  DESTINATION ${CELLPOST_INSTALL_CMAKEDIR}
  COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/cellpostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cellpostConfig.cmake
  INSTALL_DESTINATION ${CELLPOST_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cellpostConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cellpostConfig.cmake ${PROJECT_BINARY_DIR}/cellpostConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CELLPOST_INSTALL_CMAKEDIR}
  COMPONENT dev)

# Packages: `cpack` in the build directory. On a system with dpkg it makes
# one Debian package per component, as Debian splits a project: a user who
# wants the tool gets neither Octave nor Python. dpkg-shlibdeps reads each
# package's dependencies on shared libraries off its own programs and
# modules.
set(CPACK_PACKAGE_NAME cellpost)
set(CPACK_PACKAGE_VENDOR "the cellpost authors")
set(CPACK_PACKAGE_CONTACT "${CELLPOST_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
set(cellpost_about
    "cellpost post-processes the CSV measurement files of battery-cell
experiments: it checks a file into a findings report, splits it into one
CSV file per segment, and repairs commands changed under one command number
in place.")
find_program(CELLPOST_DPKG NAMES dpkg)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CELLPOST_DPKG)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  get_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS GLOBAL PROPERTY CELLPOST_PRIVATE_LIBRARY_DIRS)

  string(TIMESTAMP CELLPOST_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  find_program(CELLPOST_GZIP NAMES gzip REQUIRED)
  set(packages "")
  # One package made of `component`: its name, section, summary (the first
  # line of its description; a summary for all packages would stand before
  # it) and what it holds. Its doc folder holds what Debian asks of every
  # package: the copyright file and the changelog, compressed without a
  # time stamp.
  macro(cellpost_debian_package component name section summary holds)
    string(TOUPPER ${component} upper)
    list(APPEND packages ${component})
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
    set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${cellpost_about}\n\nThis package holds ${holds}")
    set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${name})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${doc_dir} COMPONENT ${component})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                   ${PROJECT_BINARY_DIR}/packaging/${name}/changelog @ONLY)
    execute_process(COMMAND ${CELLPOST_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/${name}/changelog
                    COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${name}/changelog.gz DESTINATION ${doc_dir}
            COMPONENT ${component})
  endmacro()

  cellpost_debian_package(tool cellpost science "check, split and repair battery-cell measurement files"
    "the command-line tool cellpost, its man page and shell
completions, and cellpost-generate, which writes simulated measurement
files.")
  cellpost_debian_package(dev libcellpost-dev libdevel "battery-cell measurement files: C++ library"
    "the static C++ library, its headers and its CMake
package, for find_package(cellpost).")
  if(TARGET cellpost_octave_cellaudit)
    if(TARGET cellpost_octave_cellparams)
      set(octave_holds "the functions cellaudit, cellsplit, cellmend and
cellparams for GNU Octave, as MEX files with their help, in one folder for
addpath.")
    else()
      set(octave_holds "the functions cellaudit, cellsplit and cellmend for
GNU Octave, as MEX files with their help, in one folder for addpath.")
    endif()
    cellpost_debian_package(octave octave-cellpost math "battery-cell measurement files: GNU Octave functions"
      "${octave_holds}")
  endif()
  if(TARGET cellpost_python)
    cellpost_debian_package(python python3-cellpost python "battery-cell measurement files: Python 3 module"
      "the Python 3 module cellpost, with cellpost.dask for
many files on a Dask cluster.")
    string(REGEX MATCH "^[0-9]+\\.[0-9]+" python_version "${CELLPOST_PYTHON_VERSION}")
    string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" python_minor "${python_version}")
    math(EXPR python_next "${python_minor} + 1")
    # The compiled module is built for one Python version.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${python_version}~), python3 (<< 3.${python_next}), python3-numpy")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pandas, python3-distributed")
  endif()
  set(CPACK_COMPONENTS_ALL ${packages})

  # The MEX files lie beside their .m help files, so that one addpath gives
  # Octave both the functions and their help.
  if(TARGET cellpost_octave_cellaudit)
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/lintian-overrides
         "# The MEX files lie beside their .m help files, for one addpath.\n"
         "octave-cellpost: arch-dependent-file-in-usr-share [usr/${CELLPOST_INSTALL_OCTAVEDIR}/*.mex]\n")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME octave-cellpost COMPONENT octave)
  endif()
elseif(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, split and repair battery-cell measurement files")
  # One zip of what a Windows user runs: the tool, the MEX files with their
  # help, the README and the licence, all stripped of their debug data.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL tool matlab)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT tool)
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, split and repair battery-cell measurement files")
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
