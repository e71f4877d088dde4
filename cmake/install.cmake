# Installation and packages: `cmake --install`, the CMake package that
# find_package(cellpost) reads, and CPack (a .deb on Debian-like systems).
# Each front end installs its own files beside its target; this file installs
# the library and makes the packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CELLPOST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cellpost)

install(TARGETS cellpost
  EXPORT cellpostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cellpost
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_INCLUDEDIR}/cellpost)
# <cellpost/cellpost.hpp> is found through include/, the headers it includes
# ("check/check_file.hpp") beside it or through include/cellpost, which the
# file set adds to the installed target.
install(FILES ${PROJECT_SOURCE_DIR}/library/cellpost/cellpost.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cellpost)
install(EXPORT cellpostTargets
  NAMESPACE cellpost::
  DESTINATION ${CELLPOST_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/cellpostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cellpostConfig.cmake
  INSTALL_DESTINATION ${CELLPOST_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cellpostConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cellpostConfig.cmake ${PROJECT_BINARY_DIR}/cellpostConfigVersion.cmake
  DESTINATION ${CELLPOST_INSTALL_CMAKEDIR})

# Packages: `cpack` in the build directory. On a system with dpkg it makes
# the Debian package cellpost_<version>_<arch>.deb, whose dependencies
# dpkg-shlibdeps reads off the installed programs and MEX files.
set(CPACK_PACKAGE_NAME cellpost)
set(CPACK_PACKAGE_VENDOR "cellpost developers")
set(CPACK_PACKAGE_CONTACT "${CELLPOST_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, split and repair battery-cell measurement files")
set(CPACK_PACKAGE_DESCRIPTION
    "cellpost post-processes the CSV measurement files of battery-cell
experiments: it checks a file into a findings report, splits it into one
CSV file per segment, and repairs commands changed under one command number
in place. The package holds the cellpost command-line tool, the cellaudit,
cellsplit and cellmend functions for GNU Octave, and the C++ library with
its headers and CMake package.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
find_program(CELLPOST_DPKG NAMES dpkg)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CELLPOST_DPKG)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What Debian asks of every package: the copyright file, the changelog
  # compressed without a time stamp, and the reason for each lintian
  # override.
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/cellpost)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${doc_dir})
  string(TIMESTAMP CELLPOST_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  find_program(CELLPOST_GZIP NAMES gzip REQUIRED)
  execute_process(COMMAND ${CELLPOST_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
  # The MEX files lie beside their .m help files, so that one addpath gives
  # Octave or MATLAB both the functions and their help.
  set(overrides "")
  if(TARGET cellpost_octave_cellaudit)
    string(APPEND overrides "cellpost: arch-dependent-file-in-usr-share [usr/${CELLPOST_INSTALL_OCTAVEDIR}/*.mex]\n")
  endif()
  if(TARGET cellpost_matlab_cellaudit)
    string(APPEND overrides "cellpost: arch-dependent-file-in-usr-share [usr/${CELLPOST_INSTALL_MATLABDIR}/*.mex*]\n")
  endif()
  if(overrides)
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/lintian-overrides
         "# The MEX files lie beside their .m help files, for one addpath.\n${overrides}")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME cellpost)
  endif()
  get_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS GLOBAL PROPERTY CELLPOST_PRIVATE_LIBRARY_DIRS)
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
