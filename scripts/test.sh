#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole program and its tests with AddressSanitizer + UndefinedBehaviorSanitizer (Qt 6);
#   2. the program and its tools built against Qt 5.15 (compiled, not run), so the second Qt stays real;
#   3. the whole program for Windows, cross-built with mingw-w64 against a prebuilt Qt 6 (and libcurl
#      and libyaml from scripts/build-win-deps.sh); its suites and the real OrvaneProxy.exe run under
#      wine;
#   4. each fuzz target for a short while (FUZZ_SECONDS, default 30);
#   5. the packages, kept under build/packages: the .deb of a release build (lintian, the program
#      started from it), and the Windows portable zip and installer, installed, run and uninstalled
#      under wine in a fresh prefix, the update from a local HTTPS server through a test build of
#      the program, and pictures of the installer's pages and the installed window
#      (build/screenshots/packaging) (tests/packaging).
# The Windows build runs in the background from the start and the fuzz targets' build beside the
# wine tests, both at low priority (see background() below): on a machine of few cores the steps
# overlap instead of leaving cores idle.
# Set ORVANE_SKIP to a list of steps to leave out (format asan qt5 wine fuzz packages), for quick
# local runs; the Windows packages need the wine step too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
SKIP=" ${ORVANE_SKIP:-} "
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvane-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
# Debug builds otherwise hash the working folder too, and a clone elsewhere would miss every entry.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# On a miss, the included files come from the compiler's own dependency output instead of a second
# run of the preprocessor: about 8% less CPU for a cold build of the program's core library.
if [ -z "${CCACHE_NODEPEND:-}" ]; then
  export CCACHE_DEPEND=true
fi

scripts/install-deps.sh

# Each step says when it begins (seconds since this script began), so a run shows where its time goes.
step() { printf '\n==== %s (at %d s) ====\n' "$*" "$SECONDS"; }
PASSED=0
FAILED=0
# Runs ctest in a build folder and adds its counts to the totals printed at the end.
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    FAILED=$((FAILED + BASH_REMATCH[1]))
    PASSED=$((PASSED + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  rm -f "$log"
  return $rc
}
skipped() { [[ "$SKIP" == *" $1 "* ]]; }
# A test that is a script of its own (tests/packaging): counted with the suites.
run_script_test() {
  if "$@"; then
    PASSED=$((PASSED + 1))
  else
    FAILED=$((FAILED + 1))
    return 1
  fi
}
. packaging/version.sh

# Work whose result is needed only later runs in the background at the lowest CPU priority, beside
# the step in front: it takes only what that step leaves idle (configure and link phases, tests
# waiting on events, downloads) and never slows a test. The Windows libraries and build start at
# once, the fuzz targets' build while the wine tests run. Each keeps its own log, printed when it is
# waited for; whatever is still running when the script ends is ended with it.
declare -A BG_PID BG_LOG
background() {
  local name=$1
  shift
  BG_LOG[$name]=$(mktemp)
  (
    renice -n 19 -p "$BASHPID" >/dev/null || true
    "$@"
  ) > "${BG_LOG[$name]}" 2>&1 &
  BG_PID[$name]=$!
  printf '(%s: started in the background at low priority, at %d s)\n' "$name" "$SECONDS"
}
await() {
  local name=$1 rc=0
  wait "${BG_PID[$name]}" || rc=$?
  printf '\n---- %s: the background log (ended by %d s) ----\n' "$name" "$SECONDS"
  cat "${BG_LOG[$name]}"
  rm -f "${BG_LOG[$name]}"
  unset "BG_PID[$name]" "BG_LOG[$name]"
  if [ "$rc" -ne 0 ]; then
    echo "$name failed (exit $rc)" >&2
    exit "$rc"
  fi
}
end_tree() { # a process and everything it started
  local child
  for child in $(pgrep -P "$1" || true); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
WINE_READY=
cleanup() {
  local pid
  for pid in "${BG_PID[@]}"; do end_tree "$pid"; done
  for log in "${BG_LOG[@]}"; do rm -f "$log"; done
  if [ -n "$WINE_READY" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT

if ! skipped format; then
  step "Formatting (clang-format, the repository's .clang-format)"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
fi

if ! skipped wine; then
  step "Windows: the libraries and the whole program, cross-built in the background"
  # The Windows Qt is a prebuilt prefix kept beside the checkout (../shared/toolchains, or
  # ORVANE_SHARED_DIR); it is unpacked into the build folder, never into the repository.
  QT_ARCHIVE=${ORVANE_SHARED_DIR:-$ROOT/../shared}/toolchains/qt6-mingw-6.4.2.tar.xz
  if [ ! -f "$QT_ARCHIVE" ]; then
    echo "The Windows Qt is missing: $QT_ARCHIVE" >&2
    echo "(Qt 6.4.2 base cross-built with mingw-w64; set ORVANE_SKIP=wine to leave this step out)" >&2
    exit 1
  fi
  WIN=$ROOT/build/mingw
  QT_WIN=$WIN/prefix
  # The build itself runs two of our tools under wine (artwork, rule sets): a prefix of this run's own.
  WINEPREFIX=$(mktemp -d /tmp/orvane-wine.XXXXXX)
  WINE_READY=1
  # Wine hands WINEQT_* to Windows programs as QT_*: no window system for the tools and tests.
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEQT_QPA_PLATFORM=offscreen
  windows_build() {
    local stamp
    stamp="$(stat -c '%s %Y' "$QT_ARCHIVE")"
    if [ "$(cat "$QT_WIN/.unpacked" 2>/dev/null)" != "$stamp" ]; then
      rm -rf "$QT_WIN"
      mkdir -p "$WIN"
      tar -xJf "$QT_ARCHIVE" -C "$WIN"
      echo "$stamp" > "$QT_WIN/.unpacked"
    fi
    JOBS=$JOBS scripts/build-win-deps.sh "$WIN/deps"

    wineboot -i >/dev/null 2>&1 || true
    # Windows without a display: wine's null graphics driver, so tests can create (hidden) windows,
    # and no crash dialog, which would hold the crash tests' children open on that null display.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
    wineserver -w

    # GCC 12 at -O2 reports out-of-bounds accesses inside inlined std::string code that cannot happen
    # (its known false positives); they stay visible as warnings.
    # No precompiled headers: they are 170-190 MB each here, and the compiler cache reads and hashes
    # them for every file, so a cold build of the core and window libraries took 295 s with them
    # and 212 s without (533 and 418 CPU seconds).
    # Every part in batches of sources (ORVANE_UNITY, ORVANE_UNITY_PROGRAM): the sanitizer build
    # keeps the program's files one by one, so a missing include still fails there.
    cmake -S . -B "$WIN/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=ON -DORVANE_PCH=OFF \
      -DORVANE_UNITY=ON -DORVANE_UNITY_PROGRAM=ON \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_TEST_CXX_FLAGS=-O0 \
      -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict" \
      -DCMAKE_TOOLCHAIN_FILE="$QT_WIN/lib/cmake/Qt6/qt.toolchain.cmake" \
      -DQT_CHAINLOAD_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DQT_HOST_PATH=/usr \
      -DCMAKE_PREFIX_PATH="$WIN/deps/prefix" -DQT_ADDITIONAL_PACKAGES_PREFIX_PATH="$WIN/deps/prefix"
    cmake --build "$WIN/build" -j "$JOBS"
    # The wineserver the build's tools started carries this low priority; the tests get a fresh one.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
  }
  background windows windows_build
fi

if ! skipped asan; then
  step "Qt 6 build with ASan + UBSan, all tests"
  # -g1: line tables only. Sanitizer reports still name every frame's file and line, and a cold
  # build takes about a fifth less compile time than with full debug information. The tests' own
  # sources at -O0, the code under test at -O1. The tests and benchmarks compile in batches of
  # sources (ORVANE_UNITY: a cold build of them took 420 s of compile jobs instead of 970 s), the
  # program's own files one by one, so each still proves it includes what it uses.
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=ON -DORVANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DORVANE_TEST_CXX_FLAGS=-O0 -DORVANE_UNITY=ON
  cmake --build build/asan -j "$JOBS"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/support/lsan.supp:print_suppressions=0}
  export QT_QPA_PLATFORM=offscreen
  run_ctest build/asan -j "$JOBS" --timeout 600
fi

if ! skipped qt5; then
  step "Qt 5.15 build of the program and its tools (compile only)"
  # The tests and benchmarks are never run against Qt 5: the program, its libraries and tools are
  # what prove the second Qt. In batches of sources: a cold build took 97 s instead of 239 s.
  cmake -S . -B build/qt5 -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_QT_MAJOR=5 -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
    -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_UNITY_PROGRAM=ON
  cmake --build build/qt5 -j "$JOBS"
fi

if ! skipped packages; then
  step "Linux package: a release build of the program, the .deb, lintian, the program started from it"
  # Only the program and what it carries (artwork, rule sets), optimised, as a release ships it.
  cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF -DORVANE_UNITY_PROGRAM=ON
  cmake --build build/package -j "$JOBS" --target orvane-proxy orvane_ui_art orvane_rule_sets orvane-sign
  rm -f build/packages/*.deb
  deb=$(packaging/make-deb.sh build/package build/packages)
  run_script_test tests/packaging/deb_test.sh "$deb" "$(project_version build/package)"
fi

FUZZ=
if ! skipped fuzz && [ -n "$(ls fuzz/*/CMakeLists.txt 2>/dev/null)" ]; then
  FUZZ=1
  fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_FUZZ=ON \
      -DORVANE_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
    # Only the fuzz targets and the libraries they link, not the whole program built again with clang.
    cmake --build build/fuzz -j "$JOBS" --target fuzz/all
  }
fi

if ! skipped wine; then
  step "Windows: waiting for the build; its suites and the real executable under wine"
  await windows
fi
# The fuzz targets build beside the wine tests, which leave most of the machine idle.
[ -z "$FUZZ" ] || background fuzz-build fuzz_build
if ! skipped wine; then
  run_ctest "$WIN/build" --timeout 600
fi
if ! skipped wine && ! skipped packages; then
  step "Windows packages: the portable zip and the installer, installed, run and removed under wine"
  rm -f build/packages/*.zip build/packages/*-setup.exe
  packaging/make-windows-packages.sh "$WIN/build" build/packages
  run_script_test tests/packaging/windows_packages_test.sh build/packages "$(project_version "$WIN/build")" \
    "$WIN/build/standin/sing-box.exe"
  # The release script on both builds, with a throw-away key.
  run_script_test tests/packaging/release_test.sh "$WIN/build" build/package "$(project_version build/package)"
  # The update through a test build of the program, from a local HTTPS update server.
  run_script_test tests/packaging/update_handover_test.sh build/packages "$(project_version "$WIN/build")" \
    "$WIN/build" build/package
  # The installer's pages and the installed window on a virtual display, kept as pictures.
  run_script_test tests/packaging/windows_screenshots.sh build/packages "$(project_version "$WIN/build")" \
    build/screenshots/packaging
fi

if [ -n "$FUZZ" ]; then
  step "Fuzz targets (libFuzzer, ${FUZZ_SECONDS:-30} s each)"
  await fuzz-build
  # The targets run side by side, as many at a time as there are jobs; each keeps its own log.
  fuzz_one() {
    local f=$1 name corpus seeds rc=0
    name=$(basename "$f")
    corpus=$(mktemp -d)
    seeds="fuzz/seeds/${name#fuzz_}"
    "$f" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) > "$corpus.log" 2>&1 || rc=$?
    {
      echo "-- $name"
      grep -E 'stat::number_of_executed_units|Done|ERROR|SUMMARY' "$corpus.log" || true
      if [ "$rc" -ne 0 ]; then
        tail -60 "$corpus.log"
        echo "$name failed (exit $rc)"
      fi
    } > "$corpus.report"
    cat "$corpus.report"
    rm -rf "$corpus" "$corpus.log" "$corpus.report"
    return "$rc"
  }
  fuzz_failed=$(mktemp -d)
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    (fuzz_one "$f" || touch "$fuzz_failed/$(basename "$f")") &
  done
  wait
  failed_targets=$(ls "$fuzz_failed")
  rm -rf "$fuzz_failed"
  [ -z "$failed_targets" ] || { echo "fuzz targets that failed: $failed_targets"; exit 1; }
fi

step "All test steps passed"
echo "tests: $PASSED passed, $FAILED failed; $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
