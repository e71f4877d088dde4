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
