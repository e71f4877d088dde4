# Makes the Debian package of this build and checks it: its name, the files
# it holds, its dependencies, that the tool it carries runs, and that
# lintian reports no error.
#
# cmake -D BUILD_DIR=... -D WORK_DIR=... -D VERSION=... -D WITH_OCTAVE=ON|OFF
#       -D WITH_MAN=ON|OFF -D WITH_COMPLETIONS=ON|OFF
#       -P deb_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)

foreach(tool dpkg-deb dpkg-shlibdeps lintian)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} not found: the Debian package cannot be made or checked "
                        "(tools/install-deps installs it)")
  endif()
endforeach()

cellpost_fresh_directory(${WORK_DIR})
cellpost_step("make the package with cpack"
  COMMAND ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
          cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
cellpost_step("ask dpkg for the architecture" COMMAND dpkg --print-architecture OUTPUT arch)
string(STRIP "${arch}" arch)
set(deb ${WORK_DIR}/cellpost_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK_DIR}/*.deb)
  message(FATAL_ERROR "no package cellpost_${VERSION}_${arch}.deb; cpack made: ${made}")
endif()

cellpost_step("list the package" COMMAND ${found_dpkg-deb} -c ${deb} OUTPUT listing)
set(expected
  usr/bin/cellpost usr/bin/cellpost-generate usr/lib/libcellpost.a
  usr/include/cellpost/cellpost.hpp usr/include/cellpost/check/check_file.hpp
  usr/lib/cmake/cellpost/cellpostConfig.cmake usr/lib/cmake/cellpost/cellpostConfigVersion.cmake
  usr/lib/cmake/cellpost/cellpostTargets.cmake
  usr/share/doc/cellpost/copyright usr/share/doc/cellpost/changelog.gz)
if(WITH_OCTAVE)
  foreach(name cellaudit cellsplit cellmend)
    list(APPEND expected usr/share/cellpost/octave/${name}.mex usr/share/cellpost/octave/${name}.m)
  endforeach()
endif()
if(WITH_MAN)
  list(APPEND expected usr/share/man/man1/cellpost.1.gz usr/share/man/man1/cellpost-generate.1.gz)
endif()
if(WITH_COMPLETIONS)
  list(APPEND expected usr/share/bash-completion/completions/cellpost
                       usr/share/zsh/vendor-completions/_cellpost
                       usr/share/fish/vendor_completions.d/cellpost.fish)
endif()
foreach(path IN LISTS expected)
  cellpost_expect_match("the package's files" "${listing}" " \\./${path}\n")
endforeach()

cellpost_step("read its dependencies" COMMAND ${found_dpkg-deb} -f ${deb} Depends OUTPUT depends)
cellpost_expect_match("Depends" "${depends}" "libc6 \\(>= [0-9.]+\\)")
cellpost_expect_match("Depends" "${depends}" "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
if(WITH_OCTAVE)
  cellpost_expect_match("Depends" "${depends}" "octave \\(>= [0-9.]+\\)")
endif()

cellpost_step("unpack it into a throwaway root" COMMAND ${found_dpkg-deb} -x ${deb} ${WORK_DIR}/root)
cellpost_step("run the packaged tool" COMMAND ${WORK_DIR}/root/usr/bin/cellpost --version OUTPUT out)
cellpost_expect_match("cellpost --version" "${out}" "${VERSION}")

cellpost_step("lintian" COMMAND ${found_lintian} --fail-on error ${deb} OUTPUT out)
message(STATUS "lintian:\n${out}")
