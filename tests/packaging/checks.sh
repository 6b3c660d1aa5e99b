# The packaging tests' shared checks: sourced, never run. Each failed check is counted in `failures`.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
wait_until() { # wait_until SECONDS COMMAND...: polls the condition until the deadline
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}
# fresh_wine_prefix DIR: a home and a wine prefix of the test's own under DIR (wine links the prefix's
# Desktop and documents to the home's folders), set up and ready; `prefix_made` tells the clean-up.
# Wine hands WINEQT_* to Windows programs as QT_*: the programs run without a window system.
fresh_wine_prefix() {
  export HOME=$1/home WINEPREFIX=$1/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  export WINEQT_QPA_PLATFORM=offscreen
  mkdir -p "$HOME"
  prefix_made=1
  wineboot -i >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
}
