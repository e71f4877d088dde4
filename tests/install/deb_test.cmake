# Makes the Debian packages of this build and checks each: its name, the
# files it holds, its dependencies, that lintian reports no error, and that
# what it carries works from a throwaway root of its own: the tool runs, a
# program builds against the library, GNU Octave calls the MEX files and
# Python imports the module, each from outside the source tree.
#
# cmake -D BUILD_DIR=... -D SOURCE_DIR=... -D WORK_DIR=... -D VERSION=...
#       -D WITH_OCTAVE=ON|OFF -D WITH_PYTHON=ON|OFF -D WITH_MAN=ON|OFF
#       -D WITH_COMPLETIONS=ON|OFF -D GENERATOR=... -D MAKE_PROGRAM=...
#       -D CXX_COMPILER=... [-D OCTAVE_CLI=...] [-D PYTHON=...]
#       -D OCTAVE_DIR=share/cellpost/octave -D PYTHON_DIR=lib/python3/dist-packages
#       -P deb_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)

foreach(tool dpkg-deb dpkg-shlibdeps lintian)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} not found: the Debian packages cannot be made or checked "
                        "(tools/install-deps installs it)")
  endif()
endforeach()

cellpost_fresh_directory(${WORK_DIR})
file(COPY ${SOURCE_DIR}/examples/cell_faulty.csv ${SOURCE_DIR}/examples/cell_example.csv
     DESTINATION ${WORK_DIR}/data)
cellpost_step("make the packages with cpack"
  COMMAND ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
          cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
cellpost_step("ask dpkg for the architecture" COMMAND dpkg --print-architecture OUTPUT arch)
string(STRIP "${arch}" arch)

set(packages cellpost libcellpost-dev)
if(WITH_OCTAVE)
  list(APPEND packages octave-cellpost)
endif()
if(WITH_PYTHON)
  list(APPEND packages python3-cellpost)
endif()
file(GLOB made RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(SORT made)
set(expected_debs "")
foreach(package IN LISTS packages)
  list(APPEND expected_debs ${package}_${VERSION}_${arch}.deb)
endforeach()
list(SORT expected_debs)
if(NOT made STREQUAL expected_debs)
  message(FATAL_ERROR "cpack made ${made}; expected ${expected_debs}")
endif()

# Files each package must hold, and what its Depends must and must not name.
set(cellpost_files usr/bin/cellpost usr/bin/cellpost-generate)
if(WITH_MAN)
  list(APPEND cellpost_files usr/share/man/man1/cellpost.1.gz usr/share/man/man1/cellpost-generate.1.gz)
endif()
if(WITH_COMPLETIONS)
  list(APPEND cellpost_files usr/share/bash-completion/completions/cellpost
                             usr/share/zsh/vendor-completions/_cellpost
                             usr/share/fish/vendor_completions.d/cellpost.fish)
endif()
set(libcellpost-dev_files
  usr/lib/libcellpost.a usr/include/cellpost/cellpost.hpp usr/include/cellpost/check/check_file.hpp
  usr/lib/cmake/cellpost/cellpostConfig.cmake usr/lib/cmake/cellpost/cellpostConfigVersion.cmake
  usr/lib/cmake/cellpost/cellpostTargets.cmake)
set(octave-cellpost_files "")
set(gateways cellaudit cellsplit cellmend)
if(WITH_PARAMETERS)
  list(APPEND gateways cellparams)
endif()
foreach(name IN LISTS gateways)
  list(APPEND octave-cellpost_files usr/${OCTAVE_DIR}/${name}.mex usr/${OCTAVE_DIR}/${name}.m)
endforeach()
set(python3-cellpost_files usr/${PYTHON_DIR}/cellpost/__init__.py usr/${PYTHON_DIR}/cellpost/dask.py)

set(runtime "libc6 \\(>= [0-9.]+\\)" "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
set(cellpost_depends ${runtime})
set(octave-cellpost_depends ${runtime} "octave \\(>= [0-9.]+\\)")
set(python3-cellpost_depends ${runtime} "python3 \\(>= [0-9.]+~\\)" "python3-numpy")
# The tool and the library pull in neither Octave nor Python.
set(cellpost_not_depends octave python)
set(libcellpost-dev_not_depends octave python)

foreach(package IN LISTS packages)
  set(deb ${WORK_DIR}/${package}_${VERSION}_${arch}.deb)
  cellpost_step("list ${package}" COMMAND ${found_dpkg-deb} -c ${deb} OUTPUT listing)
  foreach(path IN LISTS ${package}_files ITEMS usr/share/doc/${package}/copyright
                                                usr/share/doc/${package}/changelog.gz)
    cellpost_expect_match("the files of ${package}" "${listing}" " \\./${path}\n")
  endforeach()
  cellpost_step("read the dependencies of ${package}" COMMAND ${found_dpkg-deb} -f ${deb} Depends OUTPUT depends)
  foreach(regex IN LISTS ${package}_depends)
    cellpost_expect_match("Depends of ${package}" "${depends}" "${regex}")
  endforeach()
  foreach(word IN LISTS ${package}_not_depends)
    if(depends MATCHES "${word}")
      message(FATAL_ERROR "${package} depends on ${word}: ${depends}")
    endif()
  endforeach()
  cellpost_step("unpack ${package} into a throwaway root"
    COMMAND ${found_dpkg-deb} -x ${deb} ${WORK_DIR}/root-${package})
  file(READ ${WORK_DIR}/root-${package}/usr/share/doc/${package}/copyright copyright)
  cellpost_expect_match("the copyright of ${package}" "${copyright}" "License: Expat")
endforeach()

cellpost_step("lintian" COMMAND ${found_lintian} --fail-on error ${made} WORKING_DIRECTORY ${WORK_DIR} OUTPUT out)
message(STATUS "lintian:\n${out}")

# cellpost: the tool runs and splits the example.
set(root ${WORK_DIR}/root-cellpost)
cellpost_step("run the packaged tool" COMMAND ${root}/usr/bin/cellpost --version OUTPUT out)
cellpost_expect_match("cellpost --version" "${out}" "${VERSION}")
cellpost_step("split the example with the packaged tool"
  WORKING_DIRECTORY ${WORK_DIR}/data
  COMMAND ${root}/usr/bin/cellpost run --quiet cell_example.csv OUTPUT out)
file(GLOB segments ${WORK_DIR}/data/Data_exported/cell_example_data_exported/cell_example_segment_*.csv)
list(LENGTH segments count)
if(NOT count EQUAL 27)
  message(FATAL_ERROR "the packaged tool wrote ${count} segment files, expected 27")
endif()

# libcellpost-dev: a program finds the package under the root and builds.
cellpost_try_consumer(${WORK_DIR}/root-libcellpost-dev/usr ${WORK_DIR}/consumer ${WORK_DIR}/data "")

if(WITH_OCTAVE)
  cellpost_try_octave(${WORK_DIR}/root-octave-cellpost/usr/${OCTAVE_DIR} ${WORK_DIR}/data)
endif()

if(WITH_PYTHON)
  cellpost_try_python(${WORK_DIR}/root-python3-cellpost/usr/${PYTHON_DIR} ${WORK_DIR}/data)
endif()
