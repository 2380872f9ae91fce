# Cross-compiles the Windows x86-64 helper on Linux with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64): cmake -S . -B build-windows
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# The POSIX-threads flavour of the compiler: its C++ library has std::thread
# and std::mutex. Programs are linked statically (see the top-level
# CMakeLists.txt), so no MinGW runtime DLL has to travel with them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Libraries and headers come from the MinGW tree only, never from the build
# machine's /usr; programs (python3, openssl) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and GoogleTest's test discovery run the Windows programs under Wine,
# quietly and with a prefix of the build's own (created on first use).
find_program(P11BRIDGE_WINE wine)
if(P11BRIDGE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all ${P11BRIDGE_WINE})
endif()
