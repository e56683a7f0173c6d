# Cross-builds Windows x64 executables with Debian's MinGW-w64 (POSIX-threads
# variant, for std::thread and std::mutex) and runs them under Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVORN_WINDEPS_PREFIX=<prefix written by scripts/windeps>
#
# The prefix holds the static libraries built by scripts/windeps; it may also
# come from the environment (VORN_WINDEPS_PREFIX), which is how those
# libraries' own builds use this file.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${VORN_MINGW_TRIPLE}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${VORN_MINGW_TRIPLE}-gcc-ranlib-posix REQUIRED)

if(NOT VORN_WINDEPS_PREFIX AND DEFINED ENV{VORN_WINDEPS_PREFIX})
  set(VORN_WINDEPS_PREFIX "$ENV{VORN_WINDEPS_PREFIX}")
endif()
# try_compile projects re-read this file; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW_TRIPLE})
if(VORN_WINDEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VORN_WINDEPS_PREFIX}")
  # pkg-config must see only the Windows libraries' .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${VORN_WINDEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7's API level would hide the Vista+ calls the libraries use
# (inet_pton, condition variables); target Windows 10.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# Each program is one standalone .exe: libgcc, libstdc++ and winpthread are
# linked in, so nothing needs to be found beside it at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The same for zlib, which libcurl's package configuration looks up again:
# MinGW's import library (preferred by default) would need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# CTest runs the .exe tests through Wine's 64-bit loader.
if(DEFINED ENV{VORN_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR "$ENV{VORN_WINE}")
elseif(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
