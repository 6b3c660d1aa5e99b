# Shared compile settings for every target of ours, carried by one INTERFACE target.
# No target edits global flags.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(orvane_settings INTERFACE)
target_compile_features(orvane_settings INTERFACE cxx_std_20)

if(MSVC)
  target_compile_options(orvane_settings INTERFACE /W4 /utf-8 /permissive- /Zc:__cplusplus)
else()
  target_compile_options(orvane_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
endif()

# CI builds with warnings as errors, so a new warning fails the run instead of piling up.
option(ORVANE_WERROR "Treat compiler warnings as errors" OFF)
if(ORVANE_WERROR)
  if(MSVC)
    target_compile_options(orvane_settings INTERFACE /WX)
  else()
    target_compile_options(orvane_settings INTERFACE -Werror)
  endif()
endif()

if(WIN32)
  target_compile_definitions(orvane_settings INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
                                                       _WIN32_WINNT=0x0A00)
endif()

# Qt safety: no implicit conversions between char* / QByteArray and QString.
target_compile_definitions(orvane_settings INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_FOREACH)

if(ORVANE_SANITIZE)
  target_compile_options(orvane_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(orvane_settings INTERFACE -fsanitize=address,undefined)
endif()

if(ORVANE_BUILD_FUZZ)
  # Coverage instrumentation for everything; the fuzz targets add the libFuzzer main themselves.
  target_compile_options(orvane_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                   -fno-omit-frame-pointer)
  target_link_options(orvane_settings INTERFACE -fsanitize=address,undefined)
endif()

# lld links the large test executables (sanitizer builds most of all) several times faster than
# the default linker.
option(ORVANE_LLD "Link with lld when it is installed (GCC and Clang, native builds)" ON)
find_program(ORVANE_LD_LLD ld.lld)
if(ORVANE_LLD AND ORVANE_LD_LLD AND NOT MSVC AND NOT CMAKE_CROSSCOMPILING)
  target_link_options(orvane_settings INTERFACE -fuse-ld=lld)
endif()

# ccache when present: CI rebuilds from a clean clone on the same machine.
find_program(ORVANE_CCACHE ccache)
if(ORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVANE_CCACHE})
endif()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt, so that a module brings
# its tests, benchmarks, tools or assets without editing a shared list.
macro(orvane_add_subdirectories)
  file(GLOB _orvane_subdirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_orvane_subdir IN LISTS _orvane_subdirs)
    if(EXISTS ${_orvane_subdir}/CMakeLists.txt)
      add_subdirectory(${_orvane_subdir})
    endif()
  endforeach()
endmacro()
