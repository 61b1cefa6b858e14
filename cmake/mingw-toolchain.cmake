# Cross-compiling for Windows x86-64 with MinGW-w64 (posix threading model, which
# std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross-built dependency cache (tools/setup/build-deps.sh) is a second root.
if(NOT CORVANE_DEPS AND DEFINED ENV{CORVANE_DEPS})
  set(CORVANE_DEPS "$ENV{CORVANE_DEPS}")
endif()
if(CORVANE_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${CORVANE_DEPS}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_DEPS)
endif()
