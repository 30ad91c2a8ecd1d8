# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, so std::thread and std::mutex are there). Programs are linked statically,
# so that Wine (or a Windows machine) runs them without the MinGW runtime DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quillon_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quillon_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quillon_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${quillon_mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${quillon_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test discovery and the tests run the programs through Wine. WINEPREFIX and WINEDEBUG come
# from the environment (the mingw test preset and scripts/ci-mingw.sh set them).
find_program(QUILLON_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUILLON_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_WINE})
endif()
