# GoogleTest for the tests: the installed package on the build machine; in a
# cross build, built from its sources with the cross compiler (Debian's
# googletest package puts them in /usr/src/googletest).
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

find_package(GTest QUIET)
if(GTest_FOUND)
  return()
endif()

set(CELLPOST_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
if(NOT EXISTS ${CELLPOST_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "A cross build of the tests needs GoogleTest's sources in CELLPOST_GOOGLETEST_SOURCE "
                      "(Debian: googletest, see tools/install-deps), or configure with -DCELLPOST_TESTS=OFF")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CELLPOST_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
