#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole program and its tests with AddressSanitizer + UndefinedBehaviorSanitizer (Qt 6);
#   2. a build against Qt 5.15 (compiled, not run), so the second Qt stays real;
#   3. the Qt-free libraries (platform layer, src/common) cross-built with mingw-w64, their tests run
#      under wine;
#   4. each fuzz target for a short while (FUZZ_SECONDS, default 30).
# Set ORVANE_SKIP to a list of steps to leave out (format asan qt5 wine fuzz), for quick local runs.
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

scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }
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

if ! skipped format; then
  step "Formatting (clang-format, the repository's .clang-format)"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
fi

if ! skipped asan; then
  step "Qt 6 build with ASan + UBSan, all tests"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=ON -DORVANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  cmake --build build/asan -j "$JOBS"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/support/lsan.supp:print_suppressions=0}
  export QT_QPA_PLATFORM=offscreen
  run_ctest build/asan -j "$JOBS" --timeout 600
fi

if ! skipped qt5; then
  step "Qt 5.15 build (compile only)"
  cmake -S . -B build/qt5 -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_QT_MAJOR=5 -DCMAKE_CXX_FLAGS_DEBUG="-O0"
  cmake --build build/qt5 -j "$JOBS"
fi

if ! skipped wine; then
  step "Qt-free libraries for Windows: mingw-w64 cross build, tests under wine"
  cmake -S . -B build/mingw -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_PLATFORM_ONLY=ON \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake"
  cmake --build build/mingw -j "$JOBS"
  WINEPREFIX=$(mktemp -d /tmp/orvane-wine.XXXXXX)
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  wineboot -i >/dev/null 2>&1 || true
  # Windows without a display: wine's null graphics driver, so tests can create (hidden) windows,
  # and no crash dialog, which would hold the crash tests' children open on that null display.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  wineserver -w
  run_ctest build/mingw --timeout 600
fi

if ! skipped fuzz && [ -n "$(ls fuzz/*/CMakeLists.txt 2>/dev/null)" ]; then
  step "Fuzz targets (libFuzzer, ${FUZZ_SECONDS:-30} s each)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_FUZZ=ON \
    -DORVANE_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  cmake --build build/fuzz -j "$JOBS"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=$(mktemp -d)
    seeds="fuzz/seeds/${name#fuzz_}"
    echo "-- $name"
    rc=0
    "$f" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) > "$corpus.log" 2>&1 || rc=$?
    grep -E 'stat::number_of_executed_units|Done|ERROR|SUMMARY' "$corpus.log" || true
    if [ "$rc" -ne 0 ]; then
      tail -60 "$corpus.log"
      echo "$name failed (exit $rc)"
      exit 1
    fi
    rm -rf "$corpus" "$corpus.log"
  done
fi

step "All test steps passed"
echo "tests: $PASSED passed, $FAILED failed"
