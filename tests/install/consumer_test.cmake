# Installs the build into a scratch prefix and uses it as a user would: a
# CMake project that finds the package and audits a file, the installed
# tool on an example, when the MEX files are built GNU Octave with only the
# installed folder added to its path, and when the Python module is built
# Python with only the installed site folder added to its path.
#
# cmake -D BUILD_DIR=... -D SOURCE_DIR=... -D WORK_DIR=... -D GENERATOR=...
#       -D MAKE_PROGRAM=... -D CXX_COMPILER=... -D CXX_FLAGS=... -D VERSION=...
#       [-D OCTAVE_CLI=...] [-D OCTAVE_DIR=share/cellpost/octave]
#       [-D PYTHON=... -D PYTHON_DIR=lib/python3.X/site-packages]
#       -P consumer_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)

cellpost_fresh_directory(${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
file(COPY ${SOURCE_DIR}/examples/cell_faulty.csv ${SOURCE_DIR}/examples/cell_example.csv
     DESTINATION ${WORK_DIR}/data)

cellpost_step("install into a scratch prefix"
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/cellpost bin/cellpost-generate include/cellpost/cellpost.hpp
             lib/cmake/cellpost/cellpostConfig.cmake lib/cmake/cellpost/cellpostConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()

cellpost_try_consumer(${prefix} ${WORK_DIR}/consumer ${WORK_DIR}/data "${CXX_FLAGS}")
if(NOT EXISTS ${WORK_DIR}/data/Log_files/cell_faulty_errors.log)
  message(FATAL_ERROR "the program wrote no check report")
endif()

cellpost_step("run the installed tool on the example"
  COMMAND ${prefix}/bin/cellpost run --quiet ${WORK_DIR}/data/cell_example.csv)
file(GLOB segments ${WORK_DIR}/data/Data_exported/cell_example_data_exported/cell_example_segment_*.csv)
list(LENGTH segments count)
if(NOT count EQUAL 27)
  message(FATAL_ERROR "the installed tool wrote ${count} segment files, expected 27")
endif()

if(OCTAVE_DIR)
  if(NOT OCTAVE_CLI)
    message(FATAL_ERROR "the Octave MEX files are installed, but octave-cli was not found "
                        "(tools/install-deps installs it)")
  endif()
  cellpost_try_octave(${prefix}/${OCTAVE_DIR} ${WORK_DIR}/data)
endif()

if(PYTHON_DIR)
  cellpost_try_python(${prefix}/${PYTHON_DIR} ${WORK_DIR}/data)
endif()
