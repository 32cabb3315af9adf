# Cross build for 64-bit Windows with Debian's mingw-w64 (the `windows` preset).
#
# The compilers are the "-posix" variants: their C++ library implements std::thread and
# std::mutex over winpthreads, which the "-win32" variants leave out. Everything is linked
# statically (-static), so a built .exe needs no MinGW DLL beside it on a bare Windows.
# Programs built here run on this machine under Wine (scripts/wine-run.sh), which is also how
# ctest starts the unit tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DRAVIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DRAVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVIK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DRAVIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 is the oldest system the programs are for.
# localtime_r, ctime_r and friends, which mingw-w64 offers under this name.
# 64-bit off_t and stat sizes, as on Linux: mingw-w64's default is 32 bits, with which a disk
# image or a log of 2 GiB or more cannot be examined.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS=200112L
                        _FILE_OFFSET_BITS=64)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
