# Precompiled headers for the heavy, widely used headers (Qt, nlohmann/json, GoogleTest, the
# standard library): each target parses them once instead of once per source file. The lists stay
# short on purpose: a header here is visible to every file of the target, so a file that forgets
# an include of its own still compiles; the sanitizer and Qt 5 builds (without them) keep the includes
# honest.
# Off by default: switching it changes every compile command, so the builds that share one ccache
# should switch together. scripts/test.sh leaves it off everywhere: with the compiler cache, which
# hashes the whole precompiled header (over 150 MB for the window library) for every file, a cold
# build is slower with it than without.
option(ORVANE_PCH "Precompile the heavy headers (Qt, nlohmann/json, GoogleTest)" OFF)
if(ORVANE_BUILD_FUZZ OR MSVC)
  set(ORVANE_PCH OFF)
endif()

set(ORVANE_PCH_STD <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
                   <string> <string_view> <vector>)
set(ORVANE_PCH_CORE ${ORVANE_PCH_STD} <nlohmann/json.hpp> <QByteArray> <QDir> <QFile> <QObject> <QString>
                    <QStringList> <QThread> <QTimer> <QVariant>)
set(ORVANE_PCH_UI ${ORVANE_PCH_CORE} <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPushButton>
                  <QVBoxLayout> <QWidget>)

# orvane_precompile(target KIND) with KIND one of STD, CORE, UI; TEST adds GoogleTest.
function(orvane_precompile target kind)
  if(NOT ORVANE_PCH)
    return()
  endif()
  set(_headers ${ORVANE_PCH_${kind}})
  if(ARGN STREQUAL "TEST")
    list(APPEND _headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# ccache keeps precompiled headers and the files built with them only with these sloppiness
# settings: the header's definitions and time macros are not hashed, and a header written a moment
# ago (the .gch itself) is accepted.
if(ORVANE_PCH AND ORVANE_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL ORVANE_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${ORVANE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
