# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX thread
# model, which std::thread needs). Programs built here run on Linux through
# Wine: see cmake/wine.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CELLPOST_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${CELLPOST_MINGW_TRIPLET}-gcc-posix ${CELLPOST_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CELLPOST_MINGW_TRIPLET}-g++-posix ${CELLPOST_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CELLPOST_MINGW_TRIPLET}-windres)
find_program(CELLPOST_DLLTOOL NAMES ${CELLPOST_MINGW_TRIPLET}-dlltool)
find_program(CELLPOST_OBJDUMP NAMES ${CELLPOST_MINGW_TRIPLET}-objdump)

# Headers and libraries come from the target's own tree only: the host's
# /usr/include would shadow the Windows C runtime's headers.
set(CMAKE_FIND_ROOT_PATH /usr/${CELLPOST_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into each program and DLL, so that they run
# without MinGW's DLLs beside them (in Wine, and on a user's machine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
