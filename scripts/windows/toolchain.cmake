# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (its POSIX-thread
# flavour, which std::thread and std::jthread need). The dependencies come
# from the prefix scripts/windows/build-deps.sh fills, given as
# TESSALINE_WINDOWS_DEPS (a cache variable or the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TESSALINE_WINDOWS_DEPS AND DEFINED ENV{TESSALINE_WINDOWS_DEPS})
  set(TESSALINE_WINDOWS_DEPS "$ENV{TESSALINE_WINDOWS_DEPS}")
endif()
set(TESSALINE_WINDOWS_DEPS "${TESSALINE_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Qt, ICU, SQLite and GoogleTest")
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSALINE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(TESSALINE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TESSALINE_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${TESSALINE_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's tools (moc, uic, rcc) run on the build machine: the system's Qt 6 of
# the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
