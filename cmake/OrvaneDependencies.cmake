# Third-party libraries. On Debian they come from the packages that scripts/install-deps.sh
# installs; on Windows from vcpkg (vcpkg.json) with Qt from its installer. The mingw-w64 cross
# build finds its Qt and the libraries of scripts/build-win-deps.sh through CMAKE_PREFIX_PATH.
if(ORVANE_QT_MAJOR STREQUAL "")
  find_package(Qt6 QUIET COMPONENTS Core)
  if(Qt6_FOUND)
    set(ORVANE_QT_MAJOR 6)
  else()
    set(ORVANE_QT_MAJOR 5)
  endif()
endif()
# Qt Test is needed by the suites that drive widgets and signals; a Qt built without it (the
# cross-built Windows Qt) still builds the program and the other suites.
if(ORVANE_QT_MAJOR EQUAL 6)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network)
  find_package(Qt6 QUIET OPTIONAL_COMPONENTS Test)
else()
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network)
  find_package(Qt5 5.15 QUIET OPTIONAL_COMPONENTS Test)
endif()
set(QT Qt${ORVANE_QT_MAJOR})
# Qt Test hands every file that links it the absolute build and source folders
# (QT_TESTCASE_BUILDDIR, QT_TESTCASE_SOURCEDIR), read only by QTEST_MAIN and QFINDTESTDATA, which the
# GoogleTest suites do not use. With them each compile command differed from one clone to the next and
# the compiler cache missed every file of those suites in a fresh checkout.
if(TARGET ${QT}::Test)
  get_target_property(_orvane_test_defs ${QT}::Test INTERFACE_COMPILE_DEFINITIONS)
  if(_orvane_test_defs)
    list(FILTER _orvane_test_defs EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
    set_property(TARGET ${QT}::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_orvane_test_defs})
  endif()
endif()
message(STATUS "Orvane: building against Qt ${ORVANE_QT_MAJOR}")
set(CMAKE_AUTOMOC ON)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)   # no zlib1.dll to ship
endif()
find_package(ZLIB REQUIRED)
if(NOT CMAKE_CROSSCOMPILING)     # the host's pkg-config would hand out the host's libyaml
  find_package(PkgConfig)
endif()
if(PkgConfig_FOUND)
  pkg_check_modules(YAML IMPORTED_TARGET yaml-0.1)
endif()
if(TARGET PkgConfig::YAML)
  add_library(orvane_yaml ALIAS PkgConfig::YAML)
else()
  find_package(yaml CONFIG REQUIRED)   # vcpkg's libyaml
  add_library(orvane_yaml ALIAS yaml)
endif()

# libsodium: Ed25519 signatures of the update manifest and SHA-256 of streamed downloads.
if(PkgConfig_FOUND)
  pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
endif()
if(TARGET PkgConfig::SODIUM)
  add_library(orvane_sodium ALIAS PkgConfig::SODIUM)
else()
  find_package(unofficial-sodium CONFIG REQUIRED)   # vcpkg's libsodium
  add_library(orvane_sodium ALIAS unofficial-sodium::sodium)
endif()
