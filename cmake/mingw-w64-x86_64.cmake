# 64-bit Windows with Debian's mingw-w64 compilers, posix thread model (std::thread, std::mutex).
# The program links the mingw runtime DLLs (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) as Qt
# does; the build copies them beside every executable (cmake/OrvaneWindowsDeploy.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_orvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_orvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_orvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_orvane_triple}-windres)
set(CMAKE_AR /usr/bin/${_orvane_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_orvane_triple}-ranlib CACHE FILEPATH "")
# Libraries and packages only from the mingw sysroot and the prefixes given in CMAKE_PREFIX_PATH
# (the unpacked Qt, the libraries of scripts/build-win-deps.sh); never the host's /usr.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_orvane_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
